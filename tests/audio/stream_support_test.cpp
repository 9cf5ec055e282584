#include "audio/stream_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

struct Callback {
    std::vector<std::uint32_t> counts;  // the buffers it finds, oldest first
    SampleTime cycle;                   // the cycle's start, in samples
};

struct HeldCase {
    const char* name;
    std::vector<Callback> callbacks;
    std::uint64_t runs;
};

// Each sample carries its index in the stream, so a read shows which
// samples came back and in what order.
class PushHeld : public testing::TestWithParam<HeldCase> {};

TEST_P(PushHeld, OlderBuffersEndWhereTheNewestBegins) {
    auto ring = std::make_unique<TimedRing>();
    short next = 0;
    std::vector<std::vector<short>> storage;
    for (const Callback& cb : GetParam().callbacks) {
        std::vector<HeldChunk> chunks;
        for (std::uint32_t count : cb.counts) {
            storage.emplace_back(count);
            for (short& s : storage.back()) s = next++;
            chunks.push_back(HeldChunk{storage.back().data(), count});
        }
        push_held(*ring, chunks.data(), chunks.size(), cb.cycle * kNanosPerSample);
    }
    EXPECT_EQ(ring->runs(), GetParam().runs);
    ASSERT_EQ(ring->available(), static_cast<std::uint64_t>(next));
    EXPECT_EQ(ring->next_time(), 1000);
    std::vector<short> out(static_cast<std::size_t>(next));
    ASSERT_EQ(ring->read(out.data(), out.size()), out.size());
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], static_cast<short>(i)) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PushHeld,
    testing::Values(
        // A callback that ran late and found two buffers: the older one is the
        // previous cycle's, so the count goes on without a gap.
        HeldCase{"late_callback_two_buffers", {{{341}, 1000}, {{341, 341}, 1682}, {{342}, 2023}}, 1},
        HeldCase{"three_buffers_of_uneven_size", {{{170}, 1000}, {{171, 170, 171}, 1511}, {{170}, 1682}}, 1},
        // A real lost cycle is still a gap.
        HeldCase{"lost_cycle", {{{341}, 1000}, {{341}, 1682}}, 2},
        HeldCase{"empty_buffer_among_them", {{{341}, 1000}, {{0, 341}, 1341}}, 1}),
    [](const testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.name); });

TEST(PushHeld, WithoutAClockTheSamplesFollowOn) {
    auto ring = std::make_unique<TimedRing>();
    const std::vector<short> a(100, 1), b(50, 2);
    const HeldChunk chunks[] = {{a.data(), 100}, {b.data(), 50}};
    push_held(*ring, chunks, 2, TimedRing::kNever);
    EXPECT_EQ(ring->available(), 150u);
    EXPECT_EQ(ring->run_length(), 150u);
    EXPECT_EQ(ring->last_stamp(), TimedRing::kNever);
}

}  // namespace
