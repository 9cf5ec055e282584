#include "processing/echo_aligner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "processing/frame_dsp.h"
#include "processing/capture_chain.h"
#include "processing/echo_delay_estimator.h"
#include "support/chain_run.h"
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
    bool noise_floor = true;
};

class EstimatorDelays : public ::testing::TestWithParam<DelayCase> {};

TEST_P(EstimatorDelays, FindsTheDirectPathWithinAMillisecondEarlyInTheFirstSentence) {
    std::vector<std::size_t> starts, ends;
    const Samples far = far_end_sentences(2, 1.0, 8.0, starts, ends);
    EchoRoom room;
    room.delay_ms = GetParam().delay_ms;
    room.tail = GetParam().tail;
    room.noise_floor = GetParam().noise_floor;
    const Measured m = measure(far, room_microphone(far, room));
    ASSERT_TRUE(m.first.has_value());
    EXPECT_NEAR(*m.first, room.delay_ms * 16, 16);
    EXPECT_TRUE(m.all_near);
    // Within the echo's first 400 ms.
    EXPECT_LT(m.first_frame, starts[0] / 160 + static_cast<std::size_t>(room.delay_ms / 10) + 40);
}

INSTANTIATE_TEST_SUITE_P(Rooms, EstimatorDelays,
                         ::testing::Values(DelayCase{0, false}, DelayCase{10, true}, DelayCase{75, false},
                                           DelayCase{200, true}, DelayCase{350, false}, DelayCase{480, true},
                                           DelayCase{40, false, false}, DelayCase{150, false, false}),
                         [](const auto& info) {
                             return std::to_string(info.param.delay_ms) + "ms_" + (info.param.tail ? "tail" : "pure") +
                                    (info.param.noise_floor ? "" : "_digital_silence");
                         });

// A device's digital silence, and a far end that begins with a short burst
// (a syllable, then a pause): the windows that end inside the burst cut both
// signals off at the same instant, which must not read as an echo at 0 ms.
TEST(EchoDelayEstimator, AShortBurstOverDigitalSilenceIsNotMeasuredAtItsCutOff) {
    // The sentence's first syllable is 150 ms long, then 40 ms of silence.
    const Samples phrase = read_wav(fixture_path("phrase2.wav"));
    // Every phase of the burst against the windows' schedule (a window every
    // 5 frames), in steps of 2 ms.
    for (int delay : {40, 150}) {
        for (std::size_t lead = 16000; lead < 16000 + 5 * 160; lead += 32) {
            SCOPED_TRACE(std::to_string(delay) + " ms, far end from sample " + std::to_string(lead));
            Samples far(lead, 0);
            far.insert(far.end(), phrase.begin(), phrase.end());
            far.resize(far.size() + 16000, 0);
            EchoRoom room;
            room.delay_ms = delay;
            room.noise_floor = false;
            const Measured m = measure(far, room_microphone(far, room));
            ASSERT_TRUE(m.first.has_value());
            EXPECT_NEAR(*m.first, delay * 16, 16);
            EXPECT_TRUE(m.all_near);
        }
    }
}

// The output moves while the far end talks and the estimator forgets both
// signals: they then begin together out of nothing, and for a while only
// short lags have both in the windows. Chance at a short lag must not read
// as the new path (it once gave 7-22 ms for a move to 350 ms): every
// measurement after the move is the new delay.
TEST(EchoDelayEstimator, AMoveInTheMiddleOfSpeechIsMeasuredAtTheNewDelayOnly) {
    std::vector<std::size_t> starts, ends;
    const Samples far = far_end_sentences(2, 1.0, 6.0, starts, ends);
    for (const auto& [from, to] : {std::pair{75, 350}, std::pair{200, 40}}) {
        for (std::size_t at = starts[0] + 8000; at + 8000 < ends[0]; at += 4000 + 160 * 3) {
            SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to) + " ms at sample " + std::to_string(at));
            EchoRoom room;
            room.delay_ms = from;
            room.delay_after_ms = to;
            room.switch_at = at / 160 * 160;
            const Samples mic = room_microphone(far, room);
            EchoDelayEstimator e;
            int after = 0;
            for (std::size_t f = 0; f + 160 <= mic.size(); f += 160) {
                if (f == room.switch_at) e.restart(true);
                e.push(far.data() + f, mic.data() + f);
                const std::optional<int> d = e.take_measurement();
                if (!d || f < room.switch_at) continue;
                EXPECT_NEAR(*d, to * 16, 16);
                ++after;
            }
            EXPECT_GT(after, 0);
        }
    }
}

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

