#include "pipeline/processing_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <thread>

#include "ipc/ipc_server.h"
#include "pipeline/clock_lock.h"
#include "processing/apm_processor.h"
#include "processing/vad_detector.h"
#include "support/audio_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_client.h"

namespace {

using namespace std::chrono_literals;

constexpr auto AUDIO = static_cast<std::uint8_t>(MessageType::AUDIO);
constexpr auto VAD_START = static_cast<std::uint8_t>(MessageType::VAD_START);
constexpr auto VAD_END = static_cast<std::uint8_t>(MessageType::VAD_END);
constexpr auto AMPLITUDE = static_cast<std::uint8_t>(MessageType::AMPLITUDE);

TEST(ComputeLevel, Table) {
    struct Case {
        int sample;
        float level;
    };
    for (const Case c : {Case{0, 0.0f}, Case{16384, 0.5f}, Case{32767, 0.999969482421875f}, Case{-32768, 1.0f}}) {
        const Samples frame(160, static_cast<std::int16_t>(c.sample));
        EXPECT_EQ(compute_level(frame.data()), c.level) << c.sample;
    }
}

struct HandlerCase {
    const char* name;
    std::uint8_t type;
    std::vector<std::uint8_t> payload;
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
    handle_command(pending, c.type, c.payload.empty() ? nullptr : c.payload.data(),
                   static_cast<std::uint32_t>(c.payload.size()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(pending.load(), c.pending);
}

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

// The real processor, detector and server around the loop, with rings of its
// own, a test client on the socket and a feeder that writes like a stream.
class Loop : public ::testing::Test {
protected:
    void SetUp() override {
        dir = tmp.path();
        path = dir + "/audio.sock";
        server = std::make_unique<IPCServer>(path);
        testing::internal::CaptureStdout();
        ASSERT_TRUE(apm.initialize());
        ASSERT_TRUE(vad.initialize());
        ASSERT_TRUE(server->start());
        testing::internal::GetCapturedStdout();
        ASSERT_NO_FATAL_FAILURE(connect_client());
    }

    void TearDown() override {
        stop_loop();
        if (feeder.joinable()) feeder.join();
        server.reset();
    }

    void connect_client() {
        client = std::make_unique<TestClient>();
        ASSERT_TRUE(client->connect(path));
        ASSERT_TRUE(wait_for_client(*server, &IPCServer::send_pipeline_ready));
        auto m = client->receive();
        ASSERT_TRUE(m.has_value());
        ASSERT_EQ(m->type, static_cast<std::uint8_t>(MessageType::PIPELINE_READY));
    }

    // With `prime`, returns once the loop has handled one frame: its
    // command handler is installed by then.
    void start_loop(bool prime = true) {
        loop = std::thread([this] { run_processing_loop(apm, vad, *server, *raw, *ref, running); });
        if (!prime) return;
        const Samples frame(160, 0);
        ASSERT_TRUE(raw->push(frame.data(), frame.size()));
        auto m = client->receive();
        ASSERT_TRUE(m.has_value());
        ASSERT_EQ(m->type, AMPLITUDE);
    }
    // Sends a start and returns once the handler has recorded it, so the
    // next frame written applies it.
    void arm_capture() {
        const std::uint64_t before = server->commands_handled();
        ASSERT_TRUE(client->send_command(CMD_START_CAPTURE));
        ASSERT_TRUE(wait_for_commands(*server, before + 1));
    }
    void stop_loop() {
        running.store(false);
        if (loop.joinable()) loop.join();
    }

    // Writes the samples into the microphone ring as a stream would, in
    // 20 ms buffers, waiting while the ring is full.
    void feed_async(Samples samples) {
        if (feeder.joinable()) feeder.join();
        feeder = std::thread([this, s = std::move(samples)] {
            // Gives up once the loop is stopped: nobody drains the ring then.
            for (std::size_t at = 0; at < s.size() && running.load();) {
                const std::size_t n = std::min<std::size_t>(320, s.size() - at);
                if (raw->push(s.data() + at, n)) {
                    at += n;
                } else {
                    std::this_thread::sleep_for(1ms);
                }
            }
        });
    }
    void wait_fed() {
        if (feeder.joinable()) feeder.join();
    }

    // Messages until `count` AMPLITUDE messages have arrived, or a timeout.
    std::vector<ReceivedMessage> collect_frames(std::size_t count, std::chrono::milliseconds timeout = 10s) {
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

    static Samples speech_clip() {
        Samples s(16000, 0);  // 1 s of silence for the pre-roll
        const Samples p = read_wav(fixture_path("phrase2.wav"));
        s.insert(s.end(), p.begin(), p.end());
        s.insert(s.end(), 32000, 0);  // 2 s: enough for the 800 ms end rule
        s.resize(s.size() / 160 * 160);
        return s;
    }

    TempDir tmp;

    std::string dir;
    std::string path;
    APMProcessor apm;
    VadDetector vad{VadDetector::Config{}};
    std::unique_ptr<IPCServer> server;
    std::unique_ptr<TestClient> client;
    std::unique_ptr<TimedRing> raw = std::make_unique<TimedRing>();
    std::unique_ptr<TimedRing> ref = std::make_unique<TimedRing>();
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
    ASSERT_TRUE(raw->push(backlog.data(), backlog.size()));
    start_loop(false);
    const auto ms = collect_frames(200);
    EXPECT_EQ(ms.size(), 200u);
    EXPECT_FALSE(client->receive(200ms).has_value());
    EXPECT_EQ(raw->available(), 0u);
}

// Pairing by graph time. Every sample carries its own time (modulo 30000)
// as its value, so a frame shows which times it holds.
struct Pair {
    SampleTime t;
    std::vector<std::int16_t> mic;
    std::vector<std::int16_t> reference;  // empty: no render call
};

class PairProbe : public FrameProbe {
public:
    void on_frame(SampleTime t, const std::int16_t* mic, const std::int16_t* reference,
                  const std::int16_t*) override {
        Pair p{t, std::vector<std::int16_t>(mic, mic + 160), {}};
        if (reference != nullptr) p.reference.assign(reference, reference + 160);
        pairs.push_back(std::move(p));
    }
    std::vector<Pair> pairs;  // read after the loop has been joined
};

std::int16_t stamp_of(SampleTime t) { return static_cast<std::int16_t>(t % 30000); }

// The samples of [from, to), each holding its time.
void push_span(TimedRing& ring, SampleTime from, SampleTime to) {
    Samples s(static_cast<std::size_t>(to - from));
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = stamp_of(from + static_cast<SampleTime>(i));
    ASSERT_TRUE(ring.push(s.data(), static_cast<std::uint32_t>(s.size()), from));
}

// A server cycle of 512 frames at 48 kHz: 170 or 171 samples here.
SampleTime cycle_start(int k) { return 1000000 + k * 512 / 3; }

struct AlignmentCase {
    const char* name;
    bool reference_first;  // the monitor's callback runs first in each cycle
    int microphone_gap;    // a cycle the microphone loses (-1: none)
    int reference_gap;     // a cycle the monitor loses (-1: none)
    int reference_from;    // the first cycle the monitor delivers
    int reference_until;   // the cycle from which it delivers nothing more
    friend void PrintTo(const AlignmentCase& c, std::ostream* os) { *os << c.name; }

    bool delivers(int k) const { return k != reference_gap && k >= reference_from && k < reference_until; }
};

class Alignment : public Loop, public ::testing::WithParamInterface<AlignmentCase> {};

TEST_P(Alignment, EachFrameGetsTheReferenceOfItsOwnTime) {
    const AlignmentCase& c = GetParam();
    constexpr int kCycles = 60;
    PairProbe probe;
    loop = std::thread([&] { run_processing_loop(apm, vad, *server, *raw, *ref, running, &probe); });
    std::size_t mic_samples = 0;
    for (int k = 0; k < kCycles; ++k) {
        if (c.reference_first && c.delivers(k)) {
            ASSERT_NO_FATAL_FAILURE(push_span(*ref, cycle_start(k), cycle_start(k + 1)));
        }
        if (k != c.microphone_gap) {
            ASSERT_NO_FATAL_FAILURE(push_span(*raw, cycle_start(k), cycle_start(k + 1)));
            mic_samples += static_cast<std::size_t>(cycle_start(k + 1) - cycle_start(k));
        }
        if (!c.reference_first) {
            std::this_thread::sleep_for(1ms);  // the loop sees the microphone first
            if (c.delivers(k)) {
                ASSERT_NO_FATAL_FAILURE(push_span(*ref, cycle_start(k), cycle_start(k + 1)));
            }
        }
    }
    collect_frames(mic_samples / 160);
    stop_loop();

    auto delivered = [&](SampleTime at) {
        for (int k = 0; k < kCycles; ++k) {
            if (at >= cycle_start(k) && at < cycle_start(k + 1)) return c.delivers(k);
        }
        return false;
    };
    ASSERT_EQ(probe.pairs.size(), mic_samples / 160);
    int rendered = 0, expected = 0, with_silence = 0;
    for (const Pair& p : probe.pairs) {
        SCOPED_TRACE(p.t);
        EXPECT_EQ(p.mic[0], stamp_of(p.t)) << "the frame's time is the time of its first sample";
        // Each microphone sample's own time (a frame may span a lost cycle).
        SampleTime times[160];
        for (std::size_t i = 0; i < 160; ++i) times[i] = p.t + (p.mic[i] - stamp_of(p.t) + 30000) % 30000;
        bool complete = true, before = false, after = false;
        for (const SampleTime at : times) complete = complete && delivered(at);
        for (SampleTime at = cycle_start(0); at < p.t; ++at) before = before || delivered(at);
        for (SampleTime at = times[159] + 1; at < cycle_start(kCycles); ++at) after = after || delivered(at);
        // Complete, or a gap in a reference that ran before and goes on after.
        const bool due = complete || (before && after);
        expected += due;
        if (p.reference.empty()) {
            if (c.reference_first) {
                EXPECT_FALSE(due) << "no render call, though the reference ran";
            }
            continue;
        }
        ++rendered;
        EXPECT_TRUE(due) << "a render call where the reference had not begun or had stopped";
        for (std::size_t i = 0; i < 160; ++i) {
            const SampleTime at = times[i];
            ASSERT_EQ(p.reference[i], delivered(at) ? stamp_of(at) : 0) << "sample " << i << ": another time";
        }
        with_silence += !complete;
    }
    std::printf("%s: %zu frames, %d with a render call (%d with silence for lost time), %d due\n", c.name,
                probe.pairs.size(), rendered, with_silence, expected);
    // A monitor whose buffer comes after the microphone's is waited for; a
    // test thread held up for long can still cost a frame its reference.
    EXPECT_GE(rendered, expected * 9 / 10);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Alignment,
    ::testing::Values(AlignmentCase{"monitor_first", true, -1, -1, 0, 1000},
                      AlignmentCase{"microphone_first", false, -1, -1, 0, 1000},
                      AlignmentCase{"microphone_loses_a_cycle", true, 20, -1, 0, 1000},
                      AlignmentCase{"monitor_loses_a_cycle", true, -1, 20, 0, 1000},
                      AlignmentCase{"monitor_starts_late", true, -1, -1, 15, 1000},
                      AlignmentCase{"monitor_stops", false, -1, -1, 0, 30}),
    [](const auto& info) { return std::string(info.param.name); });

// A reference backlog older than the microphone (a monitor that started
// delivering long before the first microphone buffer) is dropped, not
// paired by arrival with the first microphone frames.
TEST_F(Loop, ReferenceOlderThanTheMicrophoneIsNeverPaired) {
    PairProbe probe;
    ASSERT_NO_FATAL_FAILURE(push_span(*ref, cycle_start(0), cycle_start(30)));
    loop = std::thread([&] { run_processing_loop(apm, vad, *server, *raw, *ref, running, &probe); });
    ASSERT_NO_FATAL_FAILURE(push_span(*raw, cycle_start(20), cycle_start(30)));
    collect_frames(static_cast<std::size_t>(cycle_start(30) - cycle_start(20)) / 160);
    stop_loop();
    ASSERT_FALSE(probe.pairs.empty());
    for (const Pair& p : probe.pairs) {
        ASSERT_EQ(p.reference.size(), 160u);
        EXPECT_EQ(p.reference[0], p.mic[0]);
    }
    EXPECT_LT(ref->available(), 160u) << "one reference frame per microphone frame, the rest dropped";
}

// A full microphone ring is reported by the processing thread, not by the
// stream's real-time callback: the refused samples summed, a line at most
// once a second, none lost from the count.
struct RefusalCase {
    const char* name;
    bool reference;  // the monitor's ring, else the microphone's
    bool gaps;       // refused for want of an anchor slot, else a full ring
    const char* line;
    friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class Refusals : public Loop, public ::testing::WithParamInterface<RefusalCase> {
protected:
    // Refuses `count` samples of the ring in the case's way; false if it took them.
    static bool refuse(TimedRing& ring, bool gaps, std::uint32_t count, SampleTime& t) {
        const Samples s(count, 0);
        if (gaps) {
            t += 1000;  // a lost stretch before each buffer
            return !ring.push(s.data(), count, t);
        }
        return !ring.push(s.data(), count, t);
    }
};

TEST_P(Refusals, AreReportedWithTheirCauseSummedAtMostOnceASecond) {
    const RefusalCase& c = GetParam();
    TimedRing& ring = c.reference ? *ref : *raw;
    SampleTime t = 0;
    if (c.gaps) {
        const Samples one(10, 0);
        for (std::size_t i = 0; i < TimedRing::kAnchors; ++i, t += 1000) ASSERT_TRUE(ring.push(one.data(), 10, t));
    } else {
        const Samples full(32768, 0);
        ASSERT_TRUE(ring.push(full.data(), static_cast<std::uint32_t>(full.size()), 0));
        t = 32768;
    }
    EXPECT_TRUE(refuse(ring, c.gaps, 100, t));
    EXPECT_TRUE(refuse(ring, c.gaps, 50, t));
    testing::internal::CaptureStderr();
    const auto t0 = std::chrono::steady_clock::now();
    start_loop(false);
    if (!c.reference) collect_frames(1);
    std::this_thread::sleep_for(100ms);
    // Refused whatever the ring holds by then.
    EXPECT_TRUE(refuse(ring, c.gaps, c.gaps ? 40 : 40000, t));
    // The second count waits out the first line's second; the loop passes
    // every 0.5 ms, starved or not, and prints it then.
    std::this_thread::sleep_for(1200ms);
    stop_loop();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::string err = testing::internal::GetCapturedStderr();
    std::istringstream lines(err);
    std::string line;
    unsigned long long total = 0;
    int count = 0;
    while (std::getline(lines, line)) {
        unsigned long long n = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), (std::string(c.line) + ", dropping %llu samples").c_str(), &n), 1) << line;
        total += n;
        ++count;
    }
    std::printf("%d lines in %.2f s: %s", count, seconds, err.c_str());
    EXPECT_EQ(total, 150u + (c.gaps ? 40u : 40000u)) << "every refused sample counted once";
    EXPECT_GE(count, 1);
    EXPECT_LE(count, 1 + static_cast<int>(seconds));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Refusals,
    ::testing::Values(RefusalCase{"microphone_ring_full", false, false, "[capture] Ring buffer overflow"},
                      RefusalCase{"reference_ring_full", true, false, "[monitor] Ring buffer overflow"},
                      RefusalCase{"reference_gaps_unread", true, true, "[monitor] Too many gaps unread in the ring"}),
    [](const auto& info) { return std::string(info.param.name); });

// What the client saw, frame by frame: each frame opens with its AMPLITUDE.
struct FrameMessages {
    std::vector<const ReceivedMessage*> after_level;
};

std::vector<FrameMessages> by_frame(const std::vector<ReceivedMessage>& ms) {
    std::vector<FrameMessages> frames;
    for (const auto& m : ms) {
        if (m.type == AMPLITUDE) {
            frames.emplace_back();
        } else if (!frames.empty()) {
            frames.back().after_level.push_back(&m);
        }
    }
    return frames;
}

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
    // The utterance: the 4800-sample pre-roll, then every frame from the
    // start frame to the end frame exactly as streamed.
    const std::size_t k = end - start + 1;
    const ReceivedMessage& utt = *frames[end].after_level[1];
    ASSERT_EQ(utt.length, 2u * (4800u + 160u * k));
    for (std::size_t j = 0; j < k; ++j) {
        const auto& frame = frames[start + j].after_level.back()->payload;
        ASSERT_TRUE(std::equal(frame.begin(), frame.end(), utt.payload.begin() + 9600 + 320 * j)) << j;
    }
    const auto& trigger = frames[start].after_level.back()->payload;
    EXPECT_TRUE(std::equal(trigger.begin(), trigger.end(), utt.payload.begin() + 9600 - 320))
        << "the triggering frame closes the pre-roll too";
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
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(pending.load(), c.second);
    }
    // And through the socket, before any frame is processed: with no frame
    // in flight, none can apply the first request before the second comes.
    start_loop(false);
    ASSERT_TRUE(client->send_bytes({0x80, 0, 0, 0, 0, 0x81, 0, 0, 0, 0}));
    ASSERT_TRUE(wait_for_commands(*server, 2));
    feed_async(Samples(160 * 20, 0));
    auto t = types(collect_frames(20));
    EXPECT_EQ(std::count(t.begin(), t.end(), AUDIO), 0);
    ASSERT_TRUE(client->send_bytes({0x81, 0, 0, 0, 0, 0x80, 0, 0, 0, 0}));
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
    std::this_thread::sleep_for(100ms);
    ASSERT_NO_FATAL_FAILURE(connect_client());
    feed_async(Samples(160 * 10, 0));
    const auto t = types(collect_frames(10));
    EXPECT_EQ(std::count(t.begin(), t.end(), AUDIO), 10) << "capture is still active";
}

