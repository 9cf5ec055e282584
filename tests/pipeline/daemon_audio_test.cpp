// The whole daemon on a private PipeWire server: speech through the virtual
// microphone, and far-end speech through an acoustic echo path.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <numeric>
#include <optional>
#include <thread>

#include "support/audio_fixtures.h"
#include "support/private_pipewire.h"
#include "support/process_runner.h"
#include "support/temp_dir.h"
#include "support/test_client.h"
#include "support/test_config.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto AUDIO = static_cast<std::uint8_t>(MessageType::AUDIO);
constexpr auto VAD_START = static_cast<std::uint8_t>(MessageType::VAD_START);
constexpr auto VAD_END = static_cast<std::uint8_t>(MessageType::VAD_END);
constexpr auto AMPLITUDE = static_cast<std::uint8_t>(MessageType::AMPLITUDE);

double frame_energy(const std::vector<std::uint8_t>& payload) {
    double e = 0;
    for (std::size_t i = 0; i + 1 < payload.size(); i += 2) {
        const auto s = static_cast<std::int16_t>(payload[i] | (payload[i + 1] << 8));
        e += static_cast<double>(s) * s;
    }
    return e / static_cast<double>(payload.size() / 2);
}

// The daemon with a connected client, on the fixture's server or, for other
// server settings, on a private server of the test's own.
class DaemonAudio : public ::testing::Test {
protected:
    void SetUp() override {
        use_private_pipewire();
        dir = tmp.path();
        socket = dir + "/audio.sock";
    }
    void TearDown() override {
        if (daemon.pid() > 0) {
            daemon.send_signal(SIGTERM);
            daemon.wait_exit(5s);
        }
        if (!own_server.empty()) run_command(std::string(OLVARN_SOURCE_DIR) + "/scripts/pw-private stop " + own_server);
    }

    void use_own_server(const std::string& options) {
        own_server = dir + "/pw";
        ASSERT_EQ(run_command(std::string(OLVARN_SOURCE_DIR) + "/scripts/pw-private start " + own_server + " " +
                              options + " > /dev/null"),
                  0);
        ::setenv("XDG_RUNTIME_DIR", own_server.c_str(), 1);
        ::setenv("PIPEWIRE_RUNTIME_DIR", own_server.c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + own_server + "/bus").c_str(), 1);
    }

    void start_daemon(std::map<std::string, std::optional<std::string>> env = {}) {
        env.emplace("IPC_SOCKET_PATH", socket);
        ASSERT_TRUE(daemon.spawn(daemon_path(), env));
        ASSERT_TRUE(daemon.wait_for_line("[main] Pipeline ready", 10s)) << daemon.err();
        ASSERT_TRUE(daemon.wait_for_line("[capture] State: paused -> streaming", 5s)) << daemon.out();
        ASSERT_TRUE(client.connect(socket));
    }

    TempDir tmp;

    std::string dir;
    std::string socket;
    std::string own_server;
    ProcessRunner daemon;
    TestClient client;
};

TEST_F(DaemonAudio, LevelsArriveAtAHundredPerSecond) {
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    ASSERT_TRUE(client.receive(2s).has_value());
    const auto t0 = Clock::now();
    int levels = 0;
    while (Clock::now() - t0 < 3s) {
        auto m = client.receive(1s);
        ASSERT_TRUE(m.has_value());
        ASSERT_EQ(m->type, AMPLITUDE) << "without a start command, levels only";
        ++levels;
    }
    std::printf("AMPLITUDE messages in 3 s: %d\n", levels);
    EXPECT_NEAR(levels, 300, 30);
}

