// The built daemon as a service manager runs it: output on pipes, signals
// from outside, against the private PipeWire server of the test fixture.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/private_pipewire.h"
#include "support/process_runner.h"
#include "support/temp_dir.h"
#include "support/test_config.h"
#include "support/test_client.h"

namespace {

using namespace std::chrono_literals;

bool exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

class Daemon : public ::testing::Test {
protected:
    void SetUp() override {
        use_private_pipewire();
        dir = tmp.path();
        ASSERT_FALSE(dir.empty());
        socket = dir + "/audio.sock";
    }

    bool start(std::map<std::string, std::optional<std::string>> env = {}) {
        env.emplace("IPC_SOCKET_PATH", socket);
        return proc.spawn(daemon_path(), env);
    }

    TempDir tmp;

    std::string dir;
    std::string socket;
    ProcessRunner proc;
};

// Each line must reach a pipe when it is printed, not when a buffer fills or
// the process exits: the ready line is read while the daemon still runs.
TEST_F(Daemon, StartUpLinesAreReadableOnAPipeAsTheyHappen) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(proc.wait_for_line("[main] Pipeline ready, waiting for commands...\n", 10s)) << proc.out() << proc.err();
    const std::string& out = proc.out();
    const char* order[] = {"=== Olvarn Audio Pipeline ===\n", "[apm] Initialized (AEC + NS_High + AGC)\n",
                           "[vad] Initialized energy-based VAD (aggressiveness=3, threshold=0.0600, silence_end=800ms)\n",
                           "[ipc] Server listening on ", "[capture] Started (16kHz mono S16LE)\n",
                           "[monitor] Started (AEC render reference)\n", "[main] Pipeline ready"};
    std::size_t last = 0;
    for (const char* line : order) {
        const auto pos = out.find(line);
        ASSERT_NE(pos, std::string::npos) << line << "\n" << out;
        EXPECT_GE(pos, last) << line << " out of order\n" << out;
        last = pos;
    }
    EXPECT_TRUE(proc.wait_for_line("[capture] State: paused -> streaming", 5s)) << proc.out();
    EXPECT_TRUE(proc.wait_for_line("[monitor] State: paused -> streaming", 5s)) << proc.out();
    proc.send_signal(SIGTERM);
    EXPECT_EQ(proc.wait_exit(5s), 0);
}

class DaemonSignal : public Daemon, public ::testing::WithParamInterface<int> {};

TEST_P(DaemonSignal, EndsInOrderWithStatusZeroSoonAfterTheSignal) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(proc.wait_for_line("[main] Pipeline ready", 10s)) << proc.err();
    TestClient client;
    ASSERT_TRUE(client.connect(socket));
    ASSERT_TRUE(client.receive(2s).has_value()) << "a connected client gets AMPLITUDE messages";
    // The client stops reading from here on: shutdown must not wait for it.
    const auto t0 = std::chrono::steady_clock::now();
    proc.send_signal(GetParam());
    ASSERT_TRUE(proc.wait_for_line("[main] Shutting down...", 2s));
    const auto to_shutdown_line = std::chrono::steady_clock::now() - t0;
    const int status = proc.wait_exit(5s);
    const auto to_exit = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(status, 0) << proc.out() << proc.err();
    std::printf("signal -> shutdown line %.1f ms, -> exit %.1f ms\n",
                std::chrono::duration<double, std::milli>(to_shutdown_line).count(),
                std::chrono::duration<double, std::milli>(to_exit).count());
    EXPECT_LT(to_exit, 1500ms);

    const std::string& out = proc.out();
    EXPECT_NE(out.find("\n[main] Shutting down...\n"), std::string::npos);
    const auto complete = out.find("[main] Shutdown complete\n");
    ASSERT_NE(complete, std::string::npos);
    // Each once, before the completion line: the destructors find nothing
    // left to stop.
    const std::string before = out.substr(0, complete);
    for (const char* line : {"[capture] Stopped\n", "[monitor] Stopped\n", "[ipc] Server stopped\n"}) {
        EXPECT_EQ(count(out, line), 1u) << line;
        EXPECT_EQ(count(before, line), 1u) << line;
    }
    EXPECT_EQ(out.substr(complete), "[main] Shutdown complete\n");
    EXPECT_FALSE(exists(socket));
}

