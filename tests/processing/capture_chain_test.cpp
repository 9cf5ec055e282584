#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "support/audio_fixtures.h"
#include "support/echo_room.h"
#include "support/chain_run.h"

// The user heard over the far end, offline through the real library: the
// daemon's processing fed a room's microphone (the far end's echo plus a
// user talking over it) and the reference, frame by frame.

void PrintTo(const EchoRoom& r, std::ostream* os) { *os << r.delay_ms << " ms" << (r.tail ? " with a tail" : ""); }

namespace {

// How much of the user the output keeps: the output's projection on the
// user's own track, at the lag (the processing's delay) where they match
// best, in dB. 0 dB is the user as the microphone heard them; the gain
// control may raise it.
double retained_db(const Samples& user, const Samples& out, std::size_t begin, std::size_t end) {
    double best = -120.0;
    end = std::min(end, out.size());
    double uu = 0;
    for (std::size_t i = begin; i < end; ++i) uu += static_cast<double>(user[i]) * user[i];
    if (uu <= 0) return best;
    for (std::size_t lag = 0; lag <= 480; lag += 2) {
        double uo = 0;
        for (std::size_t i = begin; i < end && i + lag < out.size(); ++i) {
            uo += static_cast<double>(user[i]) * out[i + lag];
        }
        if (uo > 0) best = std::max(best, 20.0 * std::log10(uo / uu));
    }
    return best;
}

double rms(const Samples& s, std::size_t begin, std::size_t end) {
    double e = 0;
    end = std::min(end, s.size());
    for (std::size_t i = begin; i < end; ++i) e += static_cast<double>(s[i]) * s[i];
    return end > begin ? std::sqrt(e / static_cast<double>(end - begin)) : 0.0;
}

struct DoubleTalkCase {
    const char* name;
    int delay_ms;
    bool tail;
    double user_db;  // the user's level at the microphone against the echo's over the user's words
    // The user's level in the output against theirs in the microphone, at
    // least: the gain control's is held while the far end plays, so the
    // same user with nothing playing (printed beside) is raised by it.
    double min_kept_db;
    double min_covered;   // share of the user's words in the utterance sent (0: a level too low to ask)
    // Whether those hold for the first command too: 20 dB under the echo the
    // double-talk detector tells a user from the echo's peaks only once the
    // linear stage has had two sentences; the first is printed.
    bool first_asked = true;
    friend void PrintTo(const DoubleTalkCase& c, std::ostream* os) { *os << c.name; }
};

struct Spoken {
    std::size_t begin, end;  // the user's words in the microphone (samples)
};

struct TalkRun {
    Samples out;
    std::vector<ChainUtterance> utterances;
};

TalkRun replay_room(const Samples& mic, const Samples& far) {
    ChainRunner r;
    for (std::size_t f = 0; f + 160 <= mic.size(); f += 160) r.push(mic.data() + f, far.data() + f);
    r.finish();
    return TalkRun{r.cleaned, r.utterances};
}

// The share of the words inside an utterance the client was sent, from its
// pre-roll on, at the best of the utterances.
double covered(const std::vector<ChainUtterance>& us, const Spoken& s, int preroll_ms) {
    double best = 0;
    for (const ChainUtterance& u : us) {
        if (u.discarded) continue;
        const std::size_t from = u.start_frame * 160 > static_cast<std::size_t>(preroll_ms) * 16
                                     ? u.start_frame * 160 - static_cast<std::size_t>(preroll_ms) * 16
                                     : 0;
        const std::size_t to = (u.end_frame + 1) * 160;
        const std::size_t a = std::max(from, s.begin), b = std::min(to, s.end);
        if (b > a) best = std::max(best, static_cast<double>(b - a) / static_cast<double>(s.end - s.begin));
    }
    return best;
}

class DoubleTalk : public ::testing::TestWithParam<DoubleTalkCase> {};

// Three far-end sentences from 2 s, one every 8 s; the user speaks 1 s into
// the second and the third, when the canceller has long converged. The
// same user in the same room with nothing playing is the measure of what
// the processing keeps of a voice anyway.
TEST_P(DoubleTalk, TheUserIsKeptAndTheEchoAloneOpensNothing) {
    const DoubleTalkCase& c = GetParam();
    EchoRoom room;
    room.delay_ms = c.delay_ms;
    room.tail = c.tail;
    std::vector<std::size_t> starts, ends;
    const Samples far = far_end_sentences(3, 2.0, 8.0, starts, ends);
    const Samples echo = room_microphone(far, room);
    const Samples quiet(far.size(), 0);
    const Samples floor_only = room_microphone(quiet, room);

    Samples user(far.size(), 0);
    std::vector<Spoken> spoken;
    for (const auto& [name, sentence] : {std::pair{"user2.wav", 1}, std::pair{"user3.wav", 2}}) {
        Samples words = read_wav(fixture_path(name));
        ASSERT_FALSE(words.empty()) << name;
        const std::size_t at = starts[static_cast<std::size_t>(sentence)] + 16000;
        const Spoken s{at + first_above(words, 300), at + last_above(words, 300)};
        // Scaled against the echo over the words themselves.
        const double gain = rms(echo, s.begin, s.end) * std::pow(10.0, c.user_db / 20.0) /
                            rms(words, s.begin - at, s.end - at);
        for (std::size_t i = 0; i < words.size() && at + i < user.size(); ++i) {
            user[at + i] = static_cast<std::int16_t>(std::clamp(std::lround(words[i] * gain), -32768L, 32767L));
        }
        spoken.push_back(s);
    }
    Samples talk = echo, alone = floor_only;
    mix_into(talk, user, 0);
    mix_into(alone, user, 0);

    const TalkRun over = replay_room(talk, far);
    const TalkRun solo = replay_room(alone, quiet);
    const TalkRun echo_only = replay_room(echo, far);

    const int preroll = VadDetector::Config{}.preroll_ms;
    std::printf("%s:", c.name);
    for (std::size_t k = 0; k < spoken.size(); ++k) {
        const Spoken& s = spoken[k];
        const double kept = retained_db(user, over.out, s.begin, s.end);
        const double kept_alone = retained_db(user, solo.out, s.begin, s.end);
        const double share = covered(over.utterances, s, preroll);
        std::printf(" user kept %.1f dB (alone %.1f), %.0f%% in an utterance (alone %.0f%%);", kept, kept_alone,
                    share * 100, covered(solo.utterances, s, preroll) * 100);
        if (k == 0 && !c.first_asked) continue;
        EXPECT_GE(kept, c.min_kept_db) << "the user was taken for echo";
        EXPECT_GE(share, c.min_covered) << "the user's words were not sent whole";
    }
    double worst = 1e9;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const double r = reduction_db(echo, echo_only.out, starts[k] + 8000, ends[k] + c.delay_ms * 16u);
        std::printf(" [%.1f]", r);
        worst = std::min(worst, r);
    }
    std::printf(" echo alone: %.1f dB at worst, %zu utterances\n", worst, echo_only.utterances.size());
    EXPECT_GE(worst, 45.0);
    EXPECT_TRUE(echo_only.utterances.empty());
}

