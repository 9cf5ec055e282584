#include "doctor_analysis.h"

#include <gtest/gtest.h>

#include <optional>

#include <algorithm>

#include <cmath>
#include <random>

#include "audio/audio_format.h"
#include "doctor_streams.h"

#include <memory>

namespace {

using namespace doctor;

// The echo of a signal through a room: `delay` samples later, `gain` times
// as loud, on a microphone clock `ppm` off the output's (linear
// interpolation: the signal's energy is far below the band's edge), plus
// noise at `noise_dbfs`.
Samples room(const Samples& played, double delay, double gain, double ppm, double noise_dbfs) {
    Samples mic(played.size(), 0);
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 32768.0 * std::pow(10.0, noise_dbfs / 20.0));
    for (std::size_t i = 0; i < mic.size(); ++i) {
        // Microphone sample i hears the output's sample at i / (1 + ppm) - delay.
        const double at = static_cast<double>(i) / (1.0 + ppm * 1e-6) - delay;
        double v = 0;
        if (at >= 0 && at + 1 < static_cast<double>(played.size())) {
            const auto k = static_cast<std::size_t>(at);
            const double f = at - static_cast<double>(k);
            v = gain * (played[k] * (1 - f) + played[k + 1] * f);
        }
        mic[i] = static_cast<std::int16_t>(std::lround(std::clamp(v + noise(rng), -32767.0, 32767.0)));
    }
    return mic;
}

TEST(TestSignal, HasTheStatedLevelAndPauses) {
    const Samples s = test_signal(10 * SAMPLE_RATE, -20.0);
    std::size_t silent = 0;
    for (std::int16_t v : s) silent += v == 0;
    // Pauses between syllables: a real share of silence, and the sounding
    // part at the level stated.
    EXPECT_GT(silent, s.size() / 10);
    EXPECT_LT(silent, s.size() / 2);
    Samples sounding;
    for (std::int16_t v : s) {
        if (v != 0) sounding.push_back(v);
    }
    EXPECT_NEAR(rms_dbfs(sounding), -20.0, 0.5);
    EXPECT_EQ(s, test_signal(10 * SAMPLE_RATE, -20.0));
}

struct EchoCase {
    const char* name;
    double delay;  // samples
    double gain;
    double ppm;
    std::size_t lost_at = 0;  // a lost cycle of the microphone here: silence for its time
};

class FitEcho : public testing::TestWithParam<EchoCase> {};

TEST_P(FitEcho, FindsTheDelayTheLevelAndTheDrift) {
    const EchoCase& c = GetParam();
    const Samples played = test_signal(20 * SAMPLE_RATE, -20.0);
    Samples mic = room(played, c.delay, c.gain, c.ppm, -60);
    if (c.lost_at > 0) std::fill_n(mic.begin() + static_cast<std::ptrdiff_t>(c.lost_at), 341, std::int16_t{0});
    const EchoFit fit = fit_echo(played, mic, SAMPLE_RATE / 2);
    ASSERT_TRUE(fit.heard);
    // The delay where the two recordings start together, far within the
    // 2 ms (32 samples) the report is held to; over the 20 s the drift
    // alone moves the count by up to 32 samples.
    EXPECT_NEAR(fit.delay_samples, c.delay, 2.0);
    EXPECT_NEAR(fit.gain_db, 20 * std::log10(c.gain), 1.0);
    EXPECT_NEAR(fit.drift_ppm, c.ppm, 5.0);
}

INSTANTIATE_TEST_SUITE_P(Table, FitEcho,
                         testing::Values(EchoCase{"one_clock_40ms", 640, 1.0, 0}, EchoCase{"quiet_echo_12ms", 192, 0.05, 0},
                                         EchoCase{"fast_mic_100ppm", 640, 0.5, 100},
                                         EchoCase{"slow_mic_80ppm", 1280.5, 0.3, -80},
                                         EchoCase{"lost_cycle_two_clocks", 640, 1.0, 100, 2 * SAMPLE_RATE + 77}),
                         [](const testing::TestParamInfo<EchoCase>& info) { return std::string(info.param.name); });

