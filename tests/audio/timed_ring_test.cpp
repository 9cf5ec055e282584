#include "audio/timed_ring.h"

#include <gtest/gtest.h>

#include <cmath>

#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

// Each sample holds its own time (modulo 30000), so a read shows which
// times it returned.
std::int16_t stamp_of(SampleTime t) { return static_cast<std::int16_t>(t % 30000); }

std::vector<short> span(SampleTime from, std::size_t count) {
    std::vector<short> s(count);
    for (std::size_t i = 0; i < count; ++i) s[i] = stamp_of(from + static_cast<SampleTime>(i));
    return s;
}

std::unique_ptr<TimedRing> make_ring() { return std::make_unique<TimedRing>(); }

// A resampler's 170/171-sample cycles and a clock rounded to the sample:
// stamps a sample or two off never move the count.
TEST(TimedRing, StampsWithinToleranceContinueTheCount) {
    auto ring = make_ring();
    SampleTime t = 5000;
    const int jitter[] = {0, 1, -1, 2, -2, static_cast<int>(TimedRing::kTolerance), -static_cast<int>(TimedRing::kTolerance)};
    for (int j : jitter) {
        ASSERT_TRUE(ring->push(span(t, 171).data(), 171, t + j));
        t += 171;
    }
    EXPECT_EQ(ring->end_time(), t);
    EXPECT_EQ(ring->last_count(), 171u);
    ASSERT_GT(ring->available(), 0u);
    EXPECT_EQ(ring->next_time(), 5000);
    EXPECT_EQ(ring->run_length(), 171u * 7);
    ring->skip(500);
    EXPECT_EQ(ring->next_time(), 5500);
}

// A stamp further off (a lost cycle) starts a new run at that stamp; the run
// before it ends where its own samples end.
TEST(TimedRing, AGapStartsANewRunAtItsStamp) {
    auto ring = make_ring();
    ASSERT_TRUE(ring->push(span(1000, 170).data(), 170, 1000));
    ASSERT_TRUE(ring->push(span(1341, 171).data(), 171, 1341));  // 1170..1340 lost
    ASSERT_EQ(ring->available(), 341u);
    EXPECT_EQ(ring->run_length(), 170u);
    std::vector<short> out(200);
    ASSERT_EQ(ring->read(out.data(), 100), 100u);
    EXPECT_EQ(ring->next_time(), 1100);
    EXPECT_EQ(ring->run_length(), 70u);
    ring->skip(70);
    EXPECT_EQ(ring->next_time(), 1341);
    EXPECT_EQ(ring->run_length(), 171u);
    ASSERT_EQ(ring->read(out.data(), 171), 171u);
    EXPECT_EQ(out[0], stamp_of(1341));
    EXPECT_EQ(out[170], stamp_of(1511));
}

// A refused buffer is counted, and the next one starts a new run at its own
// stamp even when it lies within the tolerance of where the last one ended:
// the refused samples' time is not handed to the next ones.
TEST(TimedRing, ARefusedBufferIsCountedAndBreaksTheRun) {
    auto ring = make_ring();
    const std::vector<short> fill(RING_CAPACITY - 4, 1);
    ASSERT_TRUE(ring->push(fill.data(), static_cast<std::uint32_t>(fill.size()), 0));
    EXPECT_FALSE(ring->push(span(32764, 8).data(), 8, 32764));  // no room: 8 lost
    EXPECT_EQ(ring->take_refused(), 8u);
    EXPECT_EQ(ring->take_refused(), 0u) << "taken once";
    ring->skip(1000);
    // 8 samples after the end of the stored ones: within the tolerance, yet
    // a new run, since those 8 were lost.
    ASSERT_TRUE(ring->push(span(32772, 50).data(), 50, 32772));
    EXPECT_EQ(ring->next_time(), 1000);
    EXPECT_EQ(ring->run_length(), fill.size() - 1000);
    ring->skip(fill.size() - 1000);
    EXPECT_EQ(ring->next_time(), 32772);
    // Over the capacity: refused whatever the ring holds.
    const std::vector<short> huge(RING_CAPACITY + 1, 0);
    EXPECT_FALSE(ring->push(huge.data(), static_cast<std::uint32_t>(huge.size()), 40000));
    EXPECT_EQ(ring->take_refused(), RING_CAPACITY + 1);
}

// A device clock 100 ppm fast against the server's: its stamps fall behind
// its count by a sample every 0.6 s. That is one run however long it lasts,
// and a lost cycle later is a gap of the lost time alone: the offset the
// count had built up carries on at the rate it grew, it is not snapped back.
TEST(TimedRing, ADriftingClockStaysOneRunAndAGapKeepsItsOffset) {
    auto ring = make_ring();
    constexpr double kRate = 1.0 + 100e-6;  // samples of the device per sample of the server
    const std::vector<short> cycle(171, 7);
    std::uint64_t count = 0;
    auto stamp_of_count = [&](std::uint64_t n) { return 1000 + static_cast<SampleTime>(static_cast<double>(n) / kRate); };
    for (int k = 0; k < 1900; ++k) {  // about 20 s
        ASSERT_TRUE(ring->push(cycle.data(), 171, stamp_of_count(count))) << k;
        count += 171;
        ring->skip(ring->available());
    }
    EXPECT_EQ(ring->run_length(), 0u);
    EXPECT_NEAR(static_cast<double>(ring->clock_offset()), static_cast<double>(count) * 100e-6, 1.5);
    EXPECT_EQ(ring->end_time(), 1000 + static_cast<SampleTime>(count)) << "counted, never re-anchored";
    // One cycle lost, then the next arrives at its own stamp.
    count += 171;
    const SampleTime offset_then = static_cast<SampleTime>(static_cast<double>(count) * 100e-6);
    ASSERT_TRUE(ring->push(cycle.data(), 171, stamp_of_count(count)));
    EXPECT_NEAR(static_cast<double>(ring->next_time()), static_cast<double>(stamp_of_count(count) + offset_then), 1.5);
    EXPECT_NEAR(static_cast<double>(ring->next_time()), 1000.0 + static_cast<double>(count), 1.5)
        << "the lost cycle's 171 samples, and no more";
}