TEST_F(DaemonAudio, SpokenUtteranceArrivesWholeAfterAStart) {
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    ASSERT_TRUE(client.send_command(CMD_START_CAPTURE));
    ASSERT_TRUE(daemon.wait_for_line("[main] Capture started", 2s));
    // Half a second of the quiet room first, to compare the speech with.
    double silence = 0;
    int silent_frames = 0;
    while (silent_frames < 50) {
        auto m = client.receive(2s);
        ASSERT_TRUE(m.has_value());
        ASSERT_NE(m->type, VAD_START);
        if (m->type == AUDIO) {
            silence += frame_energy(m->payload);
            ++silent_frames;
        }
    }
    silence /= silent_frames;
    auto player = std::async(std::launch::async, [] { return play_file(fixture_path("phrase2.wav")); });
    std::vector<ReceivedMessage> ms;
    const auto deadline = Clock::now() + 15s;
    bool ended = false;
    int frames_after_end = 0;
    while (Clock::now() < deadline && frames_after_end < 50) {
        auto m = client.receive(2s);
        ASSERT_TRUE(m.has_value());
        if (ended && m->type == AMPLITUDE) ++frames_after_end;
        if (m->type == VAD_END) ended = true;
        ms.push_back(std::move(*m));
    }
    EXPECT_TRUE(player.get());
    ASSERT_TRUE(ended) << daemon.out();

    // VAD_START, frames, VAD_END, the utterance, the last frame; then levels.
    std::size_t start = 0, end = 0;
    for (std::size_t i = 0; i < ms.size(); ++i) {
        if (ms[i].type == VAD_START && start == 0) start = i;
        if (ms[i].type == VAD_END) end = i;
    }
    ASSERT_GT(start, 0u);
    ASSERT_GT(end, start);
    ASSERT_GE(ms.size(), end + 3);
    const ReceivedMessage& utterance = ms[end + 1];
    ASSERT_EQ(utterance.type, AUDIO);
    EXPECT_GT(utterance.length, 320u);
    EXPECT_EQ(ms[end + 2].type, AUDIO);
    EXPECT_EQ(ms[end + 2].length, 320u);
    for (std::size_t i = end + 3; i < ms.size(); ++i) EXPECT_EQ(ms[i].type, AMPLITUDE);
    for (std::size_t i = start + 1; i < end; ++i) {
        if (ms[i].type != AMPLITUDE) {
            EXPECT_TRUE(ms[i].type == AUDIO && ms[i].length == 320u) << i;
        }
    }
    // The speech is in it: the utterance carries far more energy than the
    // quiet frames before it.
    const double speech = frame_energy(utterance.payload);
    const double ratio_db = 10 * std::log10((speech + 1) / (silence + 1));
    std::printf("utterance of %u samples, %.1f dB above the silence before it\n", utterance.length / 2, ratio_db);
    EXPECT_GT(ratio_db, 30.0);
}

// A client that runs speech recognition on an utterance before it reads
// again: ten seconds without reading, with capture on and a phrase spoken
// meanwhile. It keeps its connection and then gets every message in order;
// the daemon goes on at a frame per 10 ms throughout.
TEST_F(DaemonAudio, ClientPausingTenSecondsKeepsItsConnectionAndEveryMessage) {
#ifdef OLVARN_SANITIZED
    GTEST_SKIP() << "a sanitized build is too slow for a real-time pause";
#endif
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    ASSERT_TRUE(client.send_command(CMD_START_CAPTURE));
    ASSERT_TRUE(daemon.wait_for_line("[main] Capture started", 2s));
    auto player = std::async(std::launch::async, [] {
        std::this_thread::sleep_for(2s);
        return play_file(fixture_path("phrase2.wav"));
    });
    const auto paused_at = Clock::now();
    std::this_thread::sleep_for(10s);
    const double paused_s = std::chrono::duration<double>(Clock::now() - paused_at).count();
    EXPECT_TRUE(player.get());

    // Read the backlog: every frame is an AMPLITUDE and, while capture is on,
    // its AUDIO; the utterance comes whole between VAD_END and the last frame.
    std::vector<std::uint8_t> types;
    std::vector<std::uint32_t> lengths;
    std::size_t utterance = 0;
    int levels = 0;
    while (auto m = client.receive(500ms)) {
        levels += m->type == AMPLITUDE;
        if (!types.empty() && types.back() == VAD_END && m->type == AUDIO) utterance = m->length;
        types.push_back(m->type);
        lengths.push_back(m->length);
        if (levels > static_cast<int>(paused_s * 100) + 50) break;
    }
    std::printf("%d levels for %.2f s of pause; utterance of %zu bytes\n", levels, paused_s, utterance);
    EXPECT_GE(levels, static_cast<int>(paused_s * 100) - 30) << "frames lost or the loop was held";
    EXPECT_EQ(std::count(types.begin(), types.end(), VAD_START), 1);
    EXPECT_EQ(std::count(types.begin(), types.end(), VAD_END), 1);
    EXPECT_GT(utterance, 320u * 50);
    // In order: a frame's AUDIO follows its AMPLITUDE, its VAD_START, or (the
    // last frame) the utterance.
    for (std::size_t i = 1; i < types.size(); ++i) {
        if (types[i] != AUDIO || lengths[i] != 320u) continue;
        const bool after_utterance = types[i - 1] == AUDIO && i >= 2 && types[i - 2] == VAD_END;
        EXPECT_TRUE(types[i - 1] == AMPLITUDE || types[i - 1] == VAD_START || after_utterance) << i;
    }
    EXPECT_EQ(daemon.err().find("not reading"), std::string::npos) << daemon.err();
}

