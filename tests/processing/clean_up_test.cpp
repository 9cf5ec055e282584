#include "processing/clean_up.h"

#include <gtest/gtest.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>

#include "processing/stage_frames.h"

// The clean-up, through the real library: the suppressor's level follows who
// may be in the signal, and the gain is bounded while the far end may be.

namespace {

struct LevelCase {
    const char* name;
    bool talking;
    bool far_sounding;
    bool echo_learned;
    webrtc::NoiseSuppression::Level level;
    friend void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }
};

class SuppressorLevel : public ::testing::TestWithParam<LevelCase> {};

TEST_P(SuppressorLevel, FollowsWhoMayBeInTheSignal) {
    const LevelCase& c = GetParam();
    CleanUp clean_up;
    int error = 0;
    ASSERT_TRUE(clean_up.initialize(error));
    CaptureFrame f;
    const Frame far = tone_frame(-20);
    std::uint32_t seed = 7;
    for (int i = 0; i < 5; ++i) {
        const Frame input = noise_frame(-50, seed);
        std::copy(input.begin(), input.end(), f.echo_removed);
        f.reference = far.data();
        f.far_sounding = c.far_sounding;
        f.talking = c.talking;
        f.echo_learned = c.echo_learned;
        clean_up.process(f);
    }
    EXPECT_EQ(clean_up.suppressor_instance()->noise_suppression()->level(), c.level);
    EXPECT_EQ(f.far_in_signal, c.far_sounding);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SuppressorLevel,
    ::testing::Values(LevelCase{"alone", false, false, false, webrtc::NoiseSuppression::kHigh},
                      LevelCase{"far_end_unlearned", false, true, false, webrtc::NoiseSuppression::kHigh},
                      LevelCase{"far_end_learned", false, true, true, webrtc::NoiseSuppression::kModerate},
                      LevelCase{"user_over_far_end", true, true, true, webrtc::NoiseSuppression::kLow},
                      LevelCase{"learned_nothing_playing", false, false, true, webrtc::NoiseSuppression::kHigh}),
    [](const ::testing::TestParamInfo<LevelCase>& i) { return std::string(i.param.name); });

// A quiet voice-like tone for 20 s: alone the gain control raises it well
// past kHeldGain; while the far end may be in the signal never past it.
TEST(CleanUp, BoundsTheGainWhileTheFarEndMayBeInTheSignal) {
    for (const bool far : {false, true}) {
        CleanUp clean_up;
        int error = 0;
        ASSERT_TRUE(clean_up.initialize(error));
        CaptureFrame f;
        double highest = 0;  // the gain's largest over a syllable of the last 5 s, as an energy ratio
        double in = 0, out = 0;
        for (int i = 0; i < 2000; ++i) {
            const Frame quiet = voiced_frame(-42, i);
            std::copy(quiet.begin(), quiet.end(), f.echo_removed);
            f.far_sounding = far;
            f.talking = far;
            f.echo_learned = true;
            f.echo_removed_delay_samples = 112;
            clean_up.process(f);
            // Over each syllable: the clean-up lags its input by a part of a frame.
            in += frame_energy(quiet.data());
            out += frame_energy(f.cleaned);
            if (i % 30 == 29) {
                if (i >= 1500) highest = std::max(highest, out / in);
                in = out = 0;
            }
        }
        const double bound = CleanUp::kHeldGain * CleanUp::kHeldGain;
        if (far) {
            EXPECT_LE(highest, bound * 1.05) << "the gain rose past the bound";
        } else {
            EXPECT_GT(highest, bound * 1.5) << "alone, the gain control raises a quiet voice";
        }
        EXPECT_EQ(f.cleaned_delay_samples, 112 + CleanUp::kDelaySamples);
    }
}

// A voice from across the room (its frames at -42 to -46 dBFS rms) reaches
// the detector's threshold at every aggressiveness (0.06 of full scale, frame
// rms) by its second syllable, through the real library: the gain control
// alone gives it about +6 dB then (0.010 and 0.006).
TEST(CleanUp, RaisesAQuietVoiceWithinItsFirstWord) {
    for (const double dbfs : {-36.0, -38.0}) {
        SCOPED_TRACE(dbfs);
        CleanUp clean_up;
        int error = 0;
        ASSERT_TRUE(clean_up.initialize(error));
        CaptureFrame f;
        double loudest = 0;  // the loudest frame rms of the second syllable, of full scale
        for (int i = 0; i < 60; ++i) {
            const Frame voice = voiced_frame(dbfs, i);
            std::copy(voice.begin(), voice.end(), f.echo_removed);
            clean_up.process(f);
            if (i >= 30) loudest = std::max(loudest, std::sqrt(frame_energy(f.cleaned) / FRAME_SAMPLES) / 32768.0);
        }
        EXPECT_GT(loudest, 0.06);
    }
}

}  // namespace
