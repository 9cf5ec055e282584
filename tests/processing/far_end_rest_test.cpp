#include "processing/far_end_rest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "processing/stage_frames.h"

// When the echo stages rest, from a sequence of reference frames.

namespace {

// A run of frames of one kind.
enum class Ref { kNone, kZeros, kOneSample, kSound };
struct Run {
    Ref ref;
    int frames;
};
struct Case {
    std::string name;
    std::vector<Run> runs;
    bool reset_before_last = false;  // a new echo path before the last run
    bool resting;                     // after the last frame
};

class Rests : public ::testing::TestWithParam<Case> {};

TEST_P(Rests, AfterItsSpan) {
    const Case& c = GetParam();
    FarEndRest rest;
    CaptureFrame f;
    Frame zeros{};
    Frame one{};
    one[80] = 1;
    const Frame sound = tone_frame(-30);
    for (std::size_t r = 0; r < c.runs.size(); ++r) {
        if (c.reset_before_last && r + 1 == c.runs.size()) rest.reset();
        for (int i = 0; i < c.runs[r].frames; ++i) {
            switch (c.runs[r].ref) {
                case Ref::kNone: f.reference = nullptr; break;
                case Ref::kZeros: f.reference = zeros.data(); break;
                case Ref::kOneSample: f.reference = one.data(); break;
                case Ref::kSound: f.reference = sound.data(); break;
            }
            rest.process(f);
        }
    }
    EXPECT_EQ(f.far_resting, c.resting);
}

constexpr int kAbsent = FarEndRest::kAbsentFrames;
constexpr int kSilent = FarEndRest::kSilentFrames;

INSTANTIATE_TEST_SUITE_P(
    FarEndRest, Rests,
    ::testing::Values(
        Case{"no_reference_within_the_span", {{Ref::kSound, 10}, {Ref::kNone, kAbsent}}, false, false},
        Case{"no_reference_past_the_span", {{Ref::kSound, 10}, {Ref::kNone, kAbsent + 1}}, false, true},
        Case{"never_a_reference", {{Ref::kNone, kAbsent + 1}}, false, true},
        Case{"silence_not_settled", {{Ref::kSound, 10}, {Ref::kZeros, kSilent}}, false, false},
        Case{"silence_settled", {{Ref::kSound, 10}, {Ref::kZeros, kSilent + 1}}, false, true},
        Case{"one_sample_is_not_silence", {{Ref::kZeros, kSilent + 1}, {Ref::kOneSample, 1}}, false, false},
        Case{"sound_ends_the_rest", {{Ref::kNone, kAbsent + 5}, {Ref::kSound, 1}}, false, false},
        Case{"silence_and_gaps_count_together",
             {{Ref::kZeros, kSilent / 2}, {Ref::kNone, 10}, {Ref::kZeros, kSilent / 2}}, false, true},
        Case{"silence_after_a_gap_waits_to_settle", {{Ref::kNone, kAbsent + 5}, {Ref::kZeros, 1}}, false, false},
        Case{"a_new_path_waits_again", {{Ref::kNone, kAbsent + 5}, {Ref::kNone, kAbsent}}, true, false}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
