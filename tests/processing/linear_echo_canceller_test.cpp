#include "processing/linear_echo_canceller.h"

#include <gtest/gtest.h>
#include <speex/speex_echo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <vector>

#include "processing/block_echo_filter.h"
#include "support/echo_room.h"

// The linear stage and its fast filter, from arrays: a far end of speech
// sentences in a room with a reverberant tail, the echo 12 ms behind the
// reference (where the aligner puts it), over a -60 dBFS floor.

namespace {

struct Room {
    Samples far, mic;
};

Room speech_room(int sentences = 6) {
    std::vector<std::size_t> starts, ends;
    Room r;
    r.far = far_end_sentences(sentences, 0.0, 4.0, starts, ends);
    EchoRoom room;
    room.delay_ms = 12;
    room.tail = true;
    r.mic = room_microphone(r.far, room);
    return r;
}

double energy(const std::int16_t* s, std::size_t n) {
    double e = 0;
    for (std::size_t i = 0; i < n; ++i) e += static_cast<double>(s[i]) * s[i];
    return e;
}

// The microphone's energy over the output's, in dB, over the far end's
// frames of each window of `seconds` from the start (-1: a window with
// less than half of them far end).
template <typename Filter>
std::vector<double> depth_by_window(Filter& f, const Room& r, const Samples& near, double seconds) {
    std::vector<double> depth;
    double in = 0, out = 0;
    std::size_t sounding = 0;
    const std::size_t window = static_cast<std::size_t>(seconds * 16000);
    std::int16_t mic[160], frame[160];
    for (std::size_t at = 0; at + 160 <= r.mic.size(); at += 160) {
        for (std::size_t i = 0; i < 160; ++i) {
            mic[i] = static_cast<std::int16_t>(std::clamp(r.mic[at + i] + near[at + i], -32768, 32767));
        }
        f.process(mic, r.far.data() + at, frame);
        if (energy(r.far.data() + at, 160) > 160.0 * 100.0 * 100.0) {
            in += energy(mic, 160);
            out += energy(frame, 160);
            ++sounding;
        }
        if ((at + 160) % window == 0) {
            depth.push_back(sounding * 160 * 2 >= window && out > 0 ? 10.0 * std::log10(in / out) : -1.0);
            in = out = 0;
            sounding = 0;
        }
    }
    return depth;
}

template <typename Filter>
class LearnsTheRoom : public ::testing::Test {};
using Filters = ::testing::Types<BlockEchoFilter, LinearEchoCanceller>;
TYPED_TEST_SUITE(LearnsTheRoom, Filters);

// Deep within two seconds of far end (speexdsp's filter alone: 2-7 dB for
// its first 8 s), and deeper still once settled.
TYPED_TEST(LearnsTheRoom, WithinSecondsAndStaysDeep) {
    const Room r = speech_room();
    TypeParam f;
    ASSERT_TRUE(f.ready());
    const std::vector<double> depth = depth_by_window(f, r, Samples(r.mic.size(), 0), 1.0);
    ASSERT_GE(depth.size(), 20u);
    for (double d : depth) std::printf(" %.1f", d);
    std::printf("\n");
    EXPECT_GE(depth[2], 12.0) << "the third second of far end";
    for (std::size_t s = 10; s < depth.size(); ++s) {
        if (depth[s] >= 0) {
            EXPECT_GE(depth[s], 24.0) << "second " << s;
        }
    }
}

// A user talking over the far end once the room is learned: kept whole,
// and the room with them (the echo as deep again the moment they stop).
TYPED_TEST(LearnsTheRoom, KeepsAUserAndTheRoomThroughDoubleTalk) {
    const Room r = speech_room();
    // Noise 6 dB under the echo, seconds 12 to 15.
    Samples near(r.mic.size(), 0);
    std::uint32_t seed = 5;
    for (std::size_t i = 12 * 16000; i < 15 * 16000; ++i) {
        seed = seed * 1664525u + 1013904223u;
        near[i] = static_cast<std::int16_t>((static_cast<double>(seed >> 8) / 8388608.0 - 1.0) * 1500.0);
    }
    TypeParam f;
    std::int16_t frame[160];
    double user_in = 0, user_out = 0;
    std::vector<double> after;
    std::vector<std::int16_t> out(r.mic.size());
    for (std::size_t at = 0; at + 160 <= r.mic.size(); at += 160) {
        std::int16_t mic[160];
        for (std::size_t i = 0; i < 160; ++i) mic[i] = static_cast<std::int16_t>(r.mic[at + i] + near[at + i]);
        f.process(mic, r.far.data() + at, frame);
        std::copy(frame, frame + 160, out.begin() + static_cast<std::ptrdiff_t>(at));
    }
    // Kept: the output's projection on the user's own track.
    for (std::size_t i = 13 * 16000; i < 15 * 16000; ++i) {
        user_in += static_cast<double>(near[i]) * near[i];
        user_out += static_cast<double>(near[i]) * out[i];
    }
    EXPECT_NEAR(10.0 * std::log10(user_out / user_in), 0.0, 1.0) << "the user was not kept whole";
    const Samples none(r.mic.size(), 0);
    double in = 0, left = 0;
    for (std::size_t i = 15 * 16000; i < 17 * 16000; ++i) {
        in += static_cast<double>(r.mic[i]) * r.mic[i];
        left += static_cast<double>(out[i]) * out[i];
    }
    EXPECT_GE(10.0 * std::log10(in / left), 20.0) << "the room was lost to the user";
}

}  // namespace

