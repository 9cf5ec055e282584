// olvarn-listen as people and scripts run it: against the server class
// standing in for the daemon (exact bytes), and against the real daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "ipc/ipc_server.h"
#include "support/audio_fixtures.h"
#include "support/private_pipewire.h"
#include "support/process_runner.h"
#include "support/temp_dir.h"
#include "support/test_client.h"
#include "support/test_config.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Events come back in the order the tool printed them, which the tests rely on when they compare
// whole sequences. Blank lines are skipped because json::parse throws on an empty string.
std::vector<json> json_lines(const std::string& out) {
    std::vector<json> events;
    for (const auto& line : split_lines(out)) {
        if (!line.empty()) events.push_back(json::parse(line));  // throws, failing the test, on a bad line
    }
    return events;
}

class Listen : public ::testing::Test {
protected:
    void SetUp() override {
        dir = tmp.path();
        socket = dir + "/audio.sock";
        // A fatal failure here makes GoogleTest skip the test body, so no test runs the tool with
        // an --out directory that does not exist.
        ASSERT_EQ(::mkdir((dir + "/out").c_str(), 0700), 0);
    }

    TempDir tmp;

    std::string dir;
    std::string socket;
    // Declared after tmp, so it is destroyed first: the process runner goes before the directory
    // that holds the socket and the tool's files.
    ProcessRunner listen;
};

TEST_F(Listen, UtteranceBecomesAWavFileEqualToTheMessageAndEventsAreJsonLines) {
    IPCServer server(socket);
    CallbackRecorder commands;
    server.set_command_callback(commands.callback());
    // Captures what this process prints while the server runs. The tool is a separate process, and
    // its lines are read through listen.out() instead.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(listen.spawn_with_args(OLVARN_LISTEN_PATH, {"--socket", socket, "--json", "--once", "--out", dir + "/out",
                                           "--record", dir + "/all.wav"}));
    // No frame may be sent before the tool is connected: the recording is later checked for
    // exactly 800 samples, so a missed first frame would fail it.
    ASSERT_TRUE(wait_for_client(server, &IPCServer::send_pipeline_ready));
    std::vector<std::int16_t> frame(160);
    std::vector<std::int16_t> utterance(4800 + 160 * 90);
    // 7919 is odd, so no value repeats within 65536 samples and a lost, shifted or swapped sample
    // shows up in the comparison. The arithmetic is unsigned and the cast keeps the low 16 bits: i
    // = 0 gives -32768, i = 1 gives -24849, and i = 9 wraps round to -27033.
    for (std::size_t i = 0; i < utterance.size(); ++i) utterance[i] = static_cast<std::int16_t>((i * 7919) % 65536 - 32768);
    for (int f = 0; f < 5; ++f) {
        for (std::size_t i = 0; i < 160; ++i) frame[i] = static_cast<std::int16_t>(f * 1000 + static_cast<int>(i));
        // One level message goes out per frame, yet the event list expected below has no entry for
        // it: the tool must read these without printing a line.
        server.send_amplitude(0.1f);
        if (f == 1) server.send_vad_start();
        // The utterance follows the end mark directly, ahead of frame 3's own audio, so the tool
        // has to tell the two kinds of audio apart in the middle of the stream.
        if (f == 3) {
            server.send_vad_end();
            server.send_speech_data(utterance.data(), utterance.size());
        }
        server.send_audio_frame(frame.data(), 160);
    }
    ASSERT_TRUE(listen.wait_for_line("\"event\":\"utterance\"", 5s)) << listen.out() << listen.err();
    // Its start command, sent on connecting, may still be on its way to the
    // callback; a stopping server reads nothing more.
    EXPECT_TRUE(commands.wait_for(1));
    server.stop();
    // Status 1 means an established connection was lost. The other tests here expect 0 after
    // Ctrl-C and 2 when no connection could be made.
    EXPECT_EQ(listen.wait_exit(5s), 1) << "--once: the daemon going away ends it";
    testing::internal::GetCapturedStdout();

    const auto events = json_lines(listen.out());
    std::vector<std::string> names;
    for (const auto& e : events) {
        names.push_back(e.at("event").get<std::string>());
        EXPECT_TRUE(e.contains("time"));
    }
    // wait_for_client may have sent more than one PIPELINE_READY before the tool was accepted.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"connected", "ready", "speech_start", "speech_end", "utterance",
                                               "disconnected"}));
    // The wait above has already seen an utterance line, so the search finds an element to
    // dereference.
    const json& utt = *std::find_if(events.begin(), events.end(), [](const json& e) { return e["event"] == "utterance"; });
    EXPECT_EQ(utt.at("samples").get<std::size_t>(), utterance.size());
    // 19200 samples at 16 kHz is 1.2 s.
    EXPECT_DOUBLE_EQ(utt.at("duration_s").get<double>(), static_cast<double>(utterance.size()) / 16000.0);
    const Samples written = read_wav(utt.at("file").get<std::string>());
    EXPECT_EQ(written, Samples(utterance.begin(), utterance.end()));
    // The recording holds the five streamed frames, not the utterance.
    const Samples recorded = read_wav(dir + "/all.wav");
    // Fatal, because the next check indexes sample 643. That is position 3 of frame 4, written as
    // 4 * 1000 + 3 = 4003, so it also proves the order of the frames.
    ASSERT_EQ(recorded.size(), 5u * 160u);
    EXPECT_EQ(recorded[4 * 160 + 3], 4003);
    const auto sent = commands.types();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front(), CMD_START_CAPTURE);
}