// Shutdown never waits on a client: SIGTERM with a client that stopped
// reading and has a queue waiting ends the daemon as quickly as without one.
// A client that never reads costs the shutdown at most the half second the
// server gives it to read what is queued.
TEST_F(DaemonAudio, TermEndsPromptlyWithAStalledClient) {
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    ASSERT_TRUE(client.send_command(CMD_START_CAPTURE));
    std::this_thread::sleep_for(10s);  // 10 s of frames (330 kB) pile up behind the socket
    const auto t0 = Clock::now();
    daemon.send_signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(5s), 0);
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::printf("SIGTERM to exit with a stalled client: %.0f ms\n", took);
    EXPECT_LT(took, 1000.0);
}

// A client busy (in speech recognition, say) when its utterance ends and the
// daemon is stopped: once it reads again it still gets the end and the
// utterance, queued behind 9 s of frames, before the connection closes.
TEST_F(DaemonAudio, TermAfterAnUtteranceStillDeliversItToAClientThatReadsAgain) {
#ifdef OLVARN_SANITIZED
    GTEST_SKIP() << "a sanitized build is too slow for a real-time pause";
#endif
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    ASSERT_TRUE(client.send_command(CMD_START_CAPTURE));
    ASSERT_TRUE(daemon.wait_for_line("[main] Capture started", 2s));
    // Not read from here on: frames fill the socket while speech plays.
    std::this_thread::sleep_for(6s);
    ASSERT_TRUE(play_file(fixture_path("phrase2.wav")));
    std::this_thread::sleep_for(1500ms);  // the 800 ms end rule, and a little
    daemon.send_signal(SIGTERM);
    std::this_thread::sleep_for(100ms);
    std::vector<std::uint8_t> types;
    std::size_t utterance = 0;
    while (auto m = client.receive(2s)) {
        if (!types.empty() && types.back() == VAD_END && m->type == AUDIO) utterance = m->length;
        types.push_back(m->type);
    }
    EXPECT_EQ(daemon.wait_exit(5s), 0);
    std::printf("%zu messages after the stop began; utterance of %zu bytes\n", types.size(), utterance);
    EXPECT_EQ(std::count(types.begin(), types.end(), VAD_END), 1);
    EXPECT_GT(utterance, 320u * 50) << "the utterance, whole";
    EXPECT_EQ(daemon.err().find("not reading"), std::string::npos) << daemon.err();
}