// SIGHUP: the terminal that ran it closed.
INSTANTIATE_TEST_SUITE_P(Signals, DaemonSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP), [](const auto& info) {
    return info.param == SIGINT ? "SIGINT" : info.param == SIGTERM ? "SIGTERM" : "SIGHUP";
});

TEST_F(Daemon, ASecondSignalChangesNothing) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(proc.wait_for_line("[main] Pipeline ready", 10s));
    proc.send_signal(SIGINT);
    ASSERT_TRUE(proc.wait_for_line("[main] Shutting down...", 2s));
    proc.send_signal(SIGINT);
    EXPECT_EQ(proc.wait_exit(5s), 0);
    EXPECT_EQ(count(proc.out(), "[main] Shutting down..."), 1u);
    EXPECT_EQ(count(proc.out(), "[main] Shutdown complete"), 1u);
}

// The handler is installed before the banner, so a signal right after it
// lands during start-up: start-up completes, then shutdown follows at once.
TEST_F(Daemon, SignalDuringStartUpStillCompletesStartUpThenShutsDown) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(proc.wait_for_line("=== Olvarn Audio Pipeline ===", 10s));
    proc.send_signal(SIGTERM);
    EXPECT_EQ(proc.wait_exit(5s), 0) << proc.out() << proc.err();
    const std::string& out = proc.out();
    const auto ready = out.find("[main] Pipeline ready, waiting for commands...\n");
    const auto down = out.find("\n[main] Shutting down...\n");
    ASSERT_NE(ready, std::string::npos) << out;
    ASSERT_NE(down, std::string::npos) << out;
    EXPECT_LT(ready, down);
}

struct FatalCase {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    bool missing_socket_dir;
    const char* reason;  // on stderr, before the fatal line
    const char* fatal;
    friend void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }
};

class DaemonFatal : public Daemon, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(DaemonFatal, ReportsTheReasonThenTheFatalLineAndExitsWithOne) {
    const FatalCase& c = GetParam();
    auto env = c.env;
    if (c.missing_socket_dir) env["IPC_SOCKET_PATH"] = dir + "/missing/audio.sock";
    if (env.count("XDG_RUNTIME_DIR") != 0u) env["XDG_RUNTIME_DIR"] = dir;  // a runtime dir with no server in it
    ASSERT_TRUE(start(env));
    EXPECT_EQ(proc.wait_exit(10s), 1) << proc.out() << proc.err();
    const std::string& err = proc.err();
    const auto reason = err.find(c.reason);
    const auto fatal = err.find(std::string(c.fatal) + "\n");
    ASSERT_NE(reason, std::string::npos) << err;
    ASSERT_NE(fatal, std::string::npos) << err;
    EXPECT_LT(reason, fatal);
    EXPECT_EQ(proc.out().find("[main] Shutting down"), std::string::npos);
    EXPECT_FALSE(exists(socket)) << "the server's destruction removes its socket file";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonFatal,
    ::testing::Values(
        FatalCase{"PrerollTooLong", {{"VAD_PREROLL_MS", "60010"}}, false,
                  "[vad] Pre-roll of 60010 ms is too long (max 60000)", "Failed to initialize VAD"},
        FatalCase{"MaxUtteranceTooLong", {{"VAD_MAX_UTTERANCE_MS", "2147483647"}}, false,
                  "[vad] Max utterance of 2147483647 ms is too long (max 600000)", "Failed to initialize VAD"},
        FatalCase{"SocketDirectoryMissing", {}, true, "[ipc] Failed to bind socket: No such file or directory",
                  "Failed to start IPC server"},
        FatalCase{"NoPipeWireServer",
                  {{"XDG_RUNTIME_DIR", ""}, {"PIPEWIRE_RUNTIME_DIR", std::nullopt}, {"PIPEWIRE_REMOTE", std::nullopt}},
                  false, "[capture] Failed to connect stream: ", "Failed to start PipeWire capture"}),
    [](const auto& info) { return std::string(info.param.name); });

