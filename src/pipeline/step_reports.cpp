/*
 * Writes to standard output which clock the echo reference runs on, in the one line that fits the
 * lock's state at the call.
 */
#include "pipeline/step_reports.h"

void log_clocks(const ClockLock& lock) {
    switch (lock.clocks()) {
        case ClockLock::Clocks::One:
            std::printf("[main] Echo reference: on the microphone's clock (one driver)\n");
            break;
        case ClockLock::Clocks::Two:
            // A drift figure is printed only for a lock that is engaged and knows its drift; the
            // earlier branches print none.
            if (!lock.engaged()) {
                std::printf("[main] Echo reference: two clocks, not locked\n");
            } else if (!lock.drift_known()) {
                std::printf("[main] Echo reference: two clocks; resampling it onto the microphone's clock\n");
            } else {
                std::printf("[main] Echo reference: two clocks, microphone %+.1f ppm against the output; "
                            "resampled onto the microphone's clock\n",
                            lock.drift_ppm());
            }
            break;
        case ClockLock::Clocks::Unknown:
            break;
    }
}
