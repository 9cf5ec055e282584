#include "processing/echo_aligner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "processing/echo_delay_estimator.h"
#include "replay.h"
#include "support/audio_fixtures.h"
#include "support/echo_room.h"

namespace {

struct Measured {
    std::optional<int> first;  // 16 kHz samples
    std::size_t first_frame = 0;
    int count = 0;
    bool all_near = true;  // every measurement near the first
};

Measured measure(const Samples& far, const Samples& mic) {
    EchoDelayEstimator e;
    Measured m;
    for (std::size_t f = 0; f + 160 <= mic.size(); f += 160) {
        e.push(far.data() + f, mic.data() + f);
        if (auto d = e.take_measurement()) {
            if (!m.first) {
                m.first = d;
                m.first_frame = f / 160;
            }
            m.all_near = m.all_near && std::abs(*d - *m.first) <= 16;
            ++m.count;
        }
    }
    return m;
}

struct DelayCase {
    int delay_ms;
    bool tail;
};

class EstimatorDelays : public ::testing::TestWithParam<DelayCase> {};

TEST_P(EstimatorDelays, FindsTheDirectPathWithinAMillisecondEarlyInTheFirstSentence) {
    std::vector<std::size_t> starts, ends;
    const Samples far = far_end_sentences(2, 1.0, 8.0, starts, ends);
    EchoRoom room;
    room.delay_ms = GetParam().delay_ms;
    room.tail = GetParam().tail;
    const Measured m = measure(far, room_microphone(far, room));
    ASSERT_TRUE(m.first.has_value());
    EXPECT_NEAR(*m.first, room.delay_ms * 16, 16);
    EXPECT_TRUE(m.all_near);
    // Within the echo's first 400 ms.
    EXPECT_LT(m.first_frame, starts[0] / 160 + static_cast<std::size_t>(room.delay_ms / 10) + 40);
}

INSTANTIATE_TEST_SUITE_P(Rooms, EstimatorDelays,
                         ::testing::Values(DelayCase{0, false}, DelayCase{10, true}, DelayCase{75, false},
                                           DelayCase{200, true}, DelayCase{350, false}, DelayCase{480, true}),
                         [](const auto& info) {
                             return std::to_string(info.param.delay_ms) + "ms_" + (info.param.tail ? "tail" : "pure");
                         });

// A user's voice that the far end never plays: the fixtures' phrases are all
// in the far end, so one played backwards (speech-like, correlated with none).
Samples other_voice(const char* name) {
    Samples v = read_wav(fixture_path(name));
    std::reverse(v.begin(), v.end());
    return v;
}

// What must never give a delay: a microphone that does not hear the far end
// (the user alone, or a room's noise), and a far end that is silent.
TEST(EchoDelayEstimator, NoMeasurementWithoutAnEcho) {
    std::vector<std::size_t> starts, ends;
    const Samples far = far_end_sentences(3, 1.0, 5.0, starts, ends);
    Samples user = white_noise(far.size(), 33.0, 9);
    mix_into(user, other_voice("phrase1.wav"), 16000);
    mix_into(user, other_voice("phrase3.wav"), 7 * 16000);
    EXPECT_EQ(measure(far, user).count, 0);
    const Samples silent(far.size(), 0);
    EchoRoom room;
    EXPECT_EQ(measure(silent, room_microphone(silent, room)).count, 0);
}

// The user louder than the echo, over the whole first sentence: the echo's
// delay, or nothing, never the user's.
TEST(EchoDelayEstimator, DoubleTalkGivesTheEchoOrNothing) {
    std::vector<std::size_t> starts, ends;
    const Samples far = far_end_sentences(2, 1.0, 6.0, starts, ends);
    EchoRoom room;
    room.delay_ms = 120;
    room.gain = 0.3;
    Samples mic = room_microphone(far, room);
    const Samples user = other_voice("phrase2.wav");
    for (std::size_t i = 0; i < user.size() && starts[0] + i < mic.size(); ++i) {
        mic[starts[0] + i] = static_cast<std::int16_t>(std::clamp(mic[starts[0] + i] + 1.5 * user[i], -32768.0, 32767.0));
    }
    const Measured m = measure(far, mic);
    if (m.first) {
        EXPECT_NEAR(*m.first, 120 * 16, 16);
    }
    EXPECT_TRUE(m.all_near);
}

// The daemon's processing, offline, on a far end from 2 s with a sentence
// every 8 s, the most sensitive detector.
struct RoomRun {
    std::vector<double> reductions;  // per sentence, from 0.5 s into it
    int starts = 0;
    std::optional<int> measured;
};

RoomRun run_room(const EchoRoom& room, int sentences) {
    std::vector<std::size_t> starts, ends;
    const Samples far = far_end_sentences(sentences, 2.0, 8.0, starts, ends);
    const Samples mic = room_microphone(far, room);
    ReplayOptions o;
    o.vad.aggressiveness = 0;
    RoomRun run;
    Samples out;
    Replayer r(o, [&](const Utterance&) { ++run.starts; },
               [&](const std::int16_t* p, const FrameTrace&) { out.insert(out.end(), p, p + 160); });
    for (std::size_t f = 0; f + 160 <= mic.size(); f += 160) r.push(mic.data() + f, far.data() + f);
    r.finish();
    run.measured = r.echo_aligner().measured_samples();
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const bool after = room.switch_at > 0 && starts[k] >= room.switch_at;
        const int delay = after ? room.delay_after_ms : room.delay_ms;
        run.reductions.push_back(reduction_db(mic, out, starts[k] + 8000, ends[k] + static_cast<std::size_t>(delay) * 16));
    }
    return run;
}

