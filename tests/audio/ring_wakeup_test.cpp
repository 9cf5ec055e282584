#include "audio/ring_wakeup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "audio/timed_ring.h"

namespace {

using Clock = std::chrono::steady_clock;

// Far longer than any wake-up takes: a wait that ran this long missed its notify.
constexpr std::int64_t kLongNs = 20'000'000'000;
constexpr auto kMissed = std::chrono::seconds(10);

TEST(RingWakeup, ANotifyBeforeTheWaitIsNotLost) {
    RingWakeup w;
    const std::uint32_t seen = w.sequence();
    w.notify();
    const auto t0 = Clock::now();
    w.wait(seen, kLongNs);
    EXPECT_LT(Clock::now() - t0, kMissed);
    EXPECT_NE(w.sequence(), seen);
}

TEST(RingWakeup, ASleepingConsumerIsWokenByAnotherThread) {
    RingWakeup w;
    std::atomic<bool> woke{false};
    const std::uint32_t seen = w.sequence();
    const auto t0 = Clock::now();
    std::thread consumer([&] {
        w.wait(seen, kLongNs);
        woke.store(true);
    });
    // Whether the notify lands before the consumer sleeps or after, it returns.
    w.notify();
    consumer.join();
    EXPECT_TRUE(woke.load());
    EXPECT_LT(Clock::now() - t0, kMissed);
}

TEST(RingWakeup, WithoutANotifyTheWaitEndsAtItsTimeout) {
    RingWakeup w;
    const std::uint32_t seen = w.sequence();
    w.wait(seen, 1'000'000);
    EXPECT_EQ(w.sequence(), seen);
}

TEST(RingWakeup, EveryStoredBufferNotifiesAndARefusedOneDoesNot) {
    RingWakeup w;
    TimedRing ring(&w);
    const std::int16_t samples[160] = {};
    std::uint32_t seen = w.sequence();
    ASSERT_TRUE(ring.push(samples, 160, 0));
    EXPECT_NE(w.sequence(), seen);
    seen = w.sequence();
    ASSERT_TRUE(ring.push(samples, 160));
    EXPECT_NE(w.sequence(), seen);
    // Fill the ring: what does not fit is refused, and there is nothing new to read.
    while (ring.push(samples, 160)) {
    }
    seen = w.sequence();
    EXPECT_FALSE(ring.push(samples, 160));
    EXPECT_EQ(w.sequence(), seen);
}

}  // namespace
