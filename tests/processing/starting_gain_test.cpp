#include "processing/starting_gain.h"

#include <gtest/gtest.h>

#include <cmath>

#include "processing/stage_frames.h"

// The starting gain on frames from arrays, with the gain control it works
// ahead of stood in for by a plain gain of its own (what the library gives a
// quiet voice at start, and later more).

namespace {

double energy_at_db(double dbfs) { return frame_energy_at(std::pow(10.0, dbfs / 10.0)); }

// A voice's frames over a floor: `on` frames at its level, `off` at the
// floor's, the level gliding 6 dB over a syllable as speech does.
double voice_db(int n, double level_db, double floor_db, int on = 20, int off = 10) {
    const int at = n % (on + off);
    return at < on ? level_db - 6.0 + 6.0 * std::sin(3.14159265358979 * at / on) : floor_db;
}

// One frame at `in_db` through the starting gain and a gain control of
// `library_db`; the output's level.
double step(StartingGain& g, double in_db, double library_db, bool far_in_signal = false) {
    Frame in{}, out{};
    g.apply(in.data(), out.data(), far_in_signal ? 0.0 : StartingGain::kMaxGainDb);
    const double out_db = in_db + g.applied_db() + library_db;
    g.observe(energy_at_db(in_db), energy_at_db(out_db), !far_in_signal);
    return out_db;
}

struct LevelCase {
    const char* name;
    double voice_dbfs;    // the voice's loudest frames, ahead of the gain
    double expected_db;   // the starting gain after its first word
};

class FirstWord : public ::testing::TestWithParam<LevelCase> {};

// After one word (30 frames) a quiet voice is at the wanted level at the
// output; a voice the gain control already raises enough gets nothing.
TEST_P(FirstWord, BringsTheVoiceToTheWantedLevelWithinAWord) {
    const LevelCase& c = GetParam();
    StartingGain g;
    for (int n = 0; n < 50; ++n) step(g, -85.0, 6.0);  // the room's floor, after the suppressor
    for (int n = 0; n < 30; ++n) step(g, voice_db(n, c.voice_dbfs, -85.0, 30, 0), 6.0);
    EXPECT_NEAR(g.gain_db(), c.expected_db, 1.5);
}

INSTANTIATE_TEST_SUITE_P(Table, FirstWord,
                         ::testing::Values(LevelCase{"loud", -10.0, 0.0}, LevelCase{"near", -24.0, 0.0},
                                           LevelCase{"across_the_room", -36.0, 12.0},
                                           LevelCase{"far_and_quiet", -46.0, 20.0},
                                           LevelCase{"under_what_it_may_give", -55.0, 20.0}),
                         [](const ::testing::TestParamInfo<LevelCase>& i) { return std::string(i.param.name); });

// Nothing but a steady noise, the far end alone, or a gain control that is
// already compressing: no gain.
TEST(StartingGain, StaysAtUnityWithoutAVoiceToRaise) {
    {
        StartingGain g;
        std::uint32_t seed = 3;
        for (int n = 0; n < 6000; ++n) {
            const Frame fan = noise_frame(-50, seed);
            step(g, level_dbfs(fan.data()), 6.0);
        }
        EXPECT_EQ(g.gain_db(), 0.0) << "a fan";
    }
    {
        StartingGain g;
        for (int n = 0; n < 50; ++n) step(g, -85.0, 6.0);
        for (int n = 0; n < 3000; ++n) step(g, voice_db(n, -40.0, -85.0), 6.0, true);
        EXPECT_EQ(g.gain_db(), 0.0) << "the far end alone";
    }
    {
        StartingGain g;
        for (int n = 0; n < 50; ++n) step(g, -85.0, 6.0);
        for (int n = 0; n < 3000; ++n) step(g, voice_db(n, -40.0, -85.0), -1.0);
        EXPECT_EQ(g.gain_db(), 0.0) << "a gain control that limits";
    }
}

// As the gain control's own gain rises to the voice (as the library's does
// over tens of seconds of speech), the starting gain falls away.
TEST(StartingGain, FallsAwayAsTheGainControlRises) {
    StartingGain g;
    for (int n = 0; n < 50; ++n) step(g, -85.0, 6.0);
    double library_db = 6.0;
    double peak = 0;
    for (int n = 0; n < 6000; ++n) {
        library_db = std::min(26.0, 6.0 + n * 0.003);  // +20 dB over 66 s
        step(g, voice_db(n, -40.0, -85.0), library_db);
        peak = std::max(peak, g.gain_db());
    }
    EXPECT_GT(peak, 10.0);
    EXPECT_NEAR(g.gain_db(), 0.0, 0.5);
}

TEST(StartingGain, ApplySaturates) {
    StartingGain g;
    for (int n = 0; n < 50; ++n) step(g, -85.0, 6.0);
    for (int n = 0; n < 30; ++n) step(g, voice_db(n, -55.0, -85.0, 30, 0), 6.0);
    ASSERT_GT(g.gain_db(), 19.0);
    Frame in{}, out{};
    in[0] = 30000;
    in[1] = -30000;
    in[2] = 100;
    g.apply(in.data(), out.data(), StartingGain::kMaxGainDb);
    EXPECT_EQ(out[0], 32767);
    EXPECT_EQ(out[1], -32768);
    EXPECT_NEAR(out[2], 100.0 * std::pow(10.0, g.gain_db() / 20.0), 0.5);
}

// Its caller bounds it (over the far end: nothing unless a user is heard,
// then what the residual echo allows): it eases to the bound and back to
// what it learned, never switching.
TEST(StartingGain, EasesToWhatItIsAllowed) {
    StartingGain g;
    for (int n = 0; n < 50; ++n) step(g, -85.0, 6.0);
    for (int n = 0; n < 30; ++n) step(g, voice_db(n, -46.0, -85.0, 30, 0), 6.0);
    const double learned = g.gain_db();
    ASSERT_GT(learned, 15.0);
    Frame in{}, out{};
    in[0] = 1000;
    for (int n = 0; n < 10; ++n) {
        g.apply(in.data(), out.data(), 0.0);
        EXPECT_GE(g.applied_db(), learned - (n + 1) * StartingGain::kEaseDbPerFrame - 1e-9) << "eased, not switched";
    }
    EXPECT_EQ(g.applied_db(), 0.0);
    EXPECT_EQ(out[0], 1000);
    for (int n = 0; n < 10; ++n) g.apply(in.data(), out.data(), 5.0);
    EXPECT_EQ(g.applied_db(), 5.0);
    EXPECT_NEAR(out[0], 1000.0 * std::pow(10.0, 5.0 / 20.0), 0.5);
    for (int n = 0; n < 10; ++n) g.apply(in.data(), out.data(), StartingGain::kMaxGainDb);
    EXPECT_EQ(g.applied_db(), learned);
}

}  // namespace
