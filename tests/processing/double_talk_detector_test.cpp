#include "processing/double_talk_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/audio_format.h"

namespace {

double energy(double dbfs) { return std::pow(10.0, dbfs / 10.0) * 32768.0 * 32768.0 * FRAME_SAMPLES; }

// A run of frames: the microphone's level, the linear stage's output
// against it, the library's canceller behind the linear stage against that,
// and how many of the frames are told as a user talking.
struct Step {
    int frames;
    double mic_dbfs;
    double linear_db;
    double behind_db;
    int talking;
    bool far_end = true;
    bool trusted = true;
    bool novel = false;  // the far end sounds where the linear stage has not learned the room
};

struct TalkCase {
    const char* name;
    std::vector<Step> steps;
    friend void PrintTo(const TalkCase& c, std::ostream* os) { *os << c.name; }
};

class Talk : public ::testing::TestWithParam<TalkCase> {};

TEST_P(Talk, IsToldFromTheEchoAlone) {
    DoubleTalkDetector d;
    int n = 0;
    for (const Step& s : GetParam().steps) {
        int talking = 0;
        for (int i = 0; i < s.frames; ++i) {
            const double linear = energy(s.mic_dbfs + s.linear_db);
            talking += d.detect({energy(s.mic_dbfs), linear, energy(s.mic_dbfs + s.linear_db + s.behind_db), linear,
                                 s.far_end, s.novel, s.trusted})
                           ? 1
                           : 0;
        }
        EXPECT_EQ(talking, s.talking) << "step " << n;
        ++n;
    }
}

// A second of far end alone, the linear stage 25 dB deep and the library
// behind it taking its residual 20 dB further: the linear stage is trusted
// to tell a user from then on.
const Step kSettled{DoubleTalkDetector::kWindowFrames + DoubleTalkDetector::kBaselineFrames, -20, -25, -20, 0};
constexpr int kCaught = DoubleTalkDetector::kFramesInARow - 1;  // frames of a user before one is told
// A user 12 dB under the echo: the linear output rises to within 12 dB of
// the microphone, and the library behind keeps them within 4 dB.
const Step kUser{20, -20, -12, -4, 20 - kCaught};
constexpr int kHold = DoubleTalkDetector::kHoldFrames;
// The same, the linear stage 32 dB deep.
const Step kSettledDeep{DoubleTalkDetector::kWindowFrames + DoubleTalkDetector::kBaselineFrames, -20, -32, -20, 0};

INSTANTIATE_TEST_SUITE_P(
    Frames, Talk,
    ::testing::Values(
        // Caught on its fourth frame, held for half a second after: through
        // a pause, the residual back under the microphone.
        TalkCase{"a_user_over_the_far_end", {kSettled, kUser, {kHold + 20, -20, -25, -20, kHold - 1}}},
        TalkCase{"a_peak_of_residue_shorter_than_a_syllable", {kSettled, {kCaught, -20, -6, -4, 0}, {50, -20, -25, -20, 0}}},
        // A filter that holds the echo only 15 dB down leaves peaks a user's height.
        TalkCase{"a_shallow_linear_stage", {{200, -20, -15, -20, 0}, {20, -20, -6, -4, 0}}},
        TalkCase{"an_untrusted_linear_stage", {{200, -20, -25, -20, 0, true, false}, {20, -20, -6, -4, 0, true, false}}},
        // The far end falls quiet: the residue of what came before lingers
        // near the microphone's level, but the linear output itself falls.
        TalkCase{"a_far_end_falling_quiet", {kSettled, {20, -38, -9, -4, 0}}},
        // A louder far end lifts the residue with the microphone.
        TalkCase{"a_louder_far_end", {kSettled, {20, -5, -25, -20, 0}}},
        // With nothing playing there is no echo to mistake a user for.
        TalkCase{"no_far_end", {kSettled, {20, -20, -6, -4, 0, false}}},
        // A room's floor, under the level a microphone is heard at.
        TalkCase{"a_quiet_room", {kSettled, {20, -55, -3, -3, 0}}},
        // Under the linear stage's reach: a user 20 dB under an echo that it
        // holds 25 dB down is left to the library.
        TalkCase{"a_rise_short_of_the_microphone", {kSettled, {20, -20, -19, -4, 0}}},
        // The library behind the linear stage took all of it for echo: echo it is.
        TalkCase{"the_library_hears_only_echo", {kSettled, {20, -20, -6, -25, 0}}},
        // A loud sound the far end had not played: every stage passes its
        // first frames, then the library behind takes it 35 dB down while
        // the linear output stays near the microphone. The hold ends on the
        // second such frame.
        TalkCase{"a_far_end_sound_the_filters_had_not_learned",
                 {kSettled, {kCaught + 1, -10, -6, -4, 1}, {kHold, -10, -8, -35, 1}}},
        // The far end's first broadband bar after a bass-only intro: the
        // converged filter passes it nearly whole, and nothing but its
        // novelty tells it from a user. A user heard before it keeps the hold.
        TalkCase{"a_rise_where_the_far_end_is_new", {kSettled, {20, -20, -6, -4, 0, true, true, true}}},
        TalkCase{"a_user_through_a_novel_far_end", {kSettled, kUser, {20, -20, -12, -4, 20, true, true, true}}},
        // A linear stage 32 dB deep tells a user 20 dB under the echo: their
        // words stand well over the residual the far end's loudest of late
        // leaves.
        TalkCase{"a_quiet_user_over_a_deep_linear_stage", {kSettledDeep, {20, -20, -21, -4, 20 - kCaught}}},
        // The tail of a louder passage as the far end falls quiet: the
        // linear output rises against the quieter microphone and over its
        // own level of late, but not over what that passage leaves.
        TalkCase{"a_louder_passages_tail", {kSettledDeep, {30, -10, -34, -20, 0}, {30, -26, -34, -20, 0}, {10, -26, -21, -4, 0}}},
        // A new echo path: the linear stage must show its depth again.
        TalkCase{"after_the_path_changed", {kSettled, {1, -20, -25, -20, 0, true, false}, {20, -20, -6, -4, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The residual to expect: the microphone's loudest of the last frames of far
// end less the linear stage's depth of late, once that depth is known; the
// microphone's loudest before.
TEST(DoubleTalkDetector, ExpectsTheResidualOfTheLoudestOfLate) {
    DoubleTalkDetector d;
    const auto feed = [&d](int frames, double mic_dbfs, double linear_db) {
        for (int i = 0; i < frames; ++i) {
            const double linear = energy(mic_dbfs + linear_db);
            d.detect({energy(mic_dbfs), linear, energy(mic_dbfs + linear_db - 20), linear, true, false, true});
        }
    };
    const auto dbfs = [](double e) { return 10.0 * std::log10(e / energy(0.0)); };
    feed(DoubleTalkDetector::kPeakFrames, -20, -32);
    EXPECT_NEAR(dbfs(d.expected_residual()), -20.0, 0.1) << "the depth not yet shown";
    feed(DoubleTalkDetector::kWindowFrames + DoubleTalkDetector::kBaselineFrames, -20, -32);
    EXPECT_NEAR(dbfs(d.expected_residual()), -52.0, 0.1);
    feed(5, -8, -32);  // a louder passage...
    feed(DoubleTalkDetector::kPeakFrames, -26, -32);  // ...gone quiet, its last frame still within the span
    EXPECT_NEAR(dbfs(d.expected_residual()), -40.0, 0.1);
    feed(1, -26, -32);
    EXPECT_NEAR(dbfs(d.expected_residual()), -58.0, 0.1) << "the passage out of the span";
}

}  // namespace
