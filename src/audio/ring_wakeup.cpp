#include "audio/ring_wakeup.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

namespace {

long futex(std::atomic<std::uint32_t>& word, int op, std::uint32_t value, const timespec* timeout) {
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
    return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), op, value, timeout, nullptr, 0);
}

}  // namespace

void RingWakeup::notify() {
    // Sequentially consistent on both sides: either this sees the sleeper
    // counted, or the sleeper's futex call sees the new count and does not
    // sleep.
    seq.fetch_add(1);
    if (sleepers.load() > 0) (void)futex(seq, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

void RingWakeup::wait(std::uint32_t seen, std::int64_t timeout_ns) {
    sleepers.fetch_add(1);
    if (seq.load() == seen) {
        const timespec t{static_cast<time_t>(timeout_ns / 1000000000), static_cast<long>(timeout_ns % 1000000000)};
        // EINTR, EAGAIN (a notify came first) and ETIMEDOUT all mean: look again.
        (void)futex(seq, FUTEX_WAIT_PRIVATE, seen, &t);
    }
    sleepers.fetch_sub(1);
}
