#include "pipeline/processing_loop.h"

#include <cerrno>
#include <ctime>

#include "pipeline/rings.h"
#include "pipeline/run_flag.h"

namespace {

// The rings' producers wake the thread as soon as they store samples, so
// its sleep between looks at them (and at the run flag) can be long: 2 ms
// bounds how late a stop, a command or a reference's deadline is seen, at
// 500 wake-ups a second while idle rather than the 2000 of a poll. Rings
// without a wake-up (tests' own) are polled every half millisecond, a
// small share of a 10 ms frame.
constexpr std::int64_t kWokenPauseNs = 2000000;
constexpr long kPollPauseNs = 500000;

void pause(RingWakeup* wakeup, std::uint32_t seen) {
    if (wakeup != nullptr) {
        wakeup->wait(seen, kWokenPauseNs);
        return;
    }
    timespec req{0, kPollPauseNs};
    timespec rem{};
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

}  // namespace

void run_processing_loop(APMProcessor& apm, VadDetector& vad, IPCServer& server, TimedRing& raw, TimedRing& ref,
                         const std::atomic<bool>& running, bool lock_enabled, StepOutputs outputs) {
    ProcessingStep step(apm, vad, server, raw, ref, monotonic_ns(), lock_enabled, outputs);
    // Only a wake-up both rings notify may replace the poll: a frame waits
    // on either.
    RingWakeup* wakeup = raw.wakeup() == ref.wakeup() ? raw.wakeup() : nullptr;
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