// The very first far-end words after start reach the microphone as echo
// before the canceller has heard anything: they must not open an utterance.
// A user speaking over them is still heard once the canceller has learned.
struct FirstEchoCase {
    const char* name;
    // Where the user starts speaking over the far end's first words, in
    // frames from the start (0: not at all); the far end begins at frame 200.
    std::size_t near_frame;
    // Heard from the pre-roll on: the start comes within the pre-roll of the
    // onset. Not while the output is still muted for the delay's measurement
    // (the far end's first half second or so).
    bool from_the_preroll;
    friend void PrintTo(const FirstEchoCase& c, std::ostream* os) { *os << c.name; }
};

class FirstEcho : public Loop, public ::testing::WithParamInterface<FirstEchoCase> {};

TEST_P(FirstEcho, OpensNoUtteranceButTheUserIsHeard) {
    const FirstEchoCase& c = GetParam();
    // The far end begins 2 s in, as an assistant's answer right after start
    // (the detector has learned the quiet room by then).
    Samples far(32000, 0);
    const Samples phrase = read_wav(fixture_path("phrase2.wav"));
    far.insert(far.end(), phrase.begin(), phrase.end());
    far.resize(far.size() + 3 * 16000, 0);
    far.resize(far.size() / 320 * 320);
    // The room: the loudspeaker's echo 40 ms late at unity gain over a
    // -60 dBFS floor, and the user (another voice, louder).
    const Samples near = read_wav(fixture_path("phrase1.wav"));
    const std::size_t near_at = c.near_frame * 160;
    Samples mic(far.size());
    std::uint32_t seed = 1;
    for (std::size_t i = 0; i < mic.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        double v = static_cast<double>(static_cast<int>(seed >> 16) % 65) - 32;
        if (i >= 640) v += far[i - 640];
        if (near_at != 0 && i >= near_at && i - near_at < near.size()) v += 1.5 * near[i - near_at];
        mic[i] = static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
    // The most sensitive detector, as assistants that want every word set it.
    VadDetector::Config sensitive;
    sensitive.aggressiveness = 0;
    VadDetector vad0(sensitive);
    ASSERT_TRUE(vad0.initialize());
    loop = std::thread([&] { run_processing_loop(apm, vad0, *server, *raw, *ref, running); });
    // One quiet frame first: once it is handled, the command handler is in.
    const Samples quiet(160, 0);
    ASSERT_TRUE(ref->push(quiet.data(), 160));
    ASSERT_TRUE(raw->push(quiet.data(), 160));
    auto m = client->receive();
    ASSERT_TRUE(m.has_value());
    ASSERT_EQ(m->type, AMPLITUDE);
    ASSERT_NO_FATAL_FAILURE(arm_capture());
    feeder = std::thread([&] {
        for (std::size_t at = 0; at < mic.size() && running.load();) {
            // The reference first: the loop never has to wait for it.
            if (ref->push(far.data() + at, 320)) {
                while (!raw->push(mic.data() + at, 320) && running.load()) std::this_thread::sleep_for(1ms);
                at += 320;
            } else {
                std::this_thread::sleep_for(1ms);
            }
        }
    });
    const auto ms = collect_frames(mic.size() / 160);
    wait_fed();
    int starts = 0;
    std::size_t first_start = 0;
    const auto frames = by_frame(ms);
    for (std::size_t f = 0; f < frames.size(); ++f) {
        for (const ReceivedMessage* msg : frames[f].after_level) {
            if (msg->type != VAD_START) continue;
            if (starts++ == 0) first_start = f;
        }
    }
    std::printf("%s: %d starts, the first at frame %zu\n", c.name, starts, first_start);
    if (c.near_frame == 0) {
        EXPECT_EQ(starts, 0) << "the echo of the first far-end words opened an utterance";
    } else {
        ASSERT_GE(starts, 1) << "the user was not heard";
        EXPECT_GE(first_start, c.near_frame);
        const std::size_t within = c.from_the_preroll ? static_cast<std::size_t>(VadDetector::Config{}.preroll_ms / 10)
                                                      : near.size() / 160;
        EXPECT_LT(first_start, c.near_frame + within) << "the start of what the user said is lost";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FirstEcho,
                         ::testing::Values(FirstEchoCase{"echo_alone", 0, false},
                                           FirstEchoCase{"user_over_its_first_words", 230, false},
                                           FirstEchoCase{"user_one_second_in", 300, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Loop, ShutdownMidUtteranceSendsNoEndAndRemovesTheHandler) {
    ASSERT_NO_FATAL_FAILURE(start_loop());
    ASSERT_NO_FATAL_FAILURE(arm_capture());
    const Samples clip = speech_clip();
    feed_async(clip);
    bool started = false;
    for (int i = 0; i < 2000 && !started; ++i) {
        auto m = client->receive(3s);
        ASSERT_TRUE(m.has_value());
        started = m->type == VAD_START;
    }
    ASSERT_TRUE(started);
    stop_loop();
    wait_fed();
    std::vector<std::uint8_t> t;
    while (auto m = client->receive(200ms)) t.push_back(m->type);
    EXPECT_EQ(std::count(t.begin(), t.end(), VAD_END), 0);
    // The handler is gone: a command is now dropped without a line.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(client->send_command(CMD_STOP_CAPTURE));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace

// Two drivers, each with its own crystal: the microphone and the reference
// each deliver a server cycle of 512 frames at 48 kHz by their own clock, with
// stamps on the one clock both are measured by. The microphone hears the
// reference directly, so the lag of the reference handed to the canceller
// behind the microphone shows what the pairing did with the drift.
struct ClockCase {
    const char* name;
    double mic_ppm;
    double ref_ppm;
    bool same_stamps;  // one driver: both streams in the same cycles
    bool lock;
    int mic_gap;  // cycle the microphone loses (-1: none)
    int ref_gap;  // cycle the reference loses (-1: none)
    friend void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }
};

// A band-limited signal defined at every instant, so each stream can sample
// it at the instants of its own clock.
class Signal {
public:
    Signal() {
        std::uint32_t seed = 12345;
        auto next = [&seed] {
            seed = seed * 1664525u + 1013904223u;
            return static_cast<double>(seed >> 8) / static_cast<double>(1u << 24);
        };
        for (auto& t : tones) t = Tone{150.0 + next() * 3800.0, next() * 6.283185307179586};
    }
    std::int16_t at(double seconds) const {
        double v = 0;
        for (const Tone& t : tones) v += std::sin(6.283185307179586 * t.hz * seconds + t.phase);
        return static_cast<std::int16_t>(v * 1000.0);
    }

private:
    struct Tone {
        double hz, phase;
    };
    Tone tones[24];
};

class ClockDriver {
public:
    ClockDriver(double ppm, double phase_ns) : rate(16000.0 * (1.0 + ppm * 1e-6)), phase(phase_ns) {}
    // Cycle k's first sample index and its start on the common clock, in ns.
    std::int64_t first(int k) const { return static_cast<std::int64_t>(k) * 512 / 3; }
    double start_ns(int k) const { return phase + static_cast<double>(first(k)) / rate * 1e9; }
    double sample_seconds(std::int64_t n) const { return phase * 1e-9 + static_cast<double>(n) / rate; }

private:
    double rate;
    double phase;
};

class TwoClocks : public Loop, public ::testing::WithParamInterface<ClockCase> {};

// The lag (in samples, to a fraction by the peak's parabola) at which the
// reference best matches the microphone over frames [from, from + count),
// searched over [lo, hi].
double best_lag(const std::vector<Pair>& pairs, std::size_t from, std::size_t count, int lo, int hi) {
    std::vector<double> mic, ref;
    for (std::size_t f = from; f < from + count; ++f) {
        for (std::size_t i = 0; i < 160; ++i) {
            mic.push_back(pairs[f].mic[i]);
            ref.push_back(pairs[f].reference.empty() ? 0.0 : pairs[f].reference[i]);
        }
    }
    auto corr = [&](int lag) {
        double c = 0;
        for (std::size_t n = static_cast<std::size_t>(std::max(0, -lo)); n + static_cast<std::size_t>(std::max(0, hi)) < mic.size(); ++n) {
            c += mic[n] * ref[static_cast<std::size_t>(static_cast<std::ptrdiff_t>(n) + lag)];
        }
        return c;
    };
    int best = lo;
    double best_c = -1e300;
    for (int lag = lo; lag <= hi; ++lag) {
        const double c = corr(lag);
        if (c > best_c) {
            best_c = c;
            best = lag;
        }
    }
    if (best == lo || best == hi) return best;
    const double a = corr(best - 1), b = best_c, c = corr(best + 1);
    return best + 0.5 * (a - c) / (a - 2 * b + c);
}

TEST_P(TwoClocks, TheReferenceFollowsTheMicrophonesClock) {
    const ClockCase& c = GetParam();
    constexpr int kSeconds = 70;  // the drift is first logged after a minute
    const Signal signal;
    const ClockDriver mic(c.mic_ppm, 1e9);
    // Another driver's cycles start at other instants.
    const ClockDriver refd(c.ref_ppm, c.same_stamps ? 1e9 : 1e9 + 3.3e6);
    PairProbe probe;
    testing::internal::CaptureStdout();
    loop = std::thread([&] { run_processing_loop(apm, vad, *server, *raw, *ref, running, &probe, c.lock); });

    auto push_cycle = [&](TimedRing& ring, const ClockDriver& d, int k) {
        Samples s(static_cast<std::size_t>(d.first(k + 1) - d.first(k)));
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = signal.at(d.sample_seconds(d.first(k) + static_cast<std::int64_t>(i)));
        // Never refused: a refusal is a gap of its own.
        while (ring.available() > 16000) std::this_thread::sleep_for(1ms);
        const auto ns = static_cast<std::int64_t>(d.start_ns(k));
        ASSERT_TRUE(ring.push(s.data(), static_cast<std::uint32_t>(s.size()), ns / 62500, ns));
    };
    // Cycles in the order their drivers run them, the reference's a cycle
    // early: how the loop waits for a late one is the alignment table's
    // business, and a test thread held up on a loaded machine must not make
    // it give up waiting here. Strictly earlier: under one driver the
    // reference of a cycle comes just before the microphone's of the same
    // cycle, never two cycles ahead of the microphone (as on a real server,
    // where both run in every cycle). Two ahead, a loop that looked while
    // this thread was held up between the two pushes would see stamps no
    // cycle of one driver shows, and take one driver for two.
    int km = 0, kr = 0;
    const int cycles = kSeconds * 48000 / 512;
    while (km < cycles) {
        if (refd.start_ns(kr) < mic.start_ns(km + 1)) {
            if (kr != c.ref_gap) {
                ASSERT_NO_FATAL_FAILURE(push_cycle(*ref, refd, kr));
            }
            ++kr;
        } else {
            if (km != c.mic_gap) {
                ASSERT_NO_FATAL_FAILURE(push_cycle(*raw, mic, km));
            }
            ++km;
        }
    }
    for (int i = 0; i < 2000 && raw->available() >= 160; ++i) std::this_thread::sleep_for(5ms);
    stop_loop();
    const std::string log = testing::internal::GetCapturedStdout();

    ASSERT_GT(probe.pairs.size(), static_cast<std::size_t>(kSeconds - 1) * 100);
    // Lag per second, from 20 s on (the lock pulls in over the first seconds).
    std::vector<double> lags;
    for (std::size_t f = 2000; f + 100 <= probe.pairs.size(); f += 100) {
        lags.push_back(best_lag(probe.pairs, f, 100, -300, 300));
    }
    const auto [lo, hi] = std::minmax_element(lags.begin(), lags.end());
    std::printf("%s: lag %.2f..%.2f samples from 20 s on\n", c.name, *lo, *hi);
    if (!c.lock && !c.same_stamps) {
        // Counted from the start and never locked: the lag moves at the drift.
        const double expected = std::fabs(c.mic_ppm - c.ref_ppm) * 1e-6 * 16000.0 * static_cast<double>(lags.size() - 1);
        EXPECT_NEAR(*hi - *lo, expected, 1.0);
        EXPECT_NE(log.find("[main] Echo reference: two clocks, not locked"), std::string::npos) << log;
        return;
    }
    // Within half a sample either side throughout. A lost cycle on either
    // side moves the reference by nothing (the microphone's is bridged
    // through the resampler, the rounding of its length included); the
    // lock's own wander is a tenth or two, and a few tenths more where the
    // loop, held up (under a sanitizer, say), reads the producer's newest
    // offsets a buffer apart.
    EXPECT_LE(*hi - *lo, 1.0) << "the reference slews with the clock: no step, no wander";
    if (c.same_stamps) {
        for (std::size_t f = 0; f < probe.pairs.size(); ++f) {
            ASSERT_EQ(probe.pairs[f].reference, probe.pairs[f].mic) << "one clock: sample for sample, frame " << f;
        }
        EXPECT_NE(log.find("[main] Echo reference: on the microphone's clock (one driver)"), std::string::npos) << log;
    } else {
        // The resampler's latency, a constant.
        EXPECT_NEAR(*lo, static_cast<double>(ClockLock().latency()), 1.0);
        const auto at = log.rfind("microphone ");
        ASSERT_NE(at, std::string::npos) << "the measured drift is logged: " << log;
        const double ppm = std::atof(log.c_str() + at + 11);
        std::printf("%s: drift logged %+.1f ppm\n", c.name, ppm);
        EXPECT_NEAR(ppm, c.mic_ppm - c.ref_ppm, 1.0) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TwoClocks,
    ::testing::Values(ClockCase{"one_driver", 0, 0, true, true, -1, -1},
                      ClockCase{"two_drivers_same_rate", 0, 0, false, true, -1, -1},
                      ClockCase{"mic_fast_50ppm", 50, 0, false, true, -1, -1},
                      ClockCase{"mic_slow_80ppm", -80, 0, false, true, -1, -1},
                      ClockCase{"both_off_100ppm_apart", 60, -40, false, true, -1, -1},
                      ClockCase{"gaps_on_both_streams", 50, 0, false, true, 2500, 3000},
                      ClockCase{"unlocked_100ppm", 100, 0, false, false, -1, -1}),
    [](const auto& info) { return std::string(info.param.name); });