// A count on a crystal 100 ppm fast, for an hour: its samples are given
// the server's time of their own cycle, not the count times the sample
// period (which runs 0.36 s ahead by then), and a gap keeps that true.
TEST(TimedRing, ServerTimeOfACountFollowsTheCyclesNotTheCount) {
    auto ring = make_ring();
    constexpr double kRate = 1.0 + 100e-6;
    const std::vector<short> cycle(256, 7);
    const std::int64_t t0_ns = 5'000'000'000;
    std::uint64_t count = 0;
    auto cycle_ns_of = [&](std::uint64_t n) {
        return t0_ns + static_cast<std::int64_t>(std::llround(static_cast<double>(n) / kRate * kNanosPerSample));
    };
    std::uint64_t pushed = 0;
    for (; count < 3600ull * 16000; count += 256) {
        if (count == 1800ull * 16000) continue;  // one cycle lost half-way
        const std::int64_t ns = cycle_ns_of(count);
        ASSERT_TRUE(ring->push(cycle.data(), 256, ns / kNanosPerSample, ns));
        ++pushed;
        const SampleTime t = ring->next_time();
        ring->skip(ring->available());
        if (pushed % 10000 == 0 || count > 3599ull * 16000) {
            EXPECT_NEAR(static_cast<double>(ring->server_ns(t)), static_cast<double>(ns), 2.0 * kNanosPerSample)
                << "at " << count / 16000 << " s";
        }
    }
    EXPECT_GT(static_cast<double>(ring->end_time()) * kNanosPerSample - static_cast<double>(cycle_ns_of(count)), 0.3e9)
        << "the count alone runs ahead of the clock";
}

// More gaps still unread than anchors to record them: the buffer that would
// need one more is refused, and nothing already stored changes its time.
TEST(TimedRing, TooManyUnreadGapsRefuseTheBuffer) {
    auto ring = make_ring();
    SampleTime t = 0;
    for (std::size_t i = 0; i < TimedRing::kAnchors; ++i) {
        ASSERT_TRUE(ring->push(span(t, 10).data(), 10, t)) << i;
        t += 100;  // 90 samples lost after each buffer
    }
    EXPECT_FALSE(ring->push(span(t, 10).data(), 10, t));
    EXPECT_EQ(ring->take_refused_for_anchors(), 10u) << "counted apart from a full ring";
    EXPECT_EQ(ring->take_refused(), 0u);
    for (std::size_t i = 0; i < TimedRing::kAnchors; ++i) {
        ASSERT_EQ(ring->next_time(), static_cast<SampleTime>(i) * 100) << i;
        ring->skip(10);
    }
    EXPECT_TRUE(ring->push(span(t, 10).data(), 10, t)) << "room again once read";
}

TEST(TimedRing, EmptyPushAndClocklessPush) {
    auto ring = make_ring();
    EXPECT_EQ(ring->end_time(), TimedRing::kNever);
    EXPECT_TRUE(ring->push(nullptr, 0, 123));
    EXPECT_EQ(ring->end_time(), TimedRing::kNever) << "nothing written";
    ASSERT_TRUE(ring->push(span(0, 160).data(), 160));
    ASSERT_TRUE(ring->push(span(160, 160).data(), 160));
    EXPECT_EQ(ring->run_length(), 320u);
    EXPECT_EQ(ring->next_time(), 0);
    EXPECT_EQ(ring->end_time(), 320);
}

// A real-time producer and the processing thread at once (run under TSan
// too): buffers of varying size with gaps now and then; every sample the
// consumer reads is the one of the time it computes for it.
TEST(TimedRing, ConcurrentProducerAndConsumerAgreeOnEverySamplesTime) {
    auto ring = make_ring();
    constexpr SampleTime kEnd = 2000000;
    std::thread producer([&] {
        std::mt19937 rng(7);
        SampleTime t = 0;
        while (t < kEnd) {
            const auto n = static_cast<std::uint32_t>(60 + rng() % 300);
            const std::vector<short> s = span(t, n);
            if (ring->push(s.data(), n, t)) {
                t += n;
                if (rng() % 50 == 0) t += 40 + rng() % 400;  // a lost cycle
            } else {
                std::this_thread::yield();
            }
        }
        const std::vector<short> mark = span(kEnd + 1000, 1);
        while (!ring->push(mark.data(), 1, kEnd + 1000)) std::this_thread::yield();
    });
    std::vector<short> out(500);
    std::size_t checked = 0;
    for (;;) {
        if (ring->available() == 0) {
            std::this_thread::yield();
            continue;
        }
        const SampleTime at = ring->next_time();
        if (at == kEnd + 1000) break;
        const std::uint64_t n = ring->read(out.data(), std::min<std::uint64_t>(ring->run_length(), out.size()));
        for (std::uint64_t i = 0; i < n; ++i) {
            ASSERT_EQ(out[i], stamp_of(at + static_cast<SampleTime>(i))) << "at " << at << " + " << i;
        }
        checked += n;
    }
    producer.join();
    EXPECT_GE(checked, static_cast<std::size_t>(kEnd) * 9 / 10);
}

}  // namespace
