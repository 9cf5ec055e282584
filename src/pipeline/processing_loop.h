#pragma once

#include <atomic>
#include <cstdint>

#include "audio/timed_ring.h"

class APMProcessor;
class VadDetector;
class IPCServer;
class SourceFeed;
class EchoDelayFile;

// What the canceller is given, frame by frame, for measurements: called on
// the processing thread after each frame is cleaned. Never set in the daemon.
class FrameProbe {
public:
    virtual ~FrameProbe() = default;
    // `reference` is null when the frame had no render call.
    virtual void on_frame(SampleTime mic_time, const std::int16_t* mic, const std::int16_t* reference,
                          const std::int16_t* processed) = 0;
};

// The command handler's work: records a start or stop request for the loop
// and logs the command. Runs on the server's read thread.
void handle_command(std::atomic<std::uint8_t>& pending_command, std::uint8_t type, const std::uint8_t* payload,
                    std::uint32_t length);

// How often the server moved each capture stream to another device (the
// streams' own counters; null for a stream not watched). Either is another
// echo path.
struct DeviceMoves {
    const std::atomic<std::uint32_t>* microphone = nullptr;
    const std::atomic<std::uint32_t>* reference = nullptr;
    [[nodiscard]] std::uint32_t total() const {
        return (microphone == nullptr ? 0u : microphone->load(std::memory_order_acquire)) +
               (reference == nullptr ? 0u : reference->load(std::memory_order_acquire));
    }
};

// The processing loop over the given rings until `running` is false. The only
// consumer of both rings and the only user of the processor and detector
// while it runs; installs its command handler for its lifetime. Every
// processed frame also goes to `source` (the clean source's feed), when
// given, whatever the client's capture state; each echo delay measured to
// `delay_file`, when given.
void run_processing_loop(APMProcessor& apm, VadDetector& vad, IPCServer& server, TimedRing& raw, TimedRing& ref,
                         const std::atomic<bool>& running, FrameProbe* probe = nullptr, bool lock_enabled = true,
                         SourceFeed* source = nullptr, DeviceMoves moves = {}, EchoDelayFile* delay_file = nullptr);

// The processing thread's body: the loop over the process-wide rings and run flag.
// `lock_enabled` false only in tests (see ClockLock).
void apm_thread_func(APMProcessor& apm, VadDetector& vad, IPCServer& server, FrameProbe* probe = nullptr,
                     bool lock_enabled = true, SourceFeed* source = nullptr, DeviceMoves moves = {},
                     EchoDelayFile* delay_file = nullptr);