TEST_F(Listen, ContinuousRearmsAndModeIsSentAndCtrlCStopsCapture) {
    IPCServer server(socket);
    CallbackRecorder commands;
    server.set_command_callback(commands.callback());
    testing::internal::CaptureStdout();
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(listen.spawn_with_args(OLVARN_LISTEN_PATH, {"--socket", socket, "--json", "--continuous", "--mode", "2"}));
    ASSERT_TRUE(wait_for_client(server, &IPCServer::send_pipeline_ready));
    const std::vector<std::int16_t> utterance(9600, 5);
    server.send_vad_start();
    server.send_vad_end();
    server.send_speech_data(utterance.data(), utterance.size());
    ASSERT_TRUE(listen.wait_for_line("\"event\":\"utterance\"", 5s)) << listen.out();
    // The third command must arrive before the signal is sent, or Ctrl-C could end the tool before
    // it re-arms.
    ASSERT_TRUE(commands.wait_for(3)) << "mode, start, and the start after the utterance";
    listen.send_signal(SIGINT);
    EXPECT_EQ(listen.wait_exit(5s), 0);
    EXPECT_TRUE(commands.wait_for(4)) << "and the stop on Ctrl-C";
    server.stop();
    testing::internal::GetCapturedStdout();
    // Comparing the whole list also rules out extra commands and fixes the order: the mode is set
    // before the first start.
    EXPECT_EQ(commands.types(), (std::vector<std::uint8_t>{CMD_SET_VAD_MODE, CMD_START_CAPTURE, CMD_START_CAPTURE,
                                                          CMD_STOP_CAPTURE}));
}

// `olvarn-listen --record x.wav | head`: when its reader goes, it stops as on
// Ctrl-C and leaves a finished WAV file, not one whose header says empty.
TEST_F(Listen, RecordingIsFinalisedWhenStandardOutputGoesAway) {
    IPCServer server(socket);
    CallbackRecorder commands;
    server.set_command_callback(commands.callback());
    testing::internal::CaptureStdout();
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(listen.spawn_with_args(OLVARN_LISTEN_PATH, {"--socket", socket, "--json", "--record", dir + "/all.wav"}));
    ASSERT_TRUE(wait_for_client(server, &IPCServer::send_pipeline_ready));
    const std::vector<std::int16_t> frame(160, 7);
    for (int f = 0; f < 10; ++f) server.send_audio_frame(frame.data(), 160);
    server.send_vad_start();  // its line shows the frames before it were recorded
    ASSERT_TRUE(listen.wait_for_line("\"event\":\"speech_start\"", 5s)) << listen.out();
    // A writer learns that its reader is gone only when it writes. The pipe is therefore closed
    // after the last line the test needs to read and before the event that makes the tool print
    // again.
    listen.close_output();
    server.send_vad_end();  // a line to print, to a pipe nobody reads
    EXPECT_EQ(listen.wait_exit(5s), 0);
    EXPECT_TRUE(commands.wait_for(2)) << "the start on connecting and the stop";
    server.stop();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_wav(dir + "/all.wav").size(), 10u * 160u);
    EXPECT_EQ(commands.types().back(), CMD_STOP_CAPTURE);
}

TEST_F(Listen, NothingListeningIsExitStatusTwoNamingThePath) {
    ASSERT_TRUE(listen.spawn_with_args(OLVARN_LISTEN_PATH, {"--socket", socket}));
    // The tool runs without --once and still gives up: a failed first connection is final, unlike
    // a connection lost later, which the daemon test shows being retried.
    EXPECT_EQ(listen.wait_exit(5s), 2);
    EXPECT_NE(listen.err().find(socket), std::string::npos) << listen.err();
    EXPECT_NE(listen.err().find("IPC_SOCKET_PATH"), std::string::npos) << listen.err();
}