// Music that opens without its lowest notes and then brings in the kick
// drum: its first hits sound where no canceller has learned the room and
// pass them all for their first frames. They open nothing.
class NewFarEnd : public ::testing::TestWithParam<EchoRoom> {};

TEST_P(NewFarEnd, OpensNothing) {
    constexpr double kPi = 3.141592653589793;
    Samples far(16000 * 12, 0);
    std::uint32_t seed = 3;
    for (std::size_t i = 0; i < far.size(); ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        double v = 4000.0 * std::sin(2.0 * kPi * 330.0 * t);
        // From 6 s, a kick every second: 55 Hz and a broadband click, fading over 0.15 s.
        if (i >= 16000 * 6) {
            seed = seed * 1664525u + 1013904223u;
            const double since = static_cast<double>((i - 16000 * 6) % 16000) / 16000.0;
            v += std::exp(-since / 0.15) * (20000.0 * std::sin(2.0 * kPi * 55.0 * since) +
                                            3000.0 * (static_cast<double>(seed >> 8) / 8388608.0 - 1.0));
        }
        far[i] = static_cast<std::int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
    }
    const TalkRun echo_only = replay_room(room_microphone(far, GetParam()), far);
    for (const ChainUtterance& u : echo_only.utterances) {
        ADD_FAILURE() << "the echo opened an utterance at " << static_cast<double>(u.start_frame) / 100.0 << " s";
    }
}

INSTANTIATE_TEST_SUITE_P(Rooms, NewFarEnd, ::testing::Values(EchoRoom{40, false}, EchoRoom{200, true}),
                         [](const auto& info) { return "room" + std::to_string(info.param.delay_ms); });

INSTANTIATE_TEST_SUITE_P(Rooms, DoubleTalk,
                         ::testing::Values(DoubleTalkCase{"room40_user0dB", 40, false, 0.0, 0.0, 0.9},
                                           DoubleTalkCase{"room40_user10dB_below", 40, false, -10.0, 0.0, 0.9},
                                           DoubleTalkCase{"room40_user20dB_below", 40, false, -20.0, -11.0, 0.3, false},
                                           DoubleTalkCase{"room200_tail_user0dB", 200, true, 0.0, 0.0, 0.9},
                                           DoubleTalkCase{"room200_tail_user10dB_below", 200, true, -10.0, 0.0, 0.9},
                                           DoubleTalkCase{"room200_tail_user20dB_below", 200, true, -20.0, -11.0, 0.3, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
