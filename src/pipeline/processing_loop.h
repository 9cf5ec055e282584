#pragma once

#include <atomic>

#include "pipeline/processing_step.h"

// The processing loop over the given rings until `running` is false: one
// ProcessingStep polled on the monotonic clock.
void run_processing_loop(APMProcessor& apm, VadDetector& vad, IPCServer& server, TimedRing& raw, TimedRing& ref,
                         const std::atomic<bool>& running, bool lock_enabled = true, StepOutputs outputs = {});

// The processing thread's body: the loop over the process-wide rings and run flag.
// `lock_enabled` false only in tests (see ClockLock).
void apm_thread_func(APMProcessor& apm, VadDetector& vad, IPCServer& server, bool lock_enabled = true,
                     StepOutputs outputs = {});