TEST(FitEcho, NoEchoIsNotHeard) {
    const Samples played = test_signal(20 * SAMPLE_RATE, -20.0);
    EXPECT_FALSE(fit_echo(played, room(played, 640, 0.0, 0, -60), SAMPLE_RATE / 2).heard);
    // Another signal entirely (a talker in the room, not the output).
    EXPECT_FALSE(fit_echo(played, test_signal(20 * SAMPLE_RATE, -20.0, 99), SAMPLE_RATE / 2).heard);
    EXPECT_FALSE(fit_echo(Samples(100), Samples(100), SAMPLE_RATE / 2).heard);
}

// One play of the test signal through a room, as the doctor analyses it:
// the echo's fit, the microphone's DC, and the reduction against the levels
// the daemon sent. Processed levels are -70 dBFS when the daemon sends any.
struct PlayCase {
    const char* name;
    double delay;  // samples
    double gain;   // negative: the speaker wired the other way round
    double dc_dbfs;  // a constant offset on the microphone, -120 for none
    enum class Levels { None, Zeros, Normal } levels;
    Status status;        // of the reduction's check
    const char* says;     // in its line
    friend void PrintTo(const PlayCase& c, std::ostream* os) { *os << c.name; }
};

class AnalyzePlay : public testing::TestWithParam<PlayCase> {};

