#include "processing/echo_mute.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "processing/echo_aligner.h"
#include "processing/stage_frames.h"

// The mute silences the frame while the aligner searches for an echo's
// place, and fades each way over one frame.

namespace {

struct Rig {
    EchoAligner aligner{false};
    EchoMute mute{aligner};
    CaptureFrame f;
    Frame mic{};
    std::uint32_t seed = 11;

    // One frame of a microphone that does not hear the far end, with the
    // reference sounding or not; the output.
    const std::int16_t* step(const Frame* reference) {
        mic = noise_frame(-30, seed);
        f.mic = mic.data();
        f.paired_reference = reference != nullptr ? reference->data() : nullptr;
        aligner.process(f);
        std::copy(mic.begin(), mic.end(), f.cancelled);
        f.canceller_delay_samples = 112;
        mute.process(f);
        return f.echo_removed;
    }
};

bool same_as_mic(const Rig& r) { return std::equal(r.mic.begin(), r.mic.end(), r.f.echo_removed); }
bool silent(const Rig& r) {
    return std::all_of(r.f.echo_removed, r.f.echo_removed + kFrameSamples, [](std::int16_t v) { return v == 0; });
}

TEST(EchoMute, PassesTheFrameUntilAFarEndSounds) {
    Rig r;
    for (int i = 0; i < 50; ++i) {
        r.step(nullptr);
        ASSERT_TRUE(same_as_mic(r)) << "frame " << i;
    }
    EXPECT_EQ(r.f.echo_removed_delay_samples, 112);
}

TEST(EchoMute, FadesOutWhileTheEchoIsUnplacedAndBackInAfterItsSpan) {
    Rig r;
    const Frame far = tone_frame(-20);
    r.step(&far);
    // The first frame fades from the frame down to nothing, without a step.
    int largest_step = 0;
    for (int i = 1; i < kFrameSamples; ++i) {
        largest_step = std::max(largest_step, std::abs(r.f.echo_removed[i] - r.f.echo_removed[i - 1]));
    }
    int mic_step = 0;
    for (int i = 1; i < kFrameSamples; ++i) mic_step = std::max(mic_step, std::abs(r.mic[i] - r.mic[i - 1]));
    EXPECT_LE(largest_step, mic_step + 1);
    EXPECT_EQ(r.f.echo_removed[kFrameSamples - 1], 0);
    for (int i = 0; i < 20; ++i) {
        r.step(&far);
        ASSERT_TRUE(silent(r)) << "far end frame " << i;
    }
    // Quiet: muted for the longest path and a room's tail, then back.
    int muted = 0;
    while (r.step(nullptr), silent(r)) ASSERT_LT(++muted, 200);
    EXPECT_GE(muted, EchoAligner::kEchoSpanFrames - 2);
    EXPECT_FALSE(same_as_mic(r)) << "the first frame back fades in";
    r.step(nullptr);
    EXPECT_TRUE(same_as_mic(r));
}

}  // namespace