// Not told where: every place the socket may be is named, the user unit's
// last.
TEST_F(Listen, WithoutAPathItLooksWhereTheUnitsPutTheSocket) {
    const std::string runtime = dir + "/runtime";
    ASSERT_TRUE(listen.spawn_with_args(OLVARN_LISTEN_PATH, {"--once"},
                                       {{"IPC_SOCKET_PATH", std::nullopt}, {"XDG_RUNTIME_DIR", runtime}}));
    EXPECT_EQ(listen.wait_exit(5s), 2);
    // Each with why it failed, in the order tried.
    const std::size_t system = listen.err().find("/run/olvarn/audio.sock (");
    const std::size_t user = listen.err().find(runtime + "/olvarn/audio.sock (");
    EXPECT_NE(system, std::string::npos) << listen.err();
    EXPECT_NE(user, std::string::npos) << listen.err();
    EXPECT_LT(system, user) << listen.err();
}

int count_events(const std::string& out, const std::string& name) {
    int n = 0;
    for (const json& e : json_lines(out)) n += e.value("event", "") == name ? 1 : 0;
    return n;
}

// The listener that waited comes back once the slot is free: the daemon's
// next message reaches it, on its second connection. Then it is stopped.
void expect_back_once_the_slot_is_free(IPCServer& server, ProcessRunner& listen) {
    ASSERT_TRUE(wait_for_client(server, &IPCServer::send_pipeline_ready));
    ASSERT_TRUE(listen.wait_for_line("\"event\":\"ready\"", 5s)) << listen.out();
    EXPECT_EQ(count_events(listen.out(), "connected"), 2) << listen.out();
    listen.send_signal(SIGINT);
    EXPECT_EQ(listen.wait_exit(5s), 0);
}

// The daemon has one client slot; a newcomer takes it. Two listeners must
// not take it back from each other for ever: the one replaced waits until
// the other leaves, then reconnects.
class TwoListeners : public Listen, public ::testing::WithParamInterface<const char*> {};

TEST_P(TwoListeners, TakeTurnsOnlyWhenOneLeaves) {
    const std::string parent = dir + "/" + GetParam();
    ASSERT_TRUE(parent == dir + "/" || ::mkdir(parent.c_str(), 0700) == 0);
    socket = parent + "/audio.sock";
    IPCServer server(socket);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(server.start());
    ProcessRunner second;
    ASSERT_TRUE(listen.spawn_with_args(OLVARN_LISTEN_PATH, {"--socket", socket, "--json"}));
    ASSERT_TRUE(listen.wait_for_line("\"event\":\"connected\"", 5s)) << listen.err();
    ASSERT_TRUE(second.spawn_with_args(OLVARN_LISTEN_PATH, {"--socket", socket, "--json"}));
    ASSERT_TRUE(second.wait_for_line("\"event\":\"connected\"", 5s)) << second.err();
    ASSERT_TRUE(listen.wait_for_line("\"event\":\"waiting\"", 5s)) << listen.out();
    // Taking the slot back at once, they made thousands of connections a
    // second: neither connects again while the other stays.
    EXPECT_FALSE(listen.wait_for_count("\"event\":\"connected\"", 2, 2s)) << listen.out();
    EXPECT_FALSE(second.wait_for_count("\"event\":\"connected\"", 2, 100ms)) << second.out();
    EXPECT_EQ(count_events(listen.out(), "connected"), 1) << listen.out();
    EXPECT_EQ(count_events(second.out(), "connected"), 1) << second.out();
    second.send_signal(SIGINT);
    EXPECT_EQ(second.wait_exit(5s), 0);
    expect_back_once_the_slot_is_free(server, listen);
    server.stop();
    testing::internal::GetCapturedStdout();
}

// A path with spaces (a user's folder, say) is the same one path.
INSTANTIATE_TEST_SUITE_P(Paths, TwoListeners, ::testing::Values("", "with space"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             return std::string(*i.param == 0 ? "plain" : "with_space");
                         });

