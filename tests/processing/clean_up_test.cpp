#include "processing/clean_up.h"

#include <gtest/gtest.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <cmath>

#include "processing/stage_frames.h"

// The clean-up, through the real library: the suppressor's level follows who
// may be in the signal, and the gain is bounded while the far end may be.

namespace {

struct LevelCase {
    const char* name;
    bool talking;
    double reference_dbfs;  // the reference's level; 0: none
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
    const Frame far = tone_frame(c.reference_dbfs);
    std::uint32_t seed = 7;
    for (int i = 0; i < 5; ++i) {
        const Frame input = noise_frame(-50, seed);
        std::copy(input.begin(), input.end(), f.echo_removed);
        f.reference = c.reference_dbfs != 0 ? far.data() : nullptr;
        f.far_sounding = f.reference != nullptr && far_end_sounds(f.reference);
        f.talking = c.talking;
        f.echo_learned = c.echo_learned;
        clean_up.process(f);
    }
    EXPECT_EQ(clean_up.suppressor_instance()->noise_suppression()->level(), c.level);
    EXPECT_EQ(f.far_in_signal, c.reference_dbfs != 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SuppressorLevel,
    ::testing::Values(LevelCase{"alone", false, 0, false, webrtc::NoiseSuppression::kHigh},
                      LevelCase{"far_end_unlearned", false, -20, false, webrtc::NoiseSuppression::kHigh},
                      LevelCase{"far_end_learned", false, -20, true, webrtc::NoiseSuppression::kModerate},
                      // Under the level the far end is said to sound at, its
                      // echo through a speaker turned up is still in the signal.
                      LevelCase{"quiet_far_end_learned", false, -65, true, webrtc::NoiseSuppression::kModerate},
                      LevelCase{"user_over_far_end", true, -20, true, webrtc::NoiseSuppression::kLow},
                      LevelCase{"learned_nothing_playing", false, 0, true, webrtc::NoiseSuppression::kHigh}),
    [](const ::testing::TestParamInfo<LevelCase>& i) { return std::string(i.param.name); });

// A quiet voice-like tone for 20 s through the clean-up, the gain's largest
// over a syllable of the last 5 s: alone the gain control raises it well
// past kHeldGain; while the far end may be in the signal never past it,
// unless a user is heard over it, and then never past what keeps the
// residual echo the linear stage was expected to leave under the detector.
struct GainCase {
    const char* name;
    double reference_dbfs;     // 0: none
    bool talking;
    double residual_dbfs;      // the residual echo expected
    enum { kRaised, kHeld } expected;
    float threshold = 0.06f;   // the detector's (frame rms), at the default aggressiveness
    friend void PrintTo(const GainCase& c, std::ostream* os) { *os << c.name; }
};

class FarEndGain : public ::testing::TestWithParam<GainCase> {};

TEST_P(FarEndGain, IsBoundedByTheResidualEcho) {
    const GainCase& c = GetParam();
    CleanUp clean_up;
    int error = 0;
    ASSERT_TRUE(clean_up.initialize(error));
    clean_up.set_detector_threshold(c.threshold);
    const Frame far = tone_frame(c.reference_dbfs);
    CaptureFrame f;
    double highest = 0;  // as an energy ratio
    double in = 0, out = 0;
    for (int i = 0; i < 2000; ++i) {
        const Frame quiet = voiced_frame(-42, i);
        std::copy(quiet.begin(), quiet.end(), f.echo_removed);
        f.reference = c.reference_dbfs != 0 ? far.data() : nullptr;
        f.far_sounding = f.reference != nullptr && far_end_sounds(f.reference);
        f.talking = c.talking && i >= 300;  // a user starts over the far end, a syllable's start
        f.expected_residual = frame_energy_at(std::pow(10.0, c.residual_dbfs / 10.0));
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
    const double held = CleanUp::kHeldGain * CleanUp::kHeldGain;
    if (c.expected == GainCase::kHeld) {
        EXPECT_LE(highest, held * 1.05) << "the gain rose past the bound";
    } else {
        EXPECT_GT(highest, held * 2.0) << "a quiet voice raised";
        if (c.reference_dbfs != 0) {
            // The residual never raised past the detector's threshold less the margin.
            const double bound_db = 20.0 * std::log10(c.threshold) - CleanUp::kResidualUnderThresholdDb - c.residual_dbfs;
            EXPECT_LE(10.0 * std::log10(highest), bound_db + 0.3);
        }
    }
    EXPECT_EQ(f.cleaned_delay_samples, 112 + CleanUp::kDelaySamples);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FarEndGain,
    ::testing::Values(GainCase{"alone", 0, false, -120, GainCase::kRaised},
                      GainCase{"far_end_alone", -20, false, -80, GainCase::kHeld},
                      GainCase{"far_end_quiet_under_minus_50", -65, false, -80, GainCase::kHeld},
                      GainCase{"a_user_over_a_deep_linear_stage", -20, true, -80, GainCase::kRaised},
                      // Raised as far as the residual allows under the lowest
                      // threshold: -36.5 - 6 + 62 = 19.5 dB, short of the +25
                      // the voice would be given.
                      GainCase{"a_user_over_a_residual_at_minus_62", -20, true, -62, GainCase::kRaised, 0.015f},
                      // Within 10 dB of the residual expected: an echo taken
                      // for a user as likely as a user.
                      GainCase{"a_voice_at_the_residual", -20, true, -46, GainCase::kHeld}),
    [](const ::testing::TestParamInfo<GainCase>& i) { return std::string(i.param.name); });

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
