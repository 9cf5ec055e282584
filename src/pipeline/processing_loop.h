#pragma once

#include <atomic>
#include <cstdint>

#include "audio/audio_format.h"

class APMProcessor;
class VadDetector;
class IPCServer;

// Level of a processed frame for AMPLITUDE: RMS over a double-precision sum,
// scaled by 2^-15, single precision, clamped to 1.0.
float compute_level(const std::int16_t* frame);

// The command handler's work: records a start or stop request for the loop
// and logs the command. Runs on the server's read thread.
void handle_command(std::atomic<std::uint8_t>& pending_command, std::uint8_t type, const std::uint8_t* payload,
                    std::uint32_t length);

// The processing loop over the given rings until `running` is false. The only
// consumer of both rings and the only user of the processor and detector
// while it runs; installs its command handler for its lifetime.
void run_processing_loop(APMProcessor& apm, VadDetector& vad, IPCServer& server, SampleRing& raw, SampleRing& ref,
                         const std::atomic<bool>& running);

// The processing thread's body: the loop over the process-wide rings and run flag.
void apm_thread_func(APMProcessor& apm, VadDetector& vad, IPCServer& server);