// When the audio server goes away the client is told, naming the stream and
// the library's reason.
TEST_F(DaemonAudio, LosingTheAudioServerIsReportedToTheClient) {
    ASSERT_NO_FATAL_FAILURE(use_own_server(""));
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    ASSERT_TRUE(client.receive(2s).has_value());
    const auto t0 = Clock::now();
    ASSERT_EQ(run_command(std::string(OLVARN_SOURCE_DIR) + "/scripts/pw-private stop " + own_server), 0);
    own_server.clear();
    std::optional<ReceivedMessage> error;
    while (auto m = client.receive(3s)) {
        if (m->type == static_cast<std::uint8_t>(MessageType::PIPELINE_ERROR)) {
            error = std::move(m);
            break;
        }
    }
    ASSERT_TRUE(error.has_value()) << daemon.out() << daemon.err();
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const std::string text(error->payload.begin(), error->payload.end());
    std::printf("PIPELINE_ERROR %.0f ms after the server was stopped: %s\n", took, text.c_str());
    // Whichever of the daemon's three streams heard it first.
    EXPECT_TRUE(text.find("olvarn-mic-capture") != std::string::npos ||
                text.find("olvarn-aec-monitor") != std::string::npos ||
                text.find("olvarn-clean-mic") != std::string::npos)
        << text;
    // The figure includes the script's own 0.3 s pause before it forces the
    // server's processes down.
    EXPECT_LT(took, 2000.0);
    // Its streams are gone for good: it ends with status 1 for the service
    // manager to start it again.
    EXPECT_EQ(daemon.wait_exit(5s), 1) << daemon.out() << daemon.err();
    EXPECT_NE(daemon.err().find("shutting down with status 1"), std::string::npos) << daemon.err();
}

// Mean square of the processed levels while far-end speech plays through
// the echo path, against the far end's own (the path has unity gain).
struct EchoResult {
    double suppression_db;
    int utterances;
    bool near_end_detected;
    std::vector<double> starts;  // seconds after the far end began
};

// The far end plays `plays` times; levels count only during the last
// `measured` plays, once the canceller has had the earlier ones to find the
// echo's delay.
EchoResult measure_echo(TestClient& client, bool with_near_end, int plays, int measured = 1,
                        const std::string& output = "spk") {
    const Samples far = read_wav(fixture_path("farend.wav"));
    double far_ms = 0;
    for (auto s : far) far_ms += static_cast<double>(s) * s;
    far_ms /= static_cast<double>(far.size()) * 32768.0 * 32768.0;

    EchoResult r{0, 0, false, {}};
    client.send_command(CMD_START_CAPTURE);
    std::atomic<bool> playing{true};
    std::thread player([&] {
        for (int i = 0; i < plays; ++i) play_file_to(fixture_path("farend.wav"), output);
        playing.store(false);
    });
    const auto measure_from = std::chrono::duration<double>(static_cast<double>(far.size()) / 16000.0 * (plays - measured) + 2.0);
    std::thread talker;
    if (with_near_end) {
        talker = std::thread([] {
            std::this_thread::sleep_for(6s);
            play_file(fixture_path("phrase1.wav"));
        });
    }
    double level_ms = 0;
    int levels = 0;
    bool in_speech = false;
    const auto t0 = Clock::now();
    while (playing.load() && Clock::now() - t0 < 120s) {
        auto m = client.receive(2s);
        if (!m) break;
        if (m->type == AMPLITUDE && Clock::now() - t0 > measure_from) {
            const float level = decode_float_le(m->payload.data());
            level_ms += static_cast<double>(level) * level;
            ++levels;
        }
        if (m->type == VAD_START) {
            in_speech = true;
            ++r.utterances;
            const double at = std::chrono::duration<double>(Clock::now() - t0).count();
            r.starts.push_back(at);
            if (with_near_end && at > 6.0 && at < 9.0) r.near_end_detected = true;
        }
        if (m->type == VAD_END) {
            in_speech = false;
            client.send_command(CMD_START_CAPTURE);  // keep listening
        }
    }
    (void)in_speech;
    player.join();
    if (talker.joinable()) talker.join();
    level_ms /= std::max(levels, 1);
    r.suppression_db = 10 * std::log10(far_ms / std::max(level_ms, 1e-12));
    return r;
}