// Another client (the doctor, an assistant) that takes the slot keeps it as
// long as it stays.
TEST_F(Listen, AClientThatTakesTheSlotKeepsItUntilItLeaves) {
    IPCServer server(socket);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(listen.spawn_with_args(OLVARN_LISTEN_PATH, {"--socket", socket, "--json"}));
    ASSERT_TRUE(listen.wait_for_line("\"event\":\"connected\"", 5s)) << listen.err();
    {
        TestClient other;
        ASSERT_TRUE(other.connect(socket));
        ASSERT_TRUE(listen.wait_for_line("\"event\":\"waiting\"", 5s)) << listen.out();
        EXPECT_FALSE(other.wait_for_eof(2s)) << "olvarn-listen took the slot back";
    }
    expect_back_once_the_slot_is_free(server, listen);
    server.stop();
    testing::internal::GetCapturedStdout();
}

// A socket file left by a daemon that died stands first in the list; the
// user unit's daemon, further down, is the one connected to.
TEST_F(Listen, AStaleSocketIsPassedOverForTheNextPath) {
    const std::string stale = dir + "/stale.sock";
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, stale.c_str(), sizeof(addr.sun_path) - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ::close(fd);
    }
    const std::string runtime = dir + "/runtime";
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((runtime + "/olvarn").c_str(), 0700), 0);
    const std::string live = runtime + "/olvarn/audio.sock";
    IPCServer server(live);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(listen.spawn_with_args(OLVARN_LISTEN_PATH, {"--json", "--once"},
                                       {{"IPC_SOCKET_PATH", stale}, {"XDG_RUNTIME_DIR", runtime}}));
    ASSERT_TRUE(listen.wait_for_line("\"event\":\"connected\"", 5s)) << listen.err();
    const auto events = json_lines(listen.out());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().value("socket", ""), live);
    listen.send_signal(SIGINT);
    EXPECT_EQ(listen.wait_exit(5s), 0);
    server.stop();
    testing::internal::GetCapturedStdout();
}

// Against the real daemon and the private PipeWire server.
class ListenDaemon : public Listen {
protected:
    void SetUp() override {
        // The base step sets the socket path that start_daemon hands to the daemon, and an
        // override does not run it by itself.
        Listen::SetUp();
        use_private_pipewire();
    }
    bool start_daemon(ProcessRunner& d) {
        return d.spawn(daemon_path(), {{"IPC_SOCKET_PATH", socket}}) && d.wait_for_line("[main] Pipeline ready", 10s);
    }
};

TEST_F(ListenDaemon, SpokenPhraseArrivesAsAWavFileAndReconnectWorksAcrossARestart) {
    ProcessRunner daemon;
    ASSERT_TRUE(start_daemon(daemon)) << daemon.err();
    ASSERT_TRUE(listen.spawn_with_args(OLVARN_LISTEN_PATH, {"--socket", socket, "--json", "--out", dir + "/out"}));
    // The phrase is played only once the tool's start command has taken effect, otherwise its
    // beginning could pass before capture is on.
    ASSERT_TRUE(daemon.wait_for_line("[main] Capture started", 5s)) << listen.err();
    EXPECT_TRUE(play_file(fixture_path("phrase1.wav")));
    ASSERT_TRUE(listen.wait_for_line("\"event\":\"utterance\"", 10s)) << listen.out() << daemon.out();

    daemon.send_signal(SIGTERM);
    // The first daemon must be gone before the second starts, as both use the same socket path.
    ASSERT_EQ(daemon.wait_exit(5s), 0);
    ASSERT_TRUE(listen.wait_for_line("\"event\":\"disconnected\"", 5s)) << listen.out();
    // A fresh runner holds none of the first daemon's output, so the wait for "Capture started"
    // can be met only by the restarted one.
    ProcessRunner restarted;
    ASSERT_TRUE(start_daemon(restarted));
    ASSERT_TRUE(restarted.wait_for_line("[main] Capture started", 10s)) << "the tool reconnected and re-armed";
    restarted.send_signal(SIGTERM);
    EXPECT_EQ(restarted.wait_exit(5s), 0);
    listen.send_signal(SIGINT);
    EXPECT_EQ(listen.wait_exit(5s), 0);

    const auto events = json_lines(listen.out());
    int connected = 0;
    std::string file;
    for (const auto& e : events) {
        if (e["event"] == "connected") ++connected;
        if (e["event"] == "utterance") file = e.at("file").get<std::string>();
    }
    EXPECT_GE(connected, 2);  // more when it reconnects while a stopping daemon still listens
    const Samples wav = read_wav(file);
    // The bound is 4800 + 8000 = 12800 samples, or 0.8 s: 300 ms of pre-roll and 50 frames of 10
    // ms.
    EXPECT_GT(wav.size(), 4800u + 160u * 50u) << "pre-roll and at least the minimum speech";
}

}  // namespace