// Asked where the echo is, 1.5 s into the second sentence, from the frames
// since: a device whose delay changed by itself (by a buffer more or less)
// is elsewhere; an echo that stayed, with or without a user talking over it
// (as loud as the echo: the user the cancellers leave in), is there; a
// microphone that hears only the user is never elsewhere (the answer mutes
// the output).
struct CheckCase {
    const char* name;
    int to_ms;  // the delay from the check on (120: it stayed)
    bool user;
    double echo_gain = 1.0;
    EchoDelayEstimator::Check answer;
    friend void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }
};

class EstimatorCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(EstimatorCheck, SaysWhetherTheEchoMoved) {
    const CheckCase& c = GetParam();
    std::vector<std::size_t> starts, ends;
    const Samples far = far_end_sentences(2, 1.0, 6.0, starts, ends);
    const std::size_t at = (starts[1] + 24000) / 160 * 160;
    EchoRoom room;
    room.delay_ms = 120;
    room.delay_after_ms = c.to_ms;
    room.switch_at = at;
    Samples mic = room_microphone(far, room);
    if (c.echo_gain != 1.0) {
        // Silent from the check on: the microphone hears only the user then.
        for (std::size_t i = at; i < mic.size(); ++i) mic[i] = static_cast<std::int16_t>(mic[i] * c.echo_gain);
    }
    if (c.user) mix_into(mic, other_voice("phrase2.wav"), at);
    EchoDelayEstimator e;
    std::optional<int> measured;
    std::optional<EchoDelayEstimator::Check> answer;
    std::size_t asked = 0;
    for (std::size_t f = 0; f + 160 <= mic.size() && !answer; f += 160) {
        e.push(far.data() + f, mic.data() + f);
        if (const auto d = e.take_measurement()) measured = d;
        if (f == at) {
            ASSERT_TRUE(measured.has_value());
            ASSERT_NEAR(*measured, 120 * 16, 16);
            e.request_check(*measured, EchoAligner::kMoveSamples);
            asked = f / 160;
        }
        if (asked > 0) answer = e.take_check();
        if (answer) {
            // Within the checked frames, a window already under way (up to
            // three frames) and the three the check's own window takes: what
            // the chain waits for at most.
            EXPECT_LE(f / 160 - asked, static_cast<std::size_t>(SpeechStartGate::kEscapeCheckFrames));
        }
    }
    ASSERT_TRUE(answer.has_value()) << "no answer";
    EXPECT_EQ(*answer, c.answer);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, EstimatorCheck,
    ::testing::Values(CheckCase{"stayed", 120, false, 1.0, EchoDelayEstimator::Check::kThere},
                      CheckCase{"stayed_with_a_user_over_it", 120, true, 1.0, EchoDelayEstimator::Check::kThere},
                      CheckCase{"five_ms_longer_a_drift", 125, false, 1.0, EchoDelayEstimator::Check::kThere},
                      CheckCase{"twenty_ms_shorter", 100, false, 1.0, EchoDelayEstimator::Check::kElsewhere},
                      CheckCase{"thirty_ms_longer", 150, false, 1.0, EchoDelayEstimator::Check::kElsewhere},
                      CheckCase{"user_alone", 120, true, 0.0, EchoDelayEstimator::Check::kUnsure}),
    [](const auto& info) { return std::string(info.param.name); });

// The daemon's processing, offline, on a far end from 2 s with a sentence
// every 8 s, the most sensitive detector; `user` (if any) is added to the
// microphone at `user_at`, and the output is announced as moved at the
// room's switch when `announced`.
struct RoomRun {
    std::vector<double> reductions;  // per sentence, from 0.5 s into it
    std::vector<ChainUtterance> utterances;
    std::optional<int> measured;
    long muted = 0;                  // frames
    std::vector<long> muted_by_frame;  // muted frames so far, per frame
    Samples out;
};

