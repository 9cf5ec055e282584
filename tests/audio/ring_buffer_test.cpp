/*
 * Exercises SampleRing through write, read and available, mostly by filling it with numbered
 * samples and comparing what comes back. The single-threaded tests each build a fresh ring and use
 * an initial write and read to bring its indices to the position of interest. They rely on writes
 * being all-or-nothing and on reads returning however many samples are there, up to the count
 * asked for. The last test runs one writer against one reader and checks the sequence sample by
 * sample.
 */
#include "audio/ring_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "audio/timed_ring.h"

namespace {

constexpr std::uint64_t kCap = RING_CAPACITY;

// Consecutive values make a lost, repeated or misplaced sample show up as a mismatch; a different
// start tells one block from another.
std::vector<short> ramp(std::size_t n, int start = 0) {
    std::vector<short> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<short>(start + static_cast<int>(i));
    return v;
}

// Heap-allocated: 64 KiB of samples is too big for a comfortable stack frame.
std::unique_ptr<SampleRing> make_ring() { return std::make_unique<SampleRing>(); }

TEST(RingBuffer, FillsEveryOneOfItsSlotsAndRefusesOneMore) {
    auto ring = make_ring();
    const std::uint64_t k = 100;
    const auto data = ramp(kCap);
    ASSERT_TRUE(ring->write(data.data(), kCap - k));
    // With 100 slots free, 101 samples must be refused whole, not cut to fit; the unchanged count
    // on the next line checks that.
    EXPECT_FALSE(ring->write(data.data(), k + 1));
    EXPECT_EQ(ring->available(), kCap - k);
    // Continues the ramp where the first write stopped, so the full read below can be compared
    // with data in one go.
    ASSERT_TRUE(ring->write(data.data() + (kCap - k), k));
    EXPECT_EQ(ring->available(), kCap);
    EXPECT_FALSE(ring->write(data.data(), 1));

    std::vector<short> out(kCap);
    ASSERT_EQ(ring->read(out.data(), kCap), kCap);
    EXPECT_EQ(out, data) << "refused writes must not have touched the content";
}

TEST(RingBuffer, RefusesChunksLargerThanTheCapacityEvenWhenEmpty) {
    auto ring = make_ring();
    const auto data = ramp(kCap + 1);
    EXPECT_FALSE(ring->write(data.data(), kCap + 1));
    EXPECT_EQ(ring->available(), 0u);
}

TEST(RingBuffer, ZeroLengthWriteSucceedsAndChangesNothing) {
    auto ring = make_ring();
    EXPECT_TRUE(ring->write(nullptr, 0));
    EXPECT_EQ(ring->available(), 0u);
}

TEST(RingBuffer, WriteThatWrapsIsSplitAndReadBackInOrder) {
    auto ring = make_ring();
    std::vector<short> scratch(kCap);
    // Move both indices to 8 slots before the end of the array.
    ASSERT_TRUE(ring->write(scratch.data(), kCap - 8));
    ASSERT_EQ(ring->read(scratch.data(), kCap), kCap - 8);
    // From slot kCap - 8, the first 8 samples fill the end of the array and the other 12 go to its
    // start. Starting at 1000 keeps them distinct from the zeros written before.
    const auto data = ramp(20, 1000);
    ASSERT_TRUE(ring->write(data.data(), 20));
    std::vector<short> out(20);
    ASSERT_EQ(ring->read(out.data(), 20), 20u);
    EXPECT_EQ(out, data);
}

TEST(RingBuffer, WriteEndingExactlyAtTheLastSlotThenNextStartsAtZero) {
    auto ring = make_ring();
    std::vector<short> scratch(kCap);
    ASSERT_TRUE(ring->write(scratch.data(), kCap - 160));
    ASSERT_EQ(ring->read(scratch.data(), kCap), kCap - 160);
    const auto a = ramp(160, 1);
    const auto b = ramp(160, 500);
    // Takes exactly the last 160 slots, so the write of b has to begin at slot 0 without being
    // split.
    ASSERT_TRUE(ring->write(a.data(), 160));
    ASSERT_TRUE(ring->write(b.data(), 160));
    std::vector<short> out(320);
    ASSERT_EQ(ring->read(out.data(), 320), 320u);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), out.begin()));
    EXPECT_TRUE(std::equal(b.begin(), b.end(), out.begin() + 160));
}