struct FirstCase {
    int delay_ms;
    double first_db;  // the first sentence's reduction at least
};

class FirstSentence : public ::testing::TestWithParam<FirstCase> {};

TEST_P(FirstSentence, IsCancelledAndOpensNoUtterance) {
    EchoRoom room;
    room.delay_ms = GetParam().delay_ms;
    const RoomRun run = run_room(room, 3);
    std::printf("echo %d ms: sentences %.1f %.1f %.1f dB, %d starts\n", room.delay_ms, run.reductions[0],
                run.reductions[1], run.reductions[2], run.starts);
    EXPECT_GE(run.reductions[0], GetParam().first_db);
    EXPECT_GE(run.reductions[1], 45.0);
    EXPECT_GE(run.reductions[2], 45.0);
    EXPECT_EQ(run.starts, 0);
    ASSERT_TRUE(run.measured.has_value());
    EXPECT_NEAR(*run.measured, room.delay_ms * 16, 16);
}

// Before the daemon measured the delay, the first two sentences at 200 ms and
// beyond had no reduction at all (below 0 dB) and each opened an utterance.
// The first sentence at 350 ms is measured only once its echo has played for
// about 200 ms, so the part before is not cancelled. The shortest path is
// 5 ms: an echo less than about 5 ms behind its reference is before the
// canceller's window, and no device's path is that short (a converter's
// buffers alone take more).
INSTANTIATE_TEST_SUITE_P(Delays, FirstSentence,
                         ::testing::Values(FirstCase{5, 45.0}, FirstCase{75, 45.0}, FirstCase{200, 35.0},
                                           FirstCase{350, 12.0}),
                         [](const auto& info) { return std::to_string(info.param.delay_ms) + "ms"; });

// The output moved to a device with another delay between two sentences,
// without a sign from the streams (no gap): the new delay is measured and the
// sentence after is cancelled as a settled one.
TEST(EchoPath, ADelayThatJumpsIsMeasuredAgain) {
    EchoRoom room;
    room.delay_ms = 40;
    room.delay_after_ms = 200;
    room.switch_at = static_cast<std::size_t>(9.0 * 16000);  // between the first two sentences
    const RoomRun run = run_room(room, 4);
    std::printf("40 -> 200 ms: sentences %.1f %.1f %.1f %.1f dB, %d starts\n", run.reductions[0], run.reductions[1],
                run.reductions[2], run.reductions[3], run.starts);
    ASSERT_TRUE(run.measured.has_value());
    EXPECT_NEAR(*run.measured, 200 * 16, 16);
    EXPECT_GE(run.reductions[0], 45.0);
    EXPECT_GE(run.reductions[2], 45.0);
    EXPECT_GE(run.reductions[3], 45.0);
}

}  // namespace