RoomRun run_room(const EchoRoom& room, int sentences, const Samples& user = {}, std::size_t user_at = 0,
                 bool announced = false) {
    std::vector<std::size_t> starts, ends;
    const Samples far = far_end_sentences(sentences, 2.0, 8.0, starts, ends);
    Samples mic = room_microphone(far, room);
    for (std::size_t i = 0; i < user.size() && user_at + i < mic.size(); ++i) {
        mic[user_at + i] = static_cast<std::int16_t>(std::clamp(mic[user_at + i] + 1.5 * user[i], -32768.0, 32767.0));
    }
    RoomRun run;
    ChainRunner r;
    for (std::size_t f = 0; f + 160 <= mic.size(); f += 160) {
        if (announced && f == room.switch_at / 160 * 160) r.output_moved();
        r.push(mic.data() + f, far.data() + f);
        run.muted_by_frame.push_back(r.echo_aligner().muted_total());
    }
    r.finish();
    run.out = r.cleaned;
    run.utterances = r.utterances;
    run.measured = r.echo_aligner().measured_samples();
    run.muted = r.echo_aligner().muted_total();
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const bool after = room.switch_at > 0 && starts[k] >= room.switch_at;
        const int delay = after ? room.delay_after_ms : room.delay_ms;
        run.reductions.push_back(
            reduction_db(mic, run.out, starts[k] + 8000, ends[k] + static_cast<std::size_t>(delay) * 16));
    }
    return run;
}

// Every sentence of far end alone, from the first, at least this far down:
// the residual then stays under the most sensitive detector's threshold.
constexpr double kEchoAloneDb = 45.0;

class FirstSentence : public ::testing::TestWithParam<DelayCase> {};

// Until the delay is measured (a few hundred ms into the first sentence's
// echo) the output is muted; from then on the canceller has the echo where
// it cancels it at once.
TEST_P(FirstSentence, IsCancelledAsASettledOneAndOpensNoUtterance) {
    EchoRoom room;
    room.delay_ms = GetParam().delay_ms;
    room.tail = GetParam().tail;
    const RoomRun run = run_room(room, 3);
    std::printf("echo %d ms: sentences %.1f %.1f %.1f dB, %zu starts, %ld frames muted\n", room.delay_ms,
                run.reductions[0], run.reductions[1], run.reductions[2], run.utterances.size(), run.muted);
    EXPECT_GE(run.reductions[0], kEchoAloneDb);
    EXPECT_GE(run.reductions[0], std::min(run.reductions[1], run.reductions[2]) - 6.0);
    EXPECT_GE(run.reductions[1], kEchoAloneDb);
    EXPECT_GE(run.reductions[2], kEchoAloneDb);
    EXPECT_TRUE(run.utterances.empty());
    ASSERT_TRUE(run.measured.has_value());
    EXPECT_NEAR(*run.measured, room.delay_ms * 16, 16);
    // Only the first sentence was muted, and not all of it.
    EXPECT_LE(run.muted, EchoAligner::kMaxMuteFrames + EchoAligner::kSettleFrames);
}

// Music with a steady beat: every beat's drum is the same, so the
// correlation has near peaks a beat either side of the true delay. A
// measured delay is left alone unless the correlation at it has faded: each
// flip would cost the canceller what it learned (it once went 150 -> 25 ->
// 150 ms on a 125 ms beat, each logged and searched again).
Samples beat_music(std::size_t seconds) {
    const std::size_t n = seconds * 16000;
    Samples out(n, 0);
    std::uint32_t seed = 5;
    auto noise = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<double>(seed >> 8) / 8388608.0 - 1.0;
    };
    // The same drum every 125 ms: a falling thump and a click.
    std::vector<double> drum(1600);
    for (std::size_t i = 0; i < drum.size(); ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        drum[i] = std::exp(-t * 40.0) * (std::sin(2 * 3.14159265 * (150.0 - 600.0 * t) * t) * 0.8 + noise() * 0.3);
    }
    const double notes[] = {220.0, 246.9, 261.6, 293.7, 329.6, 349.2, 392.0};
    double note = notes[0];
    for (std::size_t i = 0; i < n; ++i) {
        // A melody over it, a new note now and then: what sets one beat apart from the next.
        if (i % 4000 == 0) note = notes[static_cast<std::size_t>((noise() + 1.0) * 3.5) % 7];
        double v = 0.25 * std::sin(2 * 3.14159265 * note * static_cast<double>(i) / 16000.0);
        v += drum[i % 2000 < drum.size() ? i % 2000 : 0] * (i % 2000 < drum.size() ? 1.0 : 0.0);
        out[i] = static_cast<std::int16_t>(std::clamp(v * 9000.0, -32768.0, 32767.0));
    }
    return out;
}

TEST(EchoDelayEstimator, ASteadyBeatDoesNotMoveAMeasuredDelay) {
    const Samples far = beat_music(30);
    EchoRoom room;
    room.delay_ms = 150;
    room.tail = true;
    const Measured m = measure(far, room_microphone(far, room));
    ASSERT_TRUE(m.first.has_value());
    EXPECT_NEAR(*m.first, 150 * 16, 16);
    EXPECT_TRUE(m.all_near) << "a measurement a beat away from the first";
}