// The microphone can be named; a name that exists nowhere leaves the stream
// unlinked but the daemon running and stoppable.
TEST_F(Daemon, NamedMicrophoneLinksAndUnknownNameDoesNotCrash) {
    for (const char* device : {"vmic", "no-such-device"}) {
        SCOPED_TRACE(device);
        ProcessRunner p;
        ASSERT_TRUE(p.spawn(daemon_path(), {{"IPC_SOCKET_PATH", socket}, {"AUDIO_INPUT_DEVICE", device}}));
        ASSERT_TRUE(p.wait_for_line("[main] Pipeline ready", 10s)) << p.err();
        const bool streaming = p.wait_for_line("[capture] State: paused -> streaming", 3s);
        if (std::string(device) == "vmic") {
            EXPECT_TRUE(streaming) << p.out();
            EXPECT_TRUE(p.wait_for_line("[capture] Linked to \"vmic\"\n", 3s)) << p.out();
        } else if (streaming) {
            // The session manager gave it the default source: the log says so.
            EXPECT_TRUE(p.wait_for_line("[capture] Linked to \"vmic\" (AUDIO_INPUT_DEVICE is \"no-such-device\", which is"
                                        " not there: the default source stands in)",
                                        3s))
                << p.out();
        }
        p.send_signal(SIGTERM);
        EXPECT_EQ(p.wait_exit(5s), 0) << p.out() << p.err();
        std::printf("AUDIO_INPUT_DEVICE=%s: capture %s\n", device, streaming ? "streaming" : "never streamed");
    }
}

// A USB microphone that is late at boot, then unplugged and plugged in
// again: the log names the node the microphone stream hears at each turn.
TEST_F(Daemon, AMicrophoneLateAtStartThenGoneAndBackIsNamedEachTime) {
    ASSERT_TRUE(start({{"AUDIO_INPUT_DEVICE", "latemic"}}));
    ASSERT_TRUE(proc.wait_for_line("[capture] Linked to \"vmic\" (AUDIO_INPUT_DEVICE is \"latemic\", which is not "
                                   "there: the default source stands in)\n",
                                   10s))
        << proc.out();
    auto plug_in = [](ProcessRunner& mic) {
        ASSERT_TRUE(mic.spawn_with_args(OLVARN_CLOCK_MIC_PATH, {"--name", "latemic", "--clock", "graph"}));
        ASSERT_TRUE(mic.wait_for_line("[clockmic] latemic at", 10s)) << mic.err();
    };
    {
        ProcessRunner mic;
        ASSERT_NO_FATAL_FAILURE(plug_in(mic));
        EXPECT_TRUE(proc.wait_for_line("[capture] Linked to \"latemic\" (was \"vmic\")\n", 10s)) << proc.out();
        mic.send_signal(SIGTERM);
        EXPECT_EQ(mic.wait_exit(5s), 0) << mic.err();
    }
    EXPECT_TRUE(proc.wait_for_line("[capture] Linked to \"vmic\" (was \"latemic\") (AUDIO_INPUT_DEVICE is \"latemic\", "
                                   "which is not there: the default source stands in)\n",
                                   10s))
        << proc.out();
    ProcessRunner again;
    ASSERT_NO_FATAL_FAILURE(plug_in(again));
    // The session manager moves the stream back when it rescans; on a
    // machine loaded by parallel builds that has taken over 10 s.
    const bool back = proc.wait_for_count("[capture] Linked to \"latemic\" (was \"vmic\")\n", 2, 30s);
    EXPECT_TRUE(back) << proc.out() << "fixture: " << again.out() << again.err();
    if (!back) (void)run_command("pw-link -l; pw-dump | grep -E '\"(node.name|target.object|node.target)\"' | sort | uniq -c");
    proc.send_signal(SIGTERM);
    EXPECT_EQ(proc.wait_exit(5s), 0) << proc.out() << proc.err();
    again.send_signal(SIGTERM);
    EXPECT_EQ(again.wait_exit(5s), 0) << again.err();
    EXPECT_EQ(count(proc.out(), "[capture] Linked to \"latemic\""), 2u) << proc.out();
    // Where the session manager left the stand-in's link beside the new one.
    std::printf("stand-in links removed: %zu\n", count(proc.out(), "[capture] Removed the link from \"vmic\""));
}

