#include "processing/speech_start_gate.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "processing/echo_aligner.h"
#include "processing/stage_frames.h"

// The start gate, frame by frame: the held, deferred and open frames of each
// step of a table.

namespace {

using Gate = VadDetector::StartGate;

const Frame kFar = tone_frame(-20);
const Frame kEcho = tone_frame(-26);
const Frame kResidue = tone_frame(-60);  // the echo taken 34 dB down
const Frame kQuiet{};

struct Step {
    bool far;            // the reference sounds (and may be in the signal)
    const Frame* mic;
    const Frame* cancelled;
    bool novel;          // the far end is new to the cancellers
    int frames;
    int held, deferred;  // of those frames
};

struct GateCase {
    const char* name;
    std::vector<Step> steps;
    friend void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }
};

class StartGateTable : public ::testing::TestWithParam<GateCase> {};

TEST_P(StartGateTable, HoldsAndDefersStartsAsTheEchoRequires) {
    EchoAligner aligner(false);  // never fed: no mute, no answer to a check
    SpeechStartGate gate(aligner);
    CaptureFrame f;
    int n = 0;
    for (const Step& s : GetParam().steps) {
        int held = 0, deferred = 0;
        for (int i = 0; i < s.frames; ++i) {
            f.reference = s.far ? kFar.data() : nullptr;
            f.far_in_signal = s.far;
            f.mic = s.mic->data();
            std::copy(s.cancelled->begin(), s.cancelled->end(), f.cancelled);
            f.far_novel = s.novel;
            gate.process(f);
            held += f.start_gate == Gate::kHeld;
            deferred += f.start_gate == Gate::kDeferred;
        }
        EXPECT_EQ(held, s.held) << "step " << n;
        EXPECT_EQ(deferred, s.deferred) << "step " << n;
        ++n;
    }
}

constexpr int kLearn = EchoGuard::kWindowFrames;
constexpr int kTail = EchoGuard::kTailFrames;
constexpr int kNovel = SpeechStartGate::kNovelTailFrames;
constexpr int kCheck = SpeechStartGate::kEscapeCheckFrames;

INSTANTIATE_TEST_SUITE_P(
    Table, StartGateTable,
    ::testing::Values(
        // Held while the cancellers learn, and for the echo's tail after.
        GateCase{"unlearned", {{true, &kEcho, &kEcho, false, 50, 50, 0}, {false, &kQuiet, &kQuiet, false, 40, kTail, 0}}},
        // Learned within a window: open, until the far end turns new; then
        // held while it is and for a room's tail.
        GateCase{"novel_far_end",
                 {{true, &kEcho, &kResidue, false, kLearn, kLearn - 1, 0},
                  {true, &kEcho, &kResidue, false, 20, 0, 0},
                  {true, &kEcho, &kResidue, true, 5, 5, 0},
                  {true, &kEcho, &kResidue, false, 30, kNovel - 1, 0}}},
        // Learned, then the echo left in (a user over it, or a moved echo):
        // deferred while the aligner looks, once until it has been quiet.
        GateCase{"escape",
                 {{true, &kEcho, &kResidue, false, kLearn, kLearn - 1, 0},
                  {true, &kEcho, &kEcho, false, kCheck + 20, 0, kCheck},
                  {true, &kEcho, &kResidue, false, 40, 0, 0},
                  {true, &kEcho, &kEcho, false, 5, 0, 5}}}),
    [](const ::testing::TestParamInfo<GateCase>& i) { return std::string(i.param.name); });

// A new echo path: what the guard learned is forgotten.
TEST(SpeechStartGate, ResetLearnsTheEchoAgain) {
    EchoAligner aligner(false);
    SpeechStartGate gate(aligner);
    CaptureFrame f;
    f.reference = kFar.data();
    f.mic = kEcho.data();
    std::copy(kResidue.begin(), kResidue.end(), f.cancelled);
    for (int i = 0; i < kLearn; ++i) gate.process(f);
    EXPECT_TRUE(f.echo_learned);
    gate.reset();
    gate.process(f);
    EXPECT_FALSE(f.echo_learned);
    EXPECT_EQ(f.start_gate, Gate::kHeld);
}

}  // namespace
