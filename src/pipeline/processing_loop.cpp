#include "pipeline/processing_loop.h"

#include <cerrno>
#include <ctime>

#include "pipeline/rings.h"
#include "pipeline/run_flag.h"

namespace {

// The longest sleep between looks at the rings (and at the run flag). The
// rings' producers wake the thread as soon as they store samples, so this
// bounds only what a ring without a wake-up costs (half a millisecond is a
// small share of a 10 ms frame) and how long a stop waits.
constexpr long kPauseNs = 500000;

void pause(RingWakeup* wakeup, std::uint32_t seen) {
    if (wakeup != nullptr) {
        wakeup->wait(seen, kPauseNs);
        return;
    }
    timespec req{0, kPauseNs};
    timespec rem{};
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

}  // namespace

void run_processing_loop(APMProcessor& apm, VadDetector& vad, IPCServer& server, TimedRing& raw, TimedRing& ref,
                         const std::atomic<bool>& running, bool lock_enabled, StepOutputs outputs) {
    ProcessingStep step(apm, vad, server, raw, ref, monotonic_ns(), lock_enabled, outputs);
    // Both rings notify the same wake-up in the daemon.
    RingWakeup* wakeup = raw.wakeup();
    while (running.load()) {
        // Read before looking, so a buffer stored while the step looks
        // makes the pause return at once.
        const std::uint32_t seen = wakeup != nullptr ? wakeup->sequence() : 0;
        if (step.step(monotonic_ns()).kind != StepResult::Kind::Processed) pause(wakeup, seen);
    }
}

void apm_thread_func(APMProcessor& apm, VadDetector& vad, IPCServer& server, bool lock_enabled, StepOutputs outputs) {
    run_processing_loop(apm, vad, server, ring_buf_raw, ring_buf_ref, g_running, lock_enabled, outputs);
}
