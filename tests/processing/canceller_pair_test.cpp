#include "processing/canceller_pair.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "processing/stage_frames.h"

// The library's canceller pair, through the real library: which of the two
// the frame comes from with the far end alone, and the linear output lined
// up with the library's lag.

namespace {

struct Rig {
    CancellerPair pair;
    CaptureFrame f;
    Rig() {
        int error = 0;
        EXPECT_TRUE(pair.initialize(error)) << error;
    }
    void step(const Frame& mic, const Frame& linear, const Frame* reference, bool trusted, bool resting = false) {
        f.mic = mic.data();
        f.far_resting = resting;
        f.reference = reference != nullptr ? reference->data() : nullptr;
        std::copy(linear.begin(), linear.end(), f.linear);
        f.linear_trusted = trusted;
        pair.process(f);
    }
};

// The microphone loud, the linear stage's output near silence: once the
// linear stage is trusted the quieter one (behind it) is taken, with a
// crossfade on the frame of the change; before, the one on the microphone.
TEST(CancellerPair, TakesTheQuieterOnceTheLinearStageIsTrusted) {
    Rig r;
    std::uint32_t seed = 3;
    const Frame faint = noise_frame(-70, seed);
    for (int i = 0; i < 100; ++i) r.step(noise_frame(-30, seed), faint, nullptr, false);
    EXPECT_GT(level_dbfs(r.f.far_alone), -40.0) << "untrusted: the canceller on the microphone";
    r.step(noise_frame(-30, seed), faint, nullptr, true);
    const double head = level_dbfs(r.f.far_alone);
    for (int i = 0; i < 20; ++i) r.step(noise_frame(-30, seed), faint, nullptr, true);
    EXPECT_LT(level_dbfs(r.f.far_alone), -55.0) << "trusted: the one behind the linear stage";
    EXPECT_GT(head, level_dbfs(r.f.far_alone) + 10.0) << "the change fades over a frame";
}

// The lined-up linear output is the linear output itself until a reference
// has been rendered, then kDelaySamples behind it.
TEST(CancellerPair, LinesTheLinearOutputUpWithTheLibrary) {
    Rig r;
    Frame counted{};
    std::uint32_t seed = 5;
    const Frame mic = noise_frame(-40, seed);
    int frame = 0;
    auto linear_of = [&](int n) {
        for (int i = 0; i < kFrameSamples; ++i) counted[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(n * 160 + i);
        return counted;
    };
    r.step(mic, linear_of(frame++), nullptr, false);
    EXPECT_EQ(r.f.canceller_delay_samples, 0);
    EXPECT_EQ(r.f.linear_lined[0], 0);
    const Frame far = tone_frame(-30);
    for (; frame < 4; ++frame) r.step(mic, linear_of(frame), &far, false);
    EXPECT_EQ(r.f.canceller_delay_samples, CancellerPair::kDelaySamples);
    for (int i = 0; i < kFrameSamples; ++i) {
        ASSERT_EQ(r.f.linear_lined[i], 3 * 160 + i - CancellerPair::kDelaySamples) << i;
    }
}

// At rest neither instance runs and each passes its input as late as the
// library would; out of the rest nothing of the frames before it comes back
// (the library still held part of the last one it was given).
TEST(CancellerPair, RestsAndComesBackWithoutTheOldFrames) {
    Rig r;
    std::uint32_t seed = 7;
    const Frame far = tone_frame(-30);
    const Frame silent{};
    for (int i = 0; i < 200; ++i) {
        const Frame loud = noise_frame(-20, seed);
        r.step(loud, loud, &far, false);
    }
    // Into the rest on a loud frame: the last the library is given.
    Frame before = noise_frame(-20, seed);
    r.step(before, before, &silent, false, true);
    for (int i = 0; i < 50; ++i) {
        const Frame quiet = noise_frame(-70, seed);
        r.step(quiet, quiet, &silent, false, true);
        for (int k = 0; k < kFrameSamples; ++k) {
            const int from = k - CancellerPair::kDelaySamples;
            const std::int16_t expected = from < 0 ? before[static_cast<std::size_t>(kFrameSamples + from)]
                                                   : quiet[static_cast<std::size_t>(from)];
            ASSERT_EQ(r.f.far_alone[k], expected) << "frame " << i << " sample " << k;
        }
        before = quiet;
    }
    for (int i = 0; i < 20; ++i) {
        const Frame quiet = noise_frame(-70, seed);
        r.step(quiet, quiet, &silent, false);
        EXPECT_LT(level_dbfs(r.f.far_alone), -60.0) << "frame " << i << " out of the rest";
        EXPECT_LT(level_dbfs(r.f.behind), -60.0) << "frame " << i << " out of the rest";
    }
}

}  // namespace