// A client started together with the daemon (as at boot) may send its start
// before the processing thread is ready: it takes effect once it is.
TEST_F(Daemon, StartSentDuringStartUpIsApplied) {
    ASSERT_TRUE(start());
    for (int i = 0; i < 10000 && !exists(socket); ++i) ::usleep(1000);
    TestClient client;
    ASSERT_TRUE(client.connect(socket));
    ASSERT_TRUE(client.send_command(CMD_START_CAPTURE));
    // Counted in frames: one AMPLITUDE each. The start is applied at the
    // first frame the loop processes, so a frame's AUDIO follows at once.
    int frames = 0;
    bool audio = false;
    while (!audio && frames < 20) {
        auto m = client.receive(5s);
        ASSERT_TRUE(m.has_value()) << proc.err();
        frames += m->type == static_cast<std::uint8_t>(MessageType::AMPLITUDE);
        audio = m->type == static_cast<std::uint8_t>(MessageType::AUDIO);
    }
    EXPECT_TRUE(audio) << "capture never started";
    EXPECT_LE(frames, 1);
    EXPECT_TRUE(proc.wait_for_line("[main] Capture started\n", 2s));
    proc.send_signal(SIGTERM);
    EXPECT_EQ(proc.wait_exit(5s), 0);
}

// `olvarn-audio | tee log`, then Ctrl-C: tee is gone before the daemon
// prints its shutdown lines. It must still stop in order.
TEST_F(Daemon, ALogPipeWithNoReaderDoesNotStopTheShutdown) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(proc.wait_for_line("[main] Pipeline ready", 10s)) << proc.err();
    ASSERT_TRUE(exists(socket));
    proc.close_output();
    proc.send_signal(SIGTERM);
    EXPECT_EQ(proc.wait_exit(5s), 0);
    EXPECT_FALSE(exists(socket)) << "stopped in order: the socket file is gone";
}

// Scheduling policy of each of a process's threads (field 41 of its stat;
// the name in field 2 may hold spaces, so count from its closing bracket).
std::vector<int> thread_policies(pid_t pid) {
    std::vector<int> policies;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        std::ifstream in(task.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        for (int i = 3; i <= 41 && fields >> field; ++i) {
            if (i == 41) policies.push_back(std::stoi(field));
        }
    }
    return policies;
}

// Whether this system lets this process run a thread SCHED_FIFO at all.
bool realtime_allowed() {
    bool allowed = false;
    std::thread probe([&] {
        sched_param p{};
        p.sched_priority = 1;
        allowed = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
    });
    probe.join();
    return allowed;
}

// The three process callbacks (microphone, reference, clean source) run on
// real-time threads, as any PipeWire audio client's do, so a loaded machine
// does not starve them.
TEST_F(Daemon, StreamThreadsRunRealTime) {
    if (!realtime_allowed()) GTEST_SKIP() << "this system refuses SCHED_FIFO; the daemon falls back quietly";
    ASSERT_TRUE(start());
    ASSERT_TRUE(proc.wait_for_line("[capture] State: paused -> streaming", 10s)) << proc.out() << proc.err();
    ASSERT_TRUE(proc.wait_for_line("[monitor] State: paused -> streaming", 5s)) << proc.out();
    ASSERT_TRUE(proc.wait_for_line("[main] Pipeline ready", 10s)) << proc.out();
    // Each data thread raises its own priority once it runs, a moment after
    // its stream starts (longer under the sanitizers): wait for that, bounded.
    std::vector<int> policies;
    long realtime = 0;
    for (const auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
        policies = thread_policies(proc.pid());
        realtime = std::count_if(policies.begin(), policies.end(),
                                 [](int p) { return p == SCHED_FIFO || p == SCHED_RR; });
        if (realtime >= 4) break;
        std::this_thread::sleep_for(20ms);
    }
    std::printf("%zu threads, %ld real-time\n", policies.size(), realtime);
    EXPECT_EQ(realtime, 4) << "one data thread per stream: the microphone, the monitor and the two sources";
    proc.send_signal(SIGTERM);
    EXPECT_EQ(proc.wait_exit(5s), 0);
    EXPECT_EQ(proc.err(), "") << "nothing on stderr about real-time scheduling";
}

}  // namespace
