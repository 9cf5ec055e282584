/*
 * Checks the command handler and level computation directly, then runs the processing loop on its
 * own thread and judges it by the messages a client receives. Samples go into the microphone ring,
 * the loop takes them 160 at a time, and each frame answers with an AMPLITUDE message, followed by
 * audio and speech events while capture is active. That one-per-frame AMPLITUDE is the clock of
 * these tests: they count it to know how far the loop has come and to assign the other messages to
 * frames. Two threads share the rig with the test body, and the `running` flag ends both.
 */
#include "pipeline/processing_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "support/loop_rig.h"

namespace {

using namespace std::chrono_literals;

// Cast once to bytes, so they compare directly with a received message's type and with vectors of
// types.
constexpr auto AUDIO = static_cast<std::uint8_t>(MessageType::AUDIO);
constexpr auto VAD_START = static_cast<std::uint8_t>(MessageType::VAD_START);
constexpr auto VAD_END = static_cast<std::uint8_t>(MessageType::VAD_END);
constexpr auto AMPLITUDE = static_cast<std::uint8_t>(MessageType::AMPLITUDE);

TEST(ComputeLevel, Table) {
    struct Case {
        int sample;
        float level;
    };
    // Full scale is 32768: 16384 / 32768 = 0.5 and 32767 / 32768 = 0.999969482421875, all exact in
    // a float, hence EXPECT_EQ. The magnitude of -32768 does not fit in 16 bits, so that case
    // fails if it is taken in the sample's own type.
    for (const Case c : {Case{0, 0.0f}, Case{16384, 0.5f}, Case{32767, 0.999969482421875f}, Case{-32768, 1.0f}}) {
        const Samples frame(160, static_cast<std::int16_t>(c.sample));
        EXPECT_EQ(compute_level(frame.data()), c.level) << c.sample;
    }
}

struct HandlerCase {
    const char* name;
    std::uint8_t type;
    std::vector<std::uint8_t> payload;
    // The request expected to be recorded; 0 means none, as the test starts from 0.
    std::uint8_t pending;
    const char* out;
    const char* err;
    friend void PrintTo(const HandlerCase& c, std::ostream* os) { *os << c.name; }
};

class CommandHandler : public ::testing::TestWithParam<HandlerCase> {};

TEST_P(CommandHandler, RecordsTheRequestAndLogs) {
    const HandlerCase& c = GetParam();
    std::atomic<std::uint8_t> pending{0};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // An empty payload goes in as null with length 0, so the handler has to look at the length
    // before it reads a mode byte.
    handle_command(pending, c.type, c.payload.empty() ? nullptr : c.payload.data(),
                   static_cast<std::uint32_t>(c.payload.size()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(pending.load(), c.pending);
}

// Only start and stop leave a request behind; a mode change is just logged. The mode is the first
// payload byte read as unsigned, so {255, 9} gives 255 and the 9 is ignored.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandHandler,
    ::testing::Values(HandlerCase{"start", 0x80, {}, 0x80, "[main] Capture started\n", ""},
                      HandlerCase{"start_with_payload", 0x80, {1, 2}, 0x80, "[main] Capture started\n", ""},
                      HandlerCase{"stop", 0x81, {}, 0x81, "[main] Capture stopped\n", ""},
                      HandlerCase{"mode_2", 0x82, {2}, 0, "[main] VAD mode set to 2 (requires restart)\n", ""},
                      HandlerCase{"mode_255_not_negative", 0x82, {255, 9}, 0,
                                  "[main] VAD mode set to 255 (requires restart)\n", ""},
                      HandlerCase{"mode_empty_silent", 0x82, {}, 0, "", ""},
                      HandlerCase{"unknown_07", 0x07, {}, 0, "", "[main] Unknown command: 0x07\n"},
                      HandlerCase{"unknown_lower_hex", 0xAB, {}, 0, "", "[main] Unknown command: 0xab\n"},
                      HandlerCase{"server_type_sent_back", 0x01, {}, 0, "", "[main] Unknown command: 0x01\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The processing thread around the rig, and a feeder that writes like a
// stream.
class Loop : public LoopRig {
protected:
    // The loop is stopped first because clearing `running` also releases a feeder waiting on a
    // full ring. Both threads use the rig, so they are joined before its own teardown, and
    // destroying a std::thread that is still joinable would terminate the program.
    void TearDown() override {
        stop_loop();
        if (feeder.joinable()) feeder.join();
        LoopRig::TearDown();
    }

    // With `prime`, returns once the loop has handled one frame: its
    // command handler is installed by then.
    void start_loop(bool prime = true) {
        loop = std::thread([this] { run_processing_loop(apm, vad, *server, *raw, *ref, running); });
        if (!prime) return;
        // The priming frame's AMPLITUDE is consumed here, so later counts start from zero. A
        // failed ASSERT only leaves this helper, which is why callers that prime wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        const Samples frame(160, 0);
        ASSERT_TRUE(raw->push(frame.data(), frame.size()));
        auto m = client->receive();
        ASSERT_TRUE(m.has_value());
        ASSERT_EQ(m->type, AMPLITUDE);
    }
    // May be called again after the loop has ended: a test can stop it early and TearDown repeats
    // the call.
    void stop_loop() {
        running.store(false);
        if (loop.joinable()) loop.join();
    }

    // Writes the samples into the microphone ring as a stream would, in
    // 20 ms buffers, waiting while the ring is full.
    void feed_async(Samples samples) {
        // Waits for the previous feeder: assigning over a joinable thread would terminate the
        // program, and the ring keeps a single writer with the samples in call order.
        if (feeder.joinable()) feeder.join();
        feeder = std::thread([this, s = std::move(samples)] {
            // Gives up once the loop is stopped: nobody drains the ring then.
            for (std::size_t at = 0; at < s.size() && running.load();) {
                // The last buffer may be short: 500 samples go in as 320 and then 180.
                const std::size_t n = std::min<std::size_t>(320, s.size() - at);
                if (raw->push(s.data() + at, n)) {
                    // Moves on only after a successful push, so a refused buffer is offered again
                    // whole.
                    at += n;
                } else {
                    std::this_thread::sleep_for(1ms);
                }
            }
        });
    }
    // Once this returns the samples are in the ring, or given up after a stop; the loop may still
    // have frames to process.
    void wait_fed() {
        if (feeder.joinable()) feeder.join();
    }

    // Messages until `count` AMPLITUDE messages have arrived, or a timeout.
    std::vector<ReceivedMessage> collect_frames(std::size_t count, std::chrono::milliseconds timeout = 10s) {
        // A timeout is not reported as a failure: the result is just shorter, so callers check the
        // counts. The deadline is looked at between receives, and the final drain also keeps any
        // further AMPLITUDE messages, so more than `count` can come back.
        std::vector<ReceivedMessage> out;
        std::size_t amps = 0;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (amps < count && std::chrono::steady_clock::now() < deadline) {
            auto m = client->receive(1s);
            if (!m) continue;
            if (m->type == AMPLITUDE) ++amps;
            out.push_back(std::move(*m));
        }
        // The last frame's own messages follow its AMPLITUDE.
        while (auto m = client->receive(150ms)) out.push_back(std::move(*m));
        return out;
    }

    // Read by the loop and by the feeder; clearing it ends both.
    std::atomic<bool> running{true};
    std::thread loop;
    std::thread feeder;
};

std::vector<std::uint8_t> types(const std::vector<ReceivedMessage>& ms) {
    std::vector<std::uint8_t> t;
    for (const auto& m : ms) t.push_back(m.type);
    return t;
}

TEST_F(Loop, WithoutAStartOnlyOneAmplitudePerFrame) {
    ASSERT_NO_FATAL_FAILURE(start_loop());
    feed_async(Samples(160 * 50, 1000));
    const auto ms = collect_frames(50);
    wait_fed();
    EXPECT_EQ(types(ms), std::vector<std::uint8_t>(50, AMPLITUDE));
    EXPECT_FALSE(client->receive(200ms).has_value()) << "nothing beyond one message per frame";
}

TEST_F(Loop, BacklogIsWorkedOffWithNoFrameSkipped) {
    // 2 s already waiting before the thread starts.
    const Samples backlog(32000, 500);
    // 32000 samples are exactly 200 frames, so the ring must end up empty. The loop starts
    // unprimed, because priming would add a frame and take the first AMPLITUDE out of the count.
    ASSERT_TRUE(raw->push(backlog.data(), backlog.size()));
    start_loop(false);
    const auto ms = collect_frames(200);
    EXPECT_EQ(ms.size(), 200u);
    EXPECT_FALSE(client->receive(200ms).has_value());
    EXPECT_EQ(raw->available(), 0u);
}

// What the client saw, frame by frame: each frame opens with its AMPLITUDE.
struct FrameMessages {
    // Points into the vector given to by_frame, which must outlive the result and stay unmodified.
    std::vector<const ReceivedMessage*> after_level;
};

std::vector<FrameMessages> by_frame(const std::vector<ReceivedMessage>& ms) {
    std::vector<FrameMessages> frames;
    for (const auto& m : ms) {
        if (m.type == AMPLITUDE) {
            frames.emplace_back();
        } else if (!frames.empty()) {
            // Messages that come before the first AMPLITUDE belong to no frame and are left out.
            frames.back().after_level.push_back(&m);
        }
    }
    return frames;
}

// A frame is 160 samples of two bytes. The whole utterance is sent with the same AUDIO type, so
// only the length tells them apart.
bool is_frame_audio(const ReceivedMessage* m) { return m->type == AUDIO && m->length == 320; }

TEST_F(Loop, StartThenAnUtteranceThenOnlyLevels) {
    ASSERT_NO_FATAL_FAILURE(start_loop());
    ASSERT_NO_FATAL_FAILURE(arm_capture());
    const Samples clip = speech_clip();
    feed_async(clip);
    const auto ms = collect_frames(clip.size() / 160);
    wait_fed();
    const auto frames = by_frame(ms);
    ASSERT_EQ(frames.size(), clip.size() / 160);

    // Zero stands for "not found", so an event in frame 0 would count as missing.
    std::size_t start = 0, end = 0;
    for (std::size_t f = 0; f < frames.size(); ++f) {
        const auto& a = frames[f].after_level;
        if (!a.empty() && a[0]->type == VAD_START) start = f;
        if (!a.empty() && a[0]->type == VAD_END) end = f;
    }
    ASSERT_GT(start, 0u) << "no VAD_START";
    ASSERT_GT(end, start) << "no VAD_END";
    for (std::size_t f = 0; f < frames.size(); ++f) {
        SCOPED_TRACE(f);
        const auto& a = frames[f].after_level;
        // Each streamed frame carries one AUDIO message. The start frame puts VAD_START before it;
        // the end frame puts VAD_END and then the whole utterance before it.
        if (f < start || (f > start && f < end)) {
            ASSERT_EQ(a.size(), 1u);
            EXPECT_TRUE(is_frame_audio(a[0]));
        } else if (f == start) {
            ASSERT_EQ(a.size(), 2u);
            EXPECT_TRUE(is_frame_audio(a[1]));
        } else if (f == end) {
            ASSERT_EQ(a.size(), 3u);
            EXPECT_EQ(a[1]->type, AUDIO);
            EXPECT_TRUE(is_frame_audio(a[2]));
        } else {
            EXPECT_TRUE(a.empty()) << "capture switches itself off after an utterance";
        }
    }
    // The utterance: the 4800-sample pre-roll, the 30 frames streamed
    // before the start frame, then every frame from the start frame to the
    // end frame, each once and exactly as streamed.
    const std::size_t k = end - start + 1;
    const ReceivedMessage& utt = *frames[end].after_level[1];
    // Two bytes per sample: with k = 100 that is 2 * (4800 + 16000) = 41600 bytes.
    ASSERT_EQ(utt.length, 2u * (4800u + 160u * k));
    // The pre-roll is 4800 / 160 = 30 frames. A start before frame 30 would make the unsigned
    // `start - 30` below wrap around.
    ASSERT_GE(start, 30u);
    for (std::size_t j = 0; j < 30 + k; ++j) {
        // The frame's own audio is the last of its messages in all three layouts, so back() finds
        // it at the start and end frames too.
        const auto& frame = frames[start - 30 + j].after_level.back()->payload;
        ASSERT_TRUE(std::equal(frame.begin(), frame.end(), utt.payload.begin() + 320 * j)) << j;
    }
    std::printf("utterance of %zu frames after the pre-roll, VAD_START at frame %zu, VAD_END at %zu\n", k, start, end);
}

TEST_F(Loop, StopDuringSpeechDropsTheUtterance) {
    ASSERT_NO_FATAL_FAILURE(start_loop());
    ASSERT_NO_FATAL_FAILURE(arm_capture());
    const Samples clip = speech_clip();
    feed_async(clip);
    std::vector<ReceivedMessage> ms;
    bool stopped = false;
    std::size_t amps = 0;
    while (amps < clip.size() / 160) {
        auto m = client->receive(3s);
        ASSERT_TRUE(m.has_value());
        amps += m->type == AMPLITUDE;
        // The stop is sent once, at the first VAD_START; frames handled before the loop applies it
        // still stream audio.
        if (m->type == VAD_START && !stopped) {
            ASSERT_TRUE(client->send_command(CMD_STOP_CAPTURE));
            stopped = true;
        }
        ms.push_back(std::move(*m));
    }
    wait_fed();
    ASSERT_TRUE(stopped);
    const auto t = types(ms);
    EXPECT_EQ(std::count(t.begin(), t.end(), VAD_END), 0);
    // After the last AUDIO frame, levels only.
    const auto last_audio = std::find(t.rbegin(), t.rend(), AUDIO);
    ASSERT_NE(last_audio, t.rend());
    // Walks back from the newest message to the last AUDIO.
    for (auto it = t.rbegin(); it != last_audio; ++it) EXPECT_EQ(*it, AMPLITUDE);
    for (const auto& m : ms) {
        if (m.type == AUDIO) {
            EXPECT_EQ(m.length, 320u) << "no utterance was sent";
        }
    }
}

TEST_F(Loop, LatestOfTwoRequestsInOneFrameWins) {
    struct Case {
        std::uint8_t first, second;
        bool active;
    };
    for (const Case c : {Case{CMD_START_CAPTURE, CMD_STOP_CAPTURE, false},
                         Case{CMD_STOP_CAPTURE, CMD_START_CAPTURE, true}}) {
        SCOPED_TRACE(c.active);
        std::atomic<std::uint8_t> pending{0};
        testing::internal::CaptureStdout();
        handle_command(pending, c.first, nullptr, 0);
        handle_command(pending, c.second, nullptr, 0);
        // The log text is captured only to keep it out of the test's output.
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(pending.load(), c.second);
    }
    // And through the socket, before any frame is processed: with no frame
    // in flight, none can apply the first request before the second comes.
    start_loop(false);
    // Both commands go in one write, each a type byte and four zero bytes for an empty payload.
    ASSERT_TRUE(client->send_bytes({0x80, 0, 0, 0, 0, 0x81, 0, 0, 0, 0}));
    ASSERT_TRUE(wait_for_commands(*server, 2));
    feed_async(Samples(160 * 20, 0));
    auto t = types(collect_frames(20));
    EXPECT_EQ(std::count(t.begin(), t.end(), AUDIO), 0);
    ASSERT_TRUE(client->send_bytes({0x81, 0, 0, 0, 0, 0x80, 0, 0, 0, 0}));
    // The count includes the first pair, hence 4. The 20 earlier frames have been collected by
    // now, so the ring is empty again while these requests arrive.
    ASSERT_TRUE(wait_for_commands(*server, 4));
    feed_async(Samples(160 * 20, 0));
    t = types(collect_frames(20));
    EXPECT_EQ(std::count(t.begin(), t.end(), AUDIO), 20);
}

TEST_F(Loop, DisconnectKeepsCaptureActiveAndALaterClientGetsTheStream) {
    ASSERT_NO_FATAL_FAILURE(start_loop());
    ASSERT_NO_FATAL_FAILURE(arm_capture());
    feed_async(Samples(160 * 10, 0));
    collect_frames(10);
    wait_fed();
    client->close();
    std::this_thread::sleep_for(100ms);
    feed_async(Samples(160 * 10, 0));  // messages dropped meanwhile
    wait_fed();
    // wait_fed only shows that the samples are in the ring. The pause lets the loop work them off
    // while nobody is connected; otherwise their audio could reach the new client and push the
    // count past 10.
    std::this_thread::sleep_for(100ms);
    ASSERT_NO_FATAL_FAILURE(connect_client());
    feed_async(Samples(160 * 10, 0));
    const auto t = types(collect_frames(10));
    // Capture was not armed again after the reconnect, so this audio can only come from the
    // earlier request.
    EXPECT_EQ(std::count(t.begin(), t.end(), AUDIO), 10) << "capture is still active";
}

TEST_F(Loop, ShutdownMidUtteranceSendsNoEndAndRemovesTheHandler) {
    ASSERT_NO_FATAL_FAILURE(start_loop());
    ASSERT_NO_FATAL_FAILURE(arm_capture());
    const Samples clip = speech_clip();
    feed_async(clip);
    bool started = false;
    // Bounded, so a missing VAD_START ends in a failed assertion.
    for (int i = 0; i < 2000 && !started; ++i) {
        auto m = client->receive(3s);
        ASSERT_TRUE(m.has_value());
        started = m->type == VAD_START;
    }
    ASSERT_TRUE(started);
    // Stopping before wait_fed matters: the feeder may be waiting on a ring that nobody drains any
    // more, and gives up only when `running` is false.
    stop_loop();
    wait_fed();
    // The loop has been joined, so what arrives now was sent before it ended.
    std::vector<std::uint8_t> t;
    while (auto m = client->receive(200ms)) t.push_back(m->type);
    EXPECT_EQ(std::count(t.begin(), t.end(), VAD_END), 0);
    // The handler is gone: a command is now dropped without a line.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(client->send_command(CMD_STOP_CAPTURE));
    // A dropped command gives no sign to wait for, so the server gets a fixed time to read it.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
