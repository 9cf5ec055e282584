#include "reference/reference_pairing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

// The reference paired with a frame by the stream's own counts: each sample
// pushed here carries its count (plus one, so that silence tells), so what
// the pairing hands over shows where it came from.

namespace {

struct Buffer {
    SampleTime from;
    std::uint32_t count;
};

struct PairingCase {
    const char* name;
    std::vector<Buffer> pushed;  // the reference stream's buffers, oldest first
    std::vector<SampleTime> asked;  // frames of 160 taken in turn; the last is checked
    bool rendered;          // the last frame gets a render call
    SampleTime silent_from;  // the last frame's silence, [silent_from, silent_to) in counts
    SampleTime silent_to;
    bool gap;               // the reference was seen to lose time
};

void PrintTo(const PairingCase& c, std::ostream* os) { *os << c.name; }

class ReferencePairingTable : public ::testing::TestWithParam<PairingCase> {};

TEST_P(ReferencePairingTable, TakesTheSamplesOfTheFramesCounts) {
    const PairingCase& c = GetParam();
    TimedRing ring;
    for (const Buffer& r : c.pushed) {
        std::vector<short> samples(r.count);
        for (std::uint32_t i = 0; i < r.count; ++i) samples[i] = static_cast<short>(r.from + i + 1);
        ASSERT_TRUE(ring.push(samples.data(), r.count, r.from));
    }
    ReferencePairing pairing(ring);
    std::int16_t out[160];
    bool rendered = false;
    bool gap = false;
    for (const SampleTime t : c.asked) {
        rendered = pairing.take(t, 160, out);
        gap = pairing.take_gap() || gap;
    }
    EXPECT_EQ(rendered, c.rendered);
    EXPECT_EQ(gap, c.gap);
    const SampleTime t = c.asked.back();
    for (SampleTime i = 0; i < 160; ++i) {
        const bool silent = t + i >= c.silent_from && t + i < c.silent_to;
        ASSERT_EQ(out[i], silent ? 0 : static_cast<std::int16_t>(t + i + 1)) << "count " << t + i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReferencePairingTable,
    ::testing::Values(
        PairingCase{"all_there", {{0, 480}}, {0, 160}, true, 0, 0, false},
        // Older reference than asked for is dropped; what follows is in step.
        PairingCase{"older_dropped", {{0, 480}}, {320}, true, 0, 0, false},
        // Lost time after the stream ran: silence there, the rest in place.
        PairingCase{"lost_time", {{0, 160}, {200, 280}}, {0, 160}, true, 160, 200, true},
        // Not begun: no render call, silence given.
        PairingCase{"not_begun", {}, {0}, false, 0, 160, false},
        // Begins inside the frame: not a render call yet (the canceller
        // would see a frame before the stream began as played silence).
        PairingCase{"begins_inside", {{80, 400}}, {0}, false, 0, 80, false},
        // Ran and then stopped before the frame's end: no render call.
        PairingCase{"stopped", {{0, 240}}, {0, 160}, false, 240, 320, false}),
    [](const ::testing::TestParamInfo<PairingCase>& i) { return std::string(i.param.name); });

// A stream behind the microphone by its buffers on the server's clock is
// waited for while it is within two of them, and not once it has stopped.
TEST(ReferencePairing, WaitsOnlyForAStreamStillComing) {
    TimedRing mic;
    TimedRing ref;
    std::vector<short> buffer(256, 1);
    ReferencePairing pairing(ref);
    EXPECT_FALSE(pairing.pending(mic, 256)) << "no reference yet: nothing to wait for";
    ASSERT_TRUE(ref.push(buffer.data(), 256, 0));
    ASSERT_TRUE(mic.push(buffer.data(), 256, 0));
    ASSERT_TRUE(mic.push(buffer.data(), 256, 256));
    EXPECT_FALSE(pairing.pending(mic, 256)) << "the frame's reference is there";
    EXPECT_TRUE(pairing.pending(mic, 512)) << "one buffer behind: on its way";
    for (SampleTime t = 512; t < 1024; t += 256) ASSERT_TRUE(mic.push(buffer.data(), 256, t));
    EXPECT_FALSE(pairing.pending(mic, 1024)) << "three buffers behind: stopped";
}

}  // namespace
