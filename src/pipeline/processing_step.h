#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "audio/timed_ring.h"
#include "processing/vad_detector.h"

class APMProcessor;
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

// Where a processed frame goes besides the client, each when given.
struct StepOutputs {
    FrameProbe* probe = nullptr;
    SourceFeed* source = nullptr;  // the clean source's feed, whatever the client's capture state
    DeviceMoves moves{};
    EchoDelayFile* delay_file = nullptr;  // each echo delay measured
    SourceFeed* aec_source = nullptr;     // the echo-cancelled source's feed
};

// What one step did.
struct StepResult {
    enum class Kind { Processed, WaitingForMicrophone, WaitingForReference };
    Kind kind = Kind::WaitingForMicrophone;
    // WaitingForReference: the time on the given clock at which the frame
    // goes ahead without it.
    std::int64_t deadline_ns = 0;
    // Processed while capture was active: what the detector said.
    VadEvent event = VadEvent::None;
};

// The processing of one frame at a time, driven by whoever owns the clock:
// the processing thread with the monotonic clock, a test with its own. The
// only consumer of both rings and the only user of the processor and
// detector while it lives; installs its command handler for its lifetime.
class ProcessingStep {
public:
    // `start_ns` and every step's `now_ns` are on one monotonic clock.
    // `lock_enabled` false only in tests (see ClockLock).
    ProcessingStep(APMProcessor& apm, VadDetector& vad, IPCServer& server, TimedRing& mic_ring, TimedRing& ref_ring,
                   std::int64_t start_ns, bool lock_enabled = true, StepOutputs outputs = {});
    ~ProcessingStep();
    ProcessingStep(const ProcessingStep&) = delete;
    ProcessingStep& operator=(const ProcessingStep&) = delete;

    // Processes the next frame if it is ready: its microphone samples are
    // there and its reference is there or no longer worth waiting for.
    StepResult step(std::int64_t now_ns);

    // How long one frame waits, at most, for a reference that is on its way:
    // two cycles at the largest usual quantum. The stamp rule normally ends
    // the wait long before; this bound covers a reference stream that stops
    // without a sign (each frame waits it until the rule sees that).
    static constexpr std::int64_t kLongestReferenceWaitNs = 100000000;

private:
    struct State;
    std::unique_ptr<State> state;
};