namespace {

// The fast filter runs only until speexdsp's has caught up, and again for
// a new echo path.
TEST(LinearEchoCanceller, TheFastFilterStopsOnceTheOtherHasCaughtUp) {
    const Room r = speech_room(15);
    LinearEchoCanceller f;
    std::int16_t frame[160];
    std::size_t stopped_at = 0;
    for (std::size_t at = 0; at + 160 <= r.mic.size(); at += 160) {
        f.process(r.mic.data() + at, r.far.data() + at, frame);
        if (stopped_at == 0 && !f.fast_filter_running()) stopped_at = at;
    }
    ASSERT_NE(stopped_at, 0u) << "the fast filter never stopped";
    // Not before speexdsp's could have learned the room.
    EXPECT_GT(stopped_at, 8u * 16000u);
    f.reset();
    EXPECT_TRUE(f.fast_filter_running());
}

// The fast filter's last frame fades into speexdsp's, as every change of
// filter does: cut over at once, the output jumped between two residuals.
TEST(LinearEchoCanceller, StoppingTheFastFilterFadesIntoTheOther) {
    const Room r = speech_room(15);
    LinearEchoCanceller f;
    // speexdsp's filter alone, set up as the stage sets up its own: the same
    // input gives the same output.
    SpeexEchoState* slow = speex_echo_state_init(160, LinearEchoCanceller::kFilterMs * 16);
    ASSERT_NE(slow, nullptr);
    int rate = 16000;
    speex_echo_ctl(slow, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    std::int16_t frame[160], alone[160];
    bool stopped = false, fast_before = false;
    double stop_frame_apart = 0, after_apart = 0;
    for (std::size_t at = 0; at + 160 <= r.mic.size(); at += 160) {
        speex_echo_cancellation(slow, r.mic.data() + at, r.far.data() + at, alone);
        const bool was_running = f.fast_filter_running();
        f.process(r.mic.data() + at, r.far.data() + at, frame);
        double apart = 0;
        for (int i = 0; i < 160; ++i) apart += std::abs(frame[i] - alone[i]);
        if (was_running && !f.fast_filter_running()) {
            stop_frame_apart = apart;
            stopped = true;
        } else if (!stopped) {
            fast_before = apart > 0;  // the frame came from the fast filter
        } else {
            after_apart += apart;
        }
    }
    speex_echo_state_destroy(slow);
    ASSERT_TRUE(stopped) << "the fast filter never stopped";
    ASSERT_TRUE(fast_before) << "the fast filter was not in use when it stopped: nothing to fade";
    EXPECT_GT(stop_frame_apart, 0.0) << "cut over to speexdsp's at once";
    EXPECT_EQ(after_apart, 0.0) << "after the stop, the frame is speexdsp's";
}

// At rest the microphone passes as it is, and the filters neither run nor
// learn. Out of a rest the frame fades over to the filters' output; with the
// far end again they learn the echo as after any start.
TEST(LinearEchoCanceller, RestsAndLearnsAfter) {
    LinearEchoCanceller f;
    std::uint32_t seed = 9;
    std::int16_t mic[160], far[160], out[160];
    auto noise = [&](std::int16_t* x, int amplitude) {
        for (int i = 0; i < 160; ++i) {
            seed = seed * 1664525u + 1013904223u;
            x[i] = static_cast<std::int16_t>((static_cast<int>(seed >> 16) - 32768) * amplitude / 32768);
        }
    };
    const std::int16_t silence[160] = {};
    // A room learned, then a rest over a silent reference with the
    // microphone still loud: what the filters learned must not shape it.
    auto echo = [&](int frames, double* reduction) {
        double in = 0, left = 0;
        for (int i = 0; i < frames; ++i) {
            noise(far, 8000);
            for (int k = 0; k < 160; ++k) mic[k] = static_cast<std::int16_t>(far[k] / 2);
            f.process(mic, far, false, out);
            if (i >= frames - 100) {
                in += frame_energy(mic);
                left += frame_energy(out);
            }
        }
        *reduction = 10.0 * std::log10(in / left);
    };
    double before = 0, after = 0;
    echo(300, &before);
    noise(mic, 3000);
    f.process(mic, silence, true, out);  // into the rest: faded
    for (int i = 0; i < 100; ++i) {
        noise(mic, 3000);
        f.process(mic, silence, true, out);
        ASSERT_TRUE(std::equal(mic, mic + 160, out)) << "frame " << i;
    }
    echo(300, &after);
    EXPECT_GT(before, 20.0) << "the echo before the rest";
    EXPECT_GT(after, 20.0) << "the echo after the rest";
}

}  // namespace