TEST_P(AnalyzePlay, FiguresOnlyFromWhatWasMeasured) {
    const PlayCase& c = GetParam();
    const Samples played = test_signal(20 * SAMPLE_RATE, -20.0);
    const Samples clean = room(played, c.delay, c.gain, 0, -60);
    Samples mic = clean;
    const double dc = c.dc_dbfs > -120 ? 32768.0 * std::pow(10.0, c.dc_dbfs / 20.0) : 0.0;
    for (std::int16_t& v : mic) v = static_cast<std::int16_t>(std::clamp(std::lround(v + dc), -32768L, 32767L));
    std::vector<float> levels;
    if (c.levels != PlayCase::Levels::None) {
        levels.assign(1700, c.levels == PlayCase::Levels::Zeros ? 0.0f : std::pow(10.0f, -70.0f / 20.0f));
    }
    const std::size_t from = 3 * SAMPLE_RATE;
    const EchoAnalysis a = analyze_echo(played, mic, levels, from);

    ASSERT_TRUE(a.fit.heard) << a.fit.correlation;
    EXPECT_EQ(a.fit.inverted, c.gain < 0);
    EXPECT_NEAR(std::abs(a.fit.correlation), 1.0, 0.05);
    EXPECT_NEAR(a.fit.delay_samples, c.delay, 0.1);
    EXPECT_NEAR(a.fit.gain_db, 20 * std::log10(std::abs(c.gain)), 0.5);
    EXPECT_NEAR(a.fit.drift_ppm, 0.0, 1.0);
    EXPECT_FALSE(two_clocks(a.fit));
    // The offset is reported and kept out of the microphone's level.
    if (c.dc_dbfs > -120) {
        EXPECT_NEAR(a.dc_dbfs, c.dc_dbfs, 0.5);
    }
    const double raw = rms_dbfs(clean.data() + from, clean.size() - from);
    EXPECT_NEAR(a.raw_dbfs, raw, 0.1);

    ASSERT_TRUE(a.reduction.has_value());
    const Reduction& r = *a.reduction;
    EXPECT_EQ(r.status, c.status) << r.value;
    EXPECT_NE(r.value.find(c.says), std::string::npos) << r.value;
    if (c.levels == PlayCase::Levels::Normal) {
        ASSERT_TRUE(r.db.has_value());
        EXPECT_NEAR(*r.db, raw + 70.0, 0.1);
    } else {
        EXPECT_FALSE(r.db.has_value()) << "unmeasured, never a figure from no levels";
        EXPECT_FALSE(r.advice.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AnalyzePlay,
    testing::Values(PlayCase{"no_levels", 640, 1.0, -120, PlayCase::Levels::None, Status::Fail, "sent no levels"},
                    PlayCase{"zero_levels", 640, 1.0, -120, PlayCase::Levels::Zeros, Status::Fail,
                             "processed audio is silent"},
                    PlayCase{"normal", 640, 1.0, -120, PlayCase::Levels::Normal, Status::Pass, "dB reduction"},
                    PlayCase{"inverted_half", 480, -0.5, -120, PlayCase::Levels::Normal, Status::Pass, "dB reduction"},
                    PlayCase{"inverted_whole", 480, -1.0, -120, PlayCase::Levels::Normal, Status::Pass, "dB reduction"},
                    PlayCase{"delay_0", 0, 0.5, -120, PlayCase::Levels::Normal, Status::Pass, "dB reduction"},
                    PlayCase{"delay_3", 3, 0.5, -120, PlayCase::Levels::Normal, Status::Pass, "dB reduction"},
                    PlayCase{"dc_offset", 640, 0.1, -30, PlayCase::Levels::Normal, Status::Pass, "dB reduction"}),
    [](const testing::TestParamInfo<PlayCase>& info) { return std::string(info.param.name); });

// The daemon's audio digitally silent through the play: a reduction when
// the microphone's own floor is digital silence too (a virtual device with
// no noise), unmeasured when it is not (the daemon hears another one).
struct SilentCase {
    const char* name;
    std::optional<double> quiet_floor;
    Status status;
    bool measured;
};

class SilentDaemon : public testing::TestWithParam<SilentCase> {};

TEST_P(SilentDaemon, IsAReductionOnlyOnANoiselessMicrophone) {
    const SilentCase& c = GetParam();
    const std::vector<float> silent(1700, 0.0f);
    const Reduction r = echo_reduction(-22.7, silent, false, c.quiet_floor);
    EXPECT_EQ(r.status, c.status) << r.value;
    ASSERT_EQ(r.db.has_value(), c.measured) << r.value;
    if (c.measured) {
        EXPECT_NEAR(*r.db, -22.7 - kDigitalFloorDbfs, 0.01);
        EXPECT_NE(r.value.find("at least"), std::string::npos) << r.value;
    } else {
        EXPECT_NE(r.value.find("unmeasured"), std::string::npos) << r.value;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SilentDaemon,
                         testing::Values(SilentCase{"noiseless_microphone", -120.0, Status::Pass, true},
                                         SilentCase{"noisy_microphone", -60.0, Status::Fail, false},
                                         SilentCase{"floor_unknown", std::nullopt, Status::Fail, false}),
                         [](const testing::TestParamInfo<SilentCase>& info) { return std::string(info.param.name); });

// A quiet room with a DC offset: its floor is the noise, not the offset.
TEST(RemoveDc, TheFloorIsTheNoiseNotTheOffset) {
    const Samples silence(5 * SAMPLE_RATE, 0);
    Samples quiet = room(silence, 0, 0, 0, -60);
    for (std::int16_t& v : quiet) v = static_cast<std::int16_t>(v + 1036);  // -30 dBFS
    EXPECT_NEAR(remove_dc(quiet), -30.0, 0.1);
    EXPECT_NEAR(rms_dbfs(quiet), -60.0, 0.2);
    Samples none;
    EXPECT_EQ(remove_dc(none), -120.0);
}

struct FloorCase {
    const char* name;
    double raw, processed;
    const char* says;  // "" when the two can be one microphone
};

class Floors : public testing::TestWithParam<FloorCase> {};

TEST_P(Floors, OnlyImpossiblePairsAreFlagged) {
    const FloorCase& c = GetParam();
    const std::string why = floors_disagree(c.raw, c.processed);
    if (*c.says == '\0') {
        EXPECT_EQ(why, "");
    } else {
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Floors,
    testing::Values(FloorCase{"suite_room", -65.6, -80.1, ""}, FloorCase{"quiet_mic", -88, -104, ""},
                    FloorCase{"both_silent", -120, -120, ""}, FloorCase{"gain_on_a_quiet_room", -75, -62, ""},
                    FloorCase{"daemon_silent", -65, -120, "digital silence"},
                    FloorCase{"doctor_silent", -120, -70, "this microphone is digital silence"},
                    FloorCase{"daemon_far_louder", -80, -40, "far louder"},
                    FloorCase{"daemon_far_quieter", -40, -95, "far quieter"}),
    [](const testing::TestParamInfo<FloorCase>& info) { return std::string(info.param.name); });

struct NoiseCase {
    const char* name;
    float level;  // steady processed level
    float bursts;  // three-frame bursts reaching this level, every second
    int recommended;
};

class Recommend : public testing::TestWithParam<NoiseCase> {};

TEST_P(Recommend, MostSensitiveSettingWithMargin) {
    const NoiseCase& c = GetParam();
    std::vector<float> levels(500, c.level);
    for (std::size_t i = 50; i + 3 < levels.size(); i += 100) {
        levels[i] = levels[i + 1] = levels[i + 2] = c.bursts;
    }
    const Aggressiveness a = recommend_aggressiveness(levels);
    EXPECT_EQ(a.recommended, c.recommended);
    // Whatever is recommended is not crossed, with room to spare.
    if (a.recommended >= 0) {
        EXPECT_FALSE(a.crossed[static_cast<std::size_t>(a.recommended)]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Recommend,
    testing::Values(NoiseCase{"silent_room", 0.001f, 0.002f, 0}, NoiseCase{"hum", 0.004f, 0.014f, 1},
                    NoiseCase{"fan", 0.010f, 0.030f, 2}, NoiseCase{"loud_bursts", 0.010f, 0.045f, 3},
                    NoiseCase{"too_loud", 0.05f, 0.12f, -1}),
    [](const testing::TestParamInfo<NoiseCase>& info) { return std::string(info.param.name); });

// A lost cycle in the doctor's recording is silence for its time, so the
// samples after it stay in line with the other stream's.
TEST(DrainInTime, ALostCycleIsSilenceForItsTime) {
    auto ring = std::make_unique<TimedRing>();
    const Samples a(341, 7), b(341, 9);
    ASSERT_TRUE(ring->push(a.data(), 341, 1000));
    ASSERT_TRUE(ring->push(b.data(), 341, 1682));  // 1341..1681 lost
    Samples got;
    SampleTime start = TimedRing::kNever;
    drain_in_time(*ring, got, start);
    EXPECT_EQ(start, 1000);
    ASSERT_EQ(got.size(), 1023u);
    EXPECT_EQ(got[340], 7);
    EXPECT_EQ(got[341], 0);
    EXPECT_EQ(got[681], 0);
    EXPECT_EQ(got[682], 9);
    // A stream that stalled for longer just follows on.
    ASSERT_TRUE(ring->push(a.data(), 341, 1682 + 341 + 3 * SAMPLE_RATE));
    drain_in_time(*ring, got, start);
    EXPECT_EQ(got.size(), 1023u + 341u);
}

TEST(ExitStatus, WorstCheckDecides) {
    EXPECT_EQ(exit_status({}), 0);
    EXPECT_EQ(exit_status({{"a", Status::Pass, "", ""}, {"b", Status::Warn, "", ""}}), 1);
    EXPECT_EQ(exit_status({{"a", Status::Fail, "", ""}, {"b", Status::Warn, "", ""}}), 2);
}

}  // namespace

// The doctor's backstop for a "raw" microphone that is the clean one: the
// same signal at a small lag is found; a signal and its echo in noise, or
// silence, are not.
TEST(SameSignal, OnlyOneSignalAtTwoPlacesIsTheSame) {
    const Samples voice = doctor::test_signal(5 * 16000, -20.0, 3);
    Samples later(300, 0);
    later.insert(later.end(), voice.begin(), voice.end());
    EXPECT_TRUE(doctor::same_signal(voice, later, 0)) << "300 samples later";
    EXPECT_TRUE(doctor::same_signal(voice, later, 250));
    // An echo of it at half level over noise: what a microphone hears.
    Samples room(voice.size());
    std::uint32_t seed = 5;
    for (std::size_t i = 0; i < room.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        const double noise = static_cast<double>(static_cast<int>(seed >> 16) % 2001 - 1000);
        room[i] = static_cast<std::int16_t>(std::clamp((i >= 640 ? 0.5 * voice[i - 640] : 0.0) + noise, -32768.0, 32767.0));
    }
    EXPECT_FALSE(doctor::same_signal(voice, room, 0));
    EXPECT_FALSE(doctor::same_signal(Samples(voice.size(), 0), Samples(voice.size(), 0), 0));
    EXPECT_FALSE(doctor::same_signal(voice, doctor::test_signal(5 * 16000, -20.0, 4), 0)) << "another signal";
}