class EchoPath : public DaemonAudio, public ::testing::WithParamInterface<int> {};

TEST_P(EchoPath, FarEndSpeechIsCancelled) {
#ifdef OLVARN_SANITIZED
    GTEST_SKIP() << "a sanitized build is too slow for real-time echo figures";
#endif
    const int quantum = GetParam();
    if (quantum != 0) {
        ASSERT_NO_FATAL_FAILURE(use_own_server("--echo --quantum " + std::to_string(quantum)));
    }
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    ASSERT_TRUE(daemon.wait_for_line("[monitor] State: paused -> streaming", 5s)) << daemon.out();
    const EchoResult alone = measure_echo(client, false, 2);
    const EchoResult with_talker = measure_echo(client, true, 1);
    for (double at : alone.starts) std::printf("far end alone: an utterance opened %.2f s after it began\n", at);
    std::printf("quantum %s: echo suppressed by %.1f dB; far end alone opened %d utterances; "
                "with a near-end phrase: %d utterances, near end %s\n",
                quantum == 0 ? "default" : std::to_string(quantum).c_str(), alone.suppression_db, alone.utterances,
                with_talker.utterances, with_talker.near_end_detected ? "detected" : "missed");
    // The bound is far below the 30-70 dB seen here: the canceller's last
    // stage either silences a sentence or lets its onset through, depending
    // only on where its 10 ms frames fall, so one run's figure is one draw.
    EXPECT_GT(alone.suppression_db, 10.0);
    EXPECT_TRUE(with_talker.near_end_detected);
    // Once the canceller has had 3 s of the far end, its echo opens nothing.
    for (double at : alone.starts) EXPECT_LT(at, 3.0) << "the echo opened an utterance";
}

INSTANTIATE_TEST_SUITE_P(Quantum, EchoPath, ::testing::Values(0, 256),
                         [](const auto& info) {
                             // append, not "q" + ...: g++ 12 at -O3 warns falsely (-Wrestrict) on that.
                             return info.param == 0 ? std::string("default") : std::string("q").append(std::to_string(info.param));
                         });

// The delay in the newest "[aec] Echo delay N ms" line of `log`, or -1.
int last_echo_delay_ms(const std::string& log) {
    const std::size_t at = log.rfind("[aec] Echo delay ");
    return at == std::string::npos ? -1 : std::atoi(log.c_str() + at + 17);
}

// The default output switched to a device whose echo comes 150 ms late
// rather than 40: the daemon says which device each stream is linked to,
// hears of the move from the server, measures the new delay, and the far
// end on the new device opens nothing.
TEST_F(DaemonAudio, AMovedOutputIsNamedAndItsEchoMeasuredAgain) {
#ifdef OLVARN_SANITIZED
    GTEST_SKIP() << "a sanitized build is too slow for real-time echo figures";
#endif
    ASSERT_NO_FATAL_FAILURE(use_own_server("--echo --second-output 150"));
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    ASSERT_TRUE(daemon.wait_for_line("[capture] Linked to \"vmic\"", 5s)) << daemon.out();
    ASSERT_TRUE(daemon.wait_for_line("[monitor] Linked to \"spk\"", 5s)) << daemon.out();
    ASSERT_TRUE(play_file(fixture_path("phrase2.wav"), true));
    ASSERT_TRUE(daemon.wait_for_line("[aec] Echo delay ", 5s)) << daemon.out();
    // Lines still on their way from the phrase's echo.
    (void)daemon.wait_for_line("[never printed]", 500ms);
    const int before = last_echo_delay_ms(daemon.out());
    EXPECT_NEAR(before, 40, 15);

    ASSERT_EQ(run_command("wpctl set-default $(pw-cli ls Node | awk '/^\tid /{id=$2} /node.name = \"spk2\"/{print id}'"
                          " | tr -d ,) > /dev/null"),
              0);
    ASSERT_TRUE(daemon.wait_for_line("[monitor] Linked to \"spk2\" (was \"spk\")", 5s)) << daemon.out();
    const EchoResult after = measure_echo(client, false, 1, 1, "spk2");
    ASSERT_TRUE(daemon.wait_for_line(" ms (was " + std::to_string(before) + " ms)", 2s)) << daemon.out();
    const int moved = last_echo_delay_ms(daemon.out());
    std::printf("echo delay %d ms on spk, %d ms on spk2; %d utterances opened on spk2\n", before, moved,
                after.utterances);
    EXPECT_NEAR(moved - before, 110, 10) << daemon.out();
    EXPECT_EQ(after.utterances, 0) << "the echo on the new output opened an utterance";
}

