#include "processing/far_end_novelty.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "audio/audio_format.h"

namespace {

// A frame of far end: a 150 Hz hum at `bass` (peak, of full scale) and
// white noise across the band at `broad`, continuing from `t` samples.
std::vector<std::int16_t> far_frame(double bass, double broad, std::uint32_t& seed, std::size_t t) {
    std::vector<std::int16_t> f(FRAME_SAMPLES);
    for (std::size_t i = 0; i < FRAME_SAMPLES; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(seed >> 8) / 8388608.0 - 1.0) * broad;
        const double hum = bass * std::sin(2.0 * std::numbers::pi * 150.0 * static_cast<double>(t + i) / SAMPLE_RATE);
        f[i] = static_cast<std::int16_t>(std::lround((hum + noise) * 32767.0));
    }
    return f;
}

// Of `frames` frames of that far end, how many are told novel.
int novel_frames(FarEndNovelty& n, double bass, double broad, int frames, std::size_t& t) {
    std::uint32_t seed = 7;
    int novel = 0;
    for (int i = 0; i < frames; ++i, t += FRAME_SAMPLES) {
        novel += n.observe(far_frame(bass, broad, seed, t).data()) ? 1 : 0;
    }
    return novel;
}

TEST(FarEndNovelty, SoundInBandsNeverPlayedIsNewUntilTheFilterCouldHaveLearnedIt) {
    FarEndNovelty n;
    std::size_t t = 0;
    // A bass-only intro: new at first, learned within a few seconds.
    EXPECT_GT(novel_frames(n, 0.3, 0.0, 300, t), 100);
    EXPECT_EQ(novel_frames(n, 0.3, 0.0, 100, t), 0);
    // The first broadband bar, 10 dB under the bass: new at once, for well
    // over the library's learning time, and not for ever.
    const int bar = novel_frames(n, 0.3, 0.1, 300, t);
    EXPECT_GT(bar, 40);
    EXPECT_LT(bar, 200);
    EXPECT_EQ(novel_frames(n, 0.3, 0.1, 100, t), 0);
    // Once learned, quieter or barely louder is not new; a new echo path is.
    EXPECT_EQ(novel_frames(n, 0.05, 0.02, 100, t), 0);
    EXPECT_EQ(novel_frames(n, 0.5, 0.15, 100, t), 0);
    n.reset();
    EXPECT_GT(novel_frames(n, 0.3, 0.1, 10, t), 9);
}

TEST(FarEndNovelty, NothingPlayedIsNeverNew) {
    FarEndNovelty n;
    const std::vector<std::int16_t> silence(FRAME_SAMPLES, 0);
    EXPECT_FALSE(n.observe(nullptr));
    EXPECT_FALSE(n.observe(silence.data()));
}

}  // namespace