// Before the daemon measured the delay, the first two sentences at 200 ms and
// beyond had no reduction at all (below 0 dB) and each opened an utterance.
// The shortest path is 5 ms: an echo less than about 5 ms behind its
// reference is before the canceller's window, and no device's path is that
// short (a converter's buffers alone take more).
INSTANTIATE_TEST_SUITE_P(Delays, FirstSentence,
                         ::testing::Values(DelayCase{5, false}, DelayCase{75, false}, DelayCase{200, true},
                                           DelayCase{350, false}, DelayCase{350, true}),
                         [](const auto& info) {
                             return std::to_string(info.param.delay_ms) + "ms_" + (info.param.tail ? "tail" : "pure");
                         });

// Where a voice begins: its first frame above -40 dBFS.
std::size_t voice_onset(const Samples& v) {
    for (std::size_t f = 0; f + 160 <= v.size(); f += 160) {
        double e = 0;
        for (std::size_t i = f; i < f + 160; ++i) e += static_cast<double>(v[i]) * v[i];
        if (e > 160.0 * 328.0 * 328.0) return f;
    }
    return v.size();
}

// What the mute costs a user who talks while the far end plays.
// - 1 s into the first sentence after start, at the longest delay: heard,
//   from the pre-roll on, with nothing of the voice muted.
TEST(EchoMute, AUserOneSecondIntoTheFirstSentenceIsHeardFromThePreRoll) {
    EchoRoom room;
    room.delay_ms = 350;
    room.tail = true;
    const Samples user = other_voice("phrase1.wav");
    const std::size_t at = 3 * 16000 - voice_onset(user);  // the far end begins at 2 s
    const std::size_t onset = 3 * 16000;
    const RoomRun run = run_room(room, 2, user, at);
    ASSERT_FALSE(run.utterances.empty()) << "the user was not heard";
    const ChainUtterance& u = run.utterances.front();
    // The utterance's audio begins with 300 ms of pre-roll before its start.
    const std::size_t audio_begin = (u.start_frame + 1) * 160 - 4800;
    EXPECT_LE(audio_begin, onset + 160 * 10) << "started " << (static_cast<double>(u.start_frame) * 10.0) << " ms in";
    EXPECT_EQ(run.muted_by_frame[onset / 160], run.muted) << "the voice was muted";
}

// - Headphones: the microphone never hears the far end, the user talks over
//   all of it. The search never ends; the mute gives up after a second.
// - Over a settled canceller: nothing is muted.
TEST(EchoMute, NeverOutlastsASecondAndNeverTouchesASettledCanceller) {
    EchoRoom headphones;
    headphones.gain = 0.0;
    Samples talk = other_voice("phrase1.wav");
    const Samples more = other_voice("phrase3.wav");
    talk.insert(talk.end(), more.begin(), more.end());
    const RoomRun alone = run_room(headphones, 2, talk, 2 * 16000);
    // A second of far end sounding, and the pauses between its words.
    std::vector<std::size_t> starts, ends;
    const Samples far = far_end_sentences(2, 2.0, 8.0, starts, ends);
    long muted_sounding = 0;
    for (std::size_t f = 0; f < alone.muted_by_frame.size(); ++f) {
        const bool muted = alone.muted_by_frame[f] > (f == 0 ? 0 : alone.muted_by_frame[f - 1]);
        muted_sounding += muted && frame_energy(far.data() + f * 160) > kFarEndSoundingEnergy;
    }
    EXPECT_LE(muted_sounding, EchoAligner::kMaxMuteFrames);
    EXPECT_LE(alone.muted, EchoAligner::kMaxMuteFrames + EchoAligner::kEchoSpanFrames);
    EXPECT_FALSE(alone.measured.has_value());
    EXPECT_FALSE(alone.utterances.empty());

    EchoRoom room;
    room.delay_ms = 200;
    room.tail = true;
    const std::size_t second = static_cast<std::size_t>(10.3 * 16000);  // 0.3 s into the second sentence
    const RoomRun over = run_room(room, 3, talk, second - voice_onset(talk));
    EXPECT_EQ(over.muted_by_frame[second / 160 - 1], over.muted) << "a settled canceller muted the user";
    bool heard = false;
    for (const ChainUtterance& u : over.utterances) heard = heard || (u.start_frame >= second / 160 && u.start_frame < second / 160 + 50);
    EXPECT_TRUE(heard) << "the user over the second sentence was not heard within half a second";
}