// A microphone 100 ppm fast on a crystal of its own (olvarn-clock-mic, on
// the shared server beside the other virtual devices), hearing the default
// output through a 40 ms echo at unity gain over a -60 dBFS noise floor.
// Grouped, the server puts everything on one clock: the reference's ceiling.
// With the grouping switched off (a test setting) the two streams stay on
// two drivers and only the daemon's lock keeps the reference on the
// microphone's clock. The far end plays for a minute each time, through the
// daemon's own pipeline with a probe at the canceller's input
// (olvarn-probe); over the last half the echo is cancelled within 3 dB of
// one clock, and the lag at the canceller's input stays within a sample.
// The canceller's figure swings with where its 10 ms frames fall, so each
// burst's figure is the median over runs from three frame phases, as the
// measurement script's are.
struct Burst {
    double start_s, erle_db, lag;
};

struct ClockRun {
    std::vector<Burst> bursts;
    std::string log;
    std::string clock_line;  // the last the daemon logged
    // The fixture said its room changed: a cycle its own driver lost, or
    // its echo path running dry, each restarts the echo's delay line. The
    // canceller then meets another room, which is no fault of the pairing.
    bool room_changed = false;
};

class TwoClocks : public DaemonAudio {
protected:
    ClockRun run(bool grouped, const std::string& node) {
        ClockRun r;
        ProcessRunner mic;
        // Grouped with the output, a device is rate-matched onto the
        // output's clock: the fixture is on the graph's from the start.
        EXPECT_TRUE(mic.spawn_with_args(OLVARN_CLOCK_MIC_PATH,
                                        {"--ppm", "100", "--name", node, "--clock", grouped ? "graph" : "own"}));
        EXPECT_TRUE(mic.wait_for_line("[clockmic] " + node + " at", 5s)) << mic.err();
        std::map<std::string, std::optional<std::string>> env{{"AUDIO_INPUT_DEVICE", node}, {"IPC_SOCKET_PATH", socket}};
        if (!grouped) env.emplace("OLVARN_TEST_NO_GROUP", "1");
        const std::string recording = dir + "/" + node + ".wav";
        ProcessRunner probe;
        EXPECT_TRUE(probe.spawn_with_args(OLVARN_PROBE_PATH, {"record", recording}, env));
        EXPECT_TRUE(probe.wait_for_line("[monitor] State: paused -> streaming", 10s)) << probe.err();
        // Its own microphone, not the default one standing in for it.
        EXPECT_TRUE(probe.wait_for_line("[capture] Linked to \"" + node + "\"\n", 5s)) << probe.out();
        // The clocks are told apart within seconds, and the lock pulls in.
        std::this_thread::sleep_for(8s);
        // Four plays a second apart: four bursts to measure one by one.
        for (int i = 0; i < 4; ++i) {
            EXPECT_TRUE(play_file(fixture_path("farend.wav"), true));
            std::this_thread::sleep_for(1s);
        }
        probe.send_signal(SIGINT);
        EXPECT_EQ(probe.wait_exit(10s), 0);
        mic.send_signal(SIGTERM);
        EXPECT_EQ(mic.wait_exit(5s), 0) << mic.err();
        r.log = probe.out() + mic.err();
        r.room_changed = mic.err().find("cycles lost") != std::string::npos ||
                         mic.err().find("ran dry") != std::string::npos;
        for (const auto& l : split_lines(probe.out())) {
            if (l.rfind("[main] Echo reference:", 0) == 0) r.clock_line = l;
        }
        const std::string bursts = dir + "/" + node + ".txt";
        EXPECT_EQ(run_command(program_command(OLVARN_PROBE_PATH) + " analyze '" + recording +
                              "' --per-burst --phases 3 --max-lag 2400 > '" + bursts + "'"),
                  0);
        std::ifstream in(bursts);
        std::string word;
        Burst b{};
        double end = 0;
        while (in >> word >> b.start_s >> end >> b.erle_db >> b.lag) r.bursts.push_back(b);
        return r;
    }
};