TEST(RingBuffer, ReadOnEmptyReturnsZeroAndReadIsBoundedByAvailable) {
    auto ring = make_ring();
    std::vector<short> out(64, -1);
    EXPECT_EQ(ring->read(out.data(), 64), 0u);
    const auto data = ramp(10);
    ASSERT_TRUE(ring->write(data.data(), 10));
    EXPECT_EQ(ring->read(out.data(), 64), 10u);
    EXPECT_EQ(ring->available(), 0u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
}

TEST(RingBuffer, RefusalLeavesNoLastingState) {
    auto ring = make_ring();
    const auto big = ramp(kCap);
    ASSERT_TRUE(ring->write(big.data(), kCap - 10));
    EXPECT_FALSE(ring->write(big.data(), 11));
    std::vector<short> out(kCap);
    ASSERT_EQ(ring->read(out.data(), 100), 100u);
    const auto more = ramp(50, 7);
    // The 10 free slots became 110 after reading 100, so 50 fit despite the earlier refusal,
    // leaving kCap - 60 stored.
    EXPECT_TRUE(ring->write(more.data(), 50));
    EXPECT_EQ(ring->available(), kCap - 10 - 100 + 50);
}

TEST(RingBuffer, IndicesSitOnTheirOwnCacheLines) {
    EXPECT_EQ(alignof(SampleRing), 64u);
    EXPECT_EQ(sizeof(SampleRing) % 64, 0u);
    // Beyond the samples there must be room for at least two 64-byte lines.
    EXPECT_GE(sizeof(SampleRing), kCap * sizeof(short) + 128);
}

// One producer writing chunks of varying size, one consumer reading frames:
// every sample arrives once, in order. Refused chunks are retried so the
// counter pattern has no gaps; TSan checks the orderings.
TEST(RingBuffer, TwoThreadsPassMillionsOfSamplesWithoutLossOrReorder) {
    auto ring = make_ring();
    constexpr std::uint64_t kTotal = 4'000'000;
    std::thread producer([&] {
        std::vector<short> chunk(2048);  // sizes cycle through 37..1036
        std::uint64_t next = 0;
        std::uint64_t size = 1;
        while (next < kTotal) {
            // Clips the last chunk so that exactly kTotal samples are sent; the final check for an
            // empty ring depends on it.
            const std::uint64_t n = std::min<std::uint64_t>(size, kTotal - next);
            for (std::uint64_t i = 0; i < n; ++i) chunk[i] = static_cast<short>((next + i) & 0x7fff);
            if (ring->write(chunk.data(), n)) {
                next += n;
                // Advances only after an accepted write, so a retry offers the same samples again.
                // Sizes run 1, 38, 75 and so on; the largest possible, 999 + 37 = 1036, fits the
                // chunk buffer.
                size = size % 1000 + 37;
            } else {
                std::this_thread::yield();
            }
        }
    });
    std::vector<short> frame(FRAME_SAMPLES);
    std::uint64_t seen = 0;
    std::uint64_t errors = 0;
    while (seen < kTotal) {
        const std::uint64_t n = ring->read(frame.data(), FRAME_SAMPLES);
        if (n == 0) {
            std::this_thread::yield();
            continue;
        }
        for (std::uint64_t i = 0; i < n; ++i) {
            if (frame[i] != static_cast<short>((seen + i) & 0x7fff)) ++errors;
        }
        seen += n;
    }
    // Must come before ring and the thread object go out of scope: the lambda holds ring by
    // reference, and destroying a joinable std::thread terminates the program.
    producer.join();
    EXPECT_EQ(errors, 0u);
    EXPECT_EQ(seen, kTotal);
    EXPECT_EQ(ring->available(), 0u);
}

}  // namespace
