#include "pipeline/processing_loop.h"

#include <cerrno>
#include <ctime>

#include "pipeline/rings.h"
#include "pipeline/run_flag.h"

namespace {

// Producers send no wake-up; half a millisecond is a small share of a 10 ms
// frame and keeps added latency low at one wake-up per 0.5 ms while starved.
void poll_pause() {
    timespec req{0, 500000};
    timespec rem{};
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

}  // namespace

void run_processing_loop(APMProcessor& apm, VadDetector& vad, IPCServer& server, TimedRing& raw, TimedRing& ref,
                         const std::atomic<bool>& running, bool lock_enabled, StepOutputs outputs) {
    ProcessingStep step(apm, vad, server, raw, ref, monotonic_ns(), lock_enabled, outputs);
    while (running.load()) {
        if (step.step(monotonic_ns()).kind != StepResult::Kind::Processed) poll_pause();
    }
}

void apm_thread_func(APMProcessor& apm, VadDetector& vad, IPCServer& server, bool lock_enabled, StepOutputs outputs) {
    run_processing_loop(apm, vad, server, ring_buf_raw, ring_buf_ref, g_running, lock_enabled, outputs);
}
