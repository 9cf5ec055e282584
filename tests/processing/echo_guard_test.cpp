#include "processing/echo_guard.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "audio/audio_format.h"

namespace {

using Frame = std::array<std::int16_t, FRAME_SAMPLES>;

Frame tone(std::int16_t amplitude) {
    Frame f{};
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::int16_t>(i % 2 ? amplitude : -amplitude);
    return f;
}

const Frame kQuiet{};
const Frame kFar = tone(3000);      // -21 dBFS
const Frame kEcho = tone(2000);     // what the microphone hears of it
const Frame kResidue = tone(80);    // 28 dB under the echo
const Frame kFaint = tone(30);      // -61 dBFS: no far end to speak of

// Frames of (reference, canceller input, output); how many of them held.
struct Step {
    const Frame* reference;  // nullptr: no render call
    const Frame* mic;
    const Frame* out;
    int frames;
    int held;
};

struct GuardCase {
    const char* name;
    std::vector<Step> steps;
    friend void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }
};

class Guard : public ::testing::TestWithParam<GuardCase> {};

TEST_P(Guard, HoldsStartsOnlyWhileTheCancellerLearns) {
    EchoGuard guard;
    int step = 0;
    for (const Step& s : GetParam().steps) {
        int held = 0;
        for (int i = 0; i < s.frames; ++i) {
            held += guard.hold(s.reference != nullptr ? s.reference->data() : nullptr, s.mic->data(), s.out->data());
        }
        EXPECT_EQ(held, s.held) << "step " << step;
        ++step;
    }
}

constexpr int kTail = EchoGuard::kTailFrames;
constexpr int kWin = EchoGuard::kWindowFrames;

INSTANTIATE_TEST_SUITE_P(
    Table, Guard,
    ::testing::Values(
        GuardCase{"no_far_end_never_holds", {{nullptr, &kEcho, &kEcho, 500, 0}, {&kQuiet, &kEcho, &kEcho, 100, 0},
                                            {&kFaint, &kEcho, &kEcho, 100, 0}}},
        // Echo passing untouched: held while the far end sounds and for the
        // echo's tail after it, then free.
        GuardCase{"echo_passing_is_held_with_its_tail",
                  {{&kFar, &kEcho, &kEcho, 50, 50}, {nullptr, &kQuiet, &kQuiet, kTail + 20, kTail}}},
        // One window of far end taken out: learned, never held again.
        GuardCase{"learned_after_a_window_taken_out",
                  {{&kFar, &kEcho, &kEcho, 20, 20}, {&kFar, &kEcho, &kResidue, kWin, kWin - 1},
                   {&kFar, &kEcho, &kEcho, 100, 0}, {nullptr, &kQuiet, &kQuiet, 50, 0}}},
        // A window broken by a quiet moment judges nothing.
        GuardCase{"a_window_needs_far_end_throughout",
                  {{&kFar, &kEcho, &kResidue, kWin - 1, kWin - 1}, {&kQuiet, &kQuiet, &kQuiet, 1, 1},
                   {&kFar, &kEcho, &kResidue, kWin - 1, kWin - 1}, {&kFar, &kEcho, &kResidue, 1, 0}}},
        // A microphone that never hears the loudspeaker: held for the first
        // few seconds of far end only.
        GuardCase{"no_echo_path_gives_up_after_a_while",
                  {{&kFar, &kFaint, &kFaint, EchoGuard::kMaxHeldFrames + 50, EchoGuard::kMaxHeldFrames - 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Guard, ResetLearnsTheRoomAgain) {
    EchoGuard guard;
    for (int i = 0; i < kWin; ++i) (void)guard.hold(kFar.data(), kEcho.data(), kResidue.data());
    ASSERT_TRUE(guard.converged());
    EXPECT_FALSE(guard.hold(kFar.data(), kEcho.data(), kEcho.data()));
    guard.reset();
    EXPECT_TRUE(guard.hold(kFar.data(), kEcho.data(), kEcho.data())) << "a realigned reference is a new echo path";
}

}  // namespace