// Median ERLE and the lag's span over the bursts of the run's last half.
std::pair<double, double> last_half(const std::vector<Burst>& bursts) {
    if (bursts.empty()) return {0, 1e9};
    const double from = bursts.front().start_s + 30.0;
    std::vector<double> erle;
    double lo = 1e9, hi = -1e9;
    for (const Burst& b : bursts) {
        if (b.start_s < from) continue;
        erle.push_back(b.erle_db);
        lo = std::min(lo, b.lag);
        hi = std::max(hi, b.lag);
    }
    if (erle.empty()) return {0, 1e9};
    std::sort(erle.begin(), erle.end());
    return {erle[erle.size() / 2], hi - lo};
}

TEST_F(TwoClocks, TheLockCancelsTheEchoAsWellAsOneClock) {
#ifdef OLVARN_SANITIZED
    GTEST_SKIP() << "a sanitized build is too slow for real-time echo figures";
#endif
    // A half whose fixture changed its room is measured again, once: on a
    // busy machine the fixture's own driver can lose a cycle.
    auto measure = [this](bool grouped, const std::string& node) {
        ClockRun r = run(grouped, node);
        if (r.room_changed) {
            std::printf("%s: the fixture changed its room, measuring again\n%s\n", node.c_str(), r.log.c_str());
            r = run(grouped, node + "-again");
        }
        return r;
    };
    const ClockRun one = measure(true, "clockmic-one");
    const ClockRun two = measure(false, "clockmic-two");
    EXPECT_FALSE(one.room_changed || two.room_changed) << "the fixture changed its room twice:\n" << one.log << two.log;
    const auto [one_erle, one_span] = last_half(one.bursts);
    const auto [two_erle, two_span] = last_half(two.bursts);
    for (const auto* r : {&one, &two}) {
        for (const Burst& b : r->bursts) {
            std::printf("%s %6.1f s: ERLE %5.1f dB, lag %.2f\n", r == &one ? "one clock " : "two clocks", b.start_s,
                        b.erle_db, b.lag);
        }
    }
    std::printf("last half: one clock %.1f dB (lag span %.2f), two clocks %.1f dB (lag span %.2f)\n%s\n%s\n",
                one_erle, one_span, two_erle, two_span, one.clock_line.c_str(), two.clock_line.c_str());
    EXPECT_NE(one.clock_line.find("one driver"), std::string::npos) << one.log;
    EXPECT_NE(two.clock_line.find("two clocks, microphone +"), std::string::npos) << two.log;
    // The fixture's microphone has a -60 dBFS floor, which the canceller's
    // noise suppression takes down by some 20 dB: no burst can show much
    // more than 70 dB. A figure far above is a fixture whose output went
    // silent (digital zero), not a ceiling to compare with.
    for (const auto* r : {&one, &two}) {
        for (const Burst& b : r->bursts) {
            ASSERT_LT(b.erle_db, 90.0) << "a burst of " << b.erle_db << " dB at " << b.start_s
                                       << " s: the microphone lost its noise floor, the figures mean nothing\n"
                                       << r->log;
        }
    }
    EXPECT_GT(two_erle, one_erle - 3.0);
    EXPECT_LE(two_span, 2.0) << "within a sample either side";
}

}  // namespace