// Assistants chime before they answer. The mute after a short chime is
// for an echo that may still be on its way; those frames are not the
// search's to spend, so the sentence after still has its mute until the
// delay is measured, and is cancelled from its first words.
TEST(EchoMute, AChimeBeforeTheFirstSentenceLeavesTheSentenceItsMute) {
    EchoRoom room;
    room.delay_ms = 200;
    room.tail = true;
    std::vector<std::size_t> starts, ends;
    Samples far = far_end_sentences(2, 2.0, 8.0, starts, ends);
    // 150 ms of a two-tone chime at 1 s, fading out.
    for (std::size_t i = 0; i < 2400; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        far[16000 + i] = static_cast<std::int16_t>(
            6000.0 * std::exp(-t * 12.0) * (std::sin(2 * 3.14159265 * 880.0 * t) + std::sin(2 * 3.14159265 * 1320.0 * t)));
    }
    const Samples mic = room_microphone(far, room);
    ChainRunner r;
    for (std::size_t f = 0; f + 160 <= mic.size(); f += 160) r.push(mic.data() + f, far.data() + f);
    r.finish();
    const Samples& out = r.cleaned;
    const std::vector<ChainUtterance>& utterances = r.utterances;
    const double first_half_second = reduction_db(mic, out, starts[0], starts[0] + 8000 + 200 * 16);
    const double whole = reduction_db(mic, out, starts[0], ends[0] + 200 * 16);
    std::printf("after a chime: the sentence's first 0.5 s %.1f dB, all of it %.1f dB\n", first_half_second, whole);
    EXPECT_GE(first_half_second, kEchoAloneDb);
    EXPECT_GE(whole, kEchoAloneDb);
    EXPECT_TRUE(utterances.empty());
}

// The output moved to a device with another delay.
// Announced (the monitor relinked, as the server tells the daemon): measured
// again with the output muted meanwhile, the sentence after as a settled one;
// a move in the middle of a sentence leaves the rest of it cancelled too
// (both signals then begin out of nothing, which once read as a 22 ms echo).
// Unannounced (no sign from the streams): the sentence after leaks until the
// echo is found moved (then muted and measured again), the ones after are
// settled.
struct MoveCase {
    const char* name;
    bool announced;
    double at_s;  // the first sentence plays from 2 s to about 7.9 s
    int from_ms, to_ms;
};

class EchoPathMove : public ::testing::TestWithParam<MoveCase> {};

TEST_P(EchoPathMove, IsMeasuredAgain) {
    const MoveCase& c = GetParam();
    EchoRoom room;
    room.delay_ms = c.from_ms;
    room.delay_after_ms = c.to_ms;
    room.switch_at = static_cast<std::size_t>(c.at_s * 16000);
    const RoomRun run = run_room(room, 4, {}, 0, c.announced);
    std::printf("%d -> %d ms: sentences %.1f %.1f %.1f %.1f dB, %zu starts\n", c.from_ms, c.to_ms, run.reductions[0],
                run.reductions[1], run.reductions[2], run.reductions[3], run.utterances.size());
    ASSERT_TRUE(run.measured.has_value());
    EXPECT_NEAR(*run.measured, c.to_ms * 16, 16);
    EXPECT_GE(run.reductions[0], kEchoAloneDb);
    // Announced or not, the echo opens nothing: unannounced, the cancellers
    // leave it in as the next sentence begins, and the aligner, asked where
    // it is, finds it moved before a start could come.
    EXPECT_TRUE(run.utterances.empty()) << "the moved echo opened an utterance";
    if (c.announced) {
        EXPECT_GE(run.reductions[1], kEchoAloneDb);
    }
    EXPECT_GE(run.reductions[2], kEchoAloneDb);
    EXPECT_GE(run.reductions[3], kEchoAloneDb);
}

INSTANTIATE_TEST_SUITE_P(Output, EchoPathMove,
                         ::testing::Values(MoveCase{"announced", true, 9.0, 40, 200},
                                           MoveCase{"unannounced", false, 9.0, 40, 200},
                                           MoveCase{"unannounced_20ms_shorter", false, 9.0, 120, 100},
                                           MoveCase{"unannounced_12ms_shorter", false, 9.0, 40, 28},
                                           MoveCase{"unannounced_30ms_longer", false, 9.0, 120, 150},
                                           MoveCase{"announced_4s_into_a_sentence", true, 6.0, 75, 350},
                                           MoveCase{"announced_4_5s_into_a_sentence", true, 6.5, 75, 350},
                                           MoveCase{"announced_5s_into_a_sentence", true, 7.0, 75, 350},
                                           MoveCase{"announced_5s_into_a_sentence_shorter", true, 7.0, 200, 40}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
