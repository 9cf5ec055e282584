// olvarn-doctor, the built binary: what it says when it cannot start, and
// its figures on the private server against independent measurements.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sndfile.h>

#include "reference/clock_lock.h"
#include "processing/vad_detector.h"
#include "support/audio_fixtures.h"
#include "support/private_pipewire.h"
#include "support/process_runner.h"
#include "support/temp_dir.h"
#include "support/test_config.h"

namespace {

using namespace std::chrono_literals;

std::string doctor_path() { return OLVARN_DOCTOR_PATH; }

std::vector<std::string> nonempty_lines(const std::string& text) {
    std::vector<std::string> out;
    for (auto& l : split_lines(text)) {
        if (!l.empty()) out.push_back(l);
    }
    return out;
}

// A socket that accepts and never speaks: a daemon as far as connecting goes.
struct Listener {
    int fd = -1;
    explicit Listener(const std::string& path) {
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 4) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~Listener() {
        if (fd >= 0) ::close(fd);
    }
};

struct Unreachable {
    const char* name;
    friend void PrintTo(const Unreachable& c, std::ostream* os) { *os << c.name; }
    // Prepares the case in the directory; returns the socket path to give.
    std::function<std::string(const std::string& dir)> prepare;
    const char* says;
};

class DoctorCannotStart : public testing::TestWithParam<Unreachable> {};

TEST_P(DoctorCannotStart, OneClearLineAndStatusTwo) {
    const TempDir tmp;
    const std::string dir = tmp.path();
    const std::string socket = GetParam().prepare(dir);
    Listener daemon(dir + "/listening.sock");
    ASSERT_GE(daemon.fd, 0);
    // No audio server here: a runtime directory with nothing in it.
    const std::string empty = dir + "/runtime";
    ASSERT_EQ(::mkdir(empty.c_str(), 0700), 0);
    ProcessRunner doctor;
    ASSERT_TRUE(doctor.spawn_with_args(doctor_path(), {"--socket", socket},
                                       {{"XDG_RUNTIME_DIR", empty}, {"PIPEWIRE_RUNTIME_DIR", empty},
                                        {"PIPEWIRE_REMOTE", std::nullopt}}));
    EXPECT_EQ(doctor.wait_exit(10s), 2);
    EXPECT_EQ(doctor.out(), "");
    // The slot notice may come first once the daemon answered; the reason is one line.
    const auto lines = nonempty_lines(doctor.err());
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(GetParam().says), std::string::npos) << doctor.err();
    EXPECT_EQ(lines.back().rfind("olvarn-doctor: ", 0), 0u) << doctor.err();
    EXPECT_LE(lines.size(), 2u) << doctor.err();
}

INSTANTIATE_TEST_SUITE_P(
    Table, DoctorCannotStart,
    testing::Values(Unreachable{"no_daemon", [](const std::string& d) { return d + "/missing.sock"; }, "no daemon"},
                    Unreachable{"not_a_socket",
                                [](const std::string& d) {
                                    std::ofstream(d + "/file") << "x";
                                    return d + "/file";
                                },
                                "is not a socket"},
                    Unreachable{"nobody_listening",
                                [](const std::string& d) {
                                    // A socket left behind by a daemon that died.
                                    { Listener gone(d + "/stale.sock"); }
                                    return d + "/stale.sock";
                                },
                                "no daemon listening"},
                    Unreachable{"no_audio_server", [](const std::string& d) { return d + "/listening.sock"; },
                                "cannot reach the audio server"}),
    [](const testing::TestParamInfo<Unreachable>& info) { return std::string(info.param.name); });

// Not told where, a stale socket first in the list is passed over: the
// daemon further down answers, and the doctor goes on to the audio server
// (none here), where before it stopped at the stale one.
TEST(DoctorSocket, WithoutAPathAStaleSocketIsPassedOver) {
    const TempDir tmp;
    const std::string dir = tmp.path();
    { Listener gone(dir + "/stale.sock"); }
    const std::string runtime = dir + "/runtime";
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((runtime + "/olvarn").c_str(), 0700), 0);
    Listener daemon(runtime + "/olvarn/audio.sock");
    ASSERT_GE(daemon.fd, 0);
    ProcessRunner doctor;
    ASSERT_TRUE(doctor.spawn_with_args(doctor_path(), {},
                                       {{"IPC_SOCKET_PATH", dir + "/stale.sock"}, {"XDG_RUNTIME_DIR", runtime},
                                        {"PIPEWIRE_RUNTIME_DIR", runtime}, {"PIPEWIRE_REMOTE", std::nullopt}}));
    EXPECT_EQ(doctor.wait_exit(10s), 2);
    const auto lines = nonempty_lines(doctor.err());
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("cannot reach the audio server"), std::string::npos) << doctor.err();
}

// The room: olvarn-clock-mic with its echo of the default output at a gain,
// on a crystal `ppm` off, over a -60 dBFS noise floor; the daemon's own
// pipeline with a probe at the canceller's input (olvarn-probe, which serves
// the daemon's socket) is what the doctor checks, and the probe's recording
// is the independent measure of the delay, the ERLE and the utterances.
struct RoomCase {
    const char* name;
    double ppm;
    double gain;
    double drift_tolerance;
    bool speak;  // with --speak, a talker in the room says a phrase when asked
    friend void PrintTo(const RoomCase& c, std::ostream* os) { *os << c.name; }
};

struct ProbeBurst {
    double start_s = 0, end_s = 0, erle_db = 0, lag = 0;
};

// Utterances the daemon's detector (its default settings) opens on the
// processed channel of a probe recording from `from_s` to `to_s`: what the
// daemon sent the doctor while its capture was on.
int utterances_opened(const std::string& recording, double from_s, double to_s) {
    SF_INFO info{};
    SNDFILE* f = sf_open(recording.c_str(), SFM_READ, &info);
    if (f == nullptr) return -1;
    std::vector<short> all(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_short(f, all.data(), info.frames);
    sf_close(f);
    VadDetector vad(VadDetector::Config{});
    if (!vad.initialize()) return -1;
    int opened = 0;
    const auto first = static_cast<std::size_t>(from_s * 100), last = static_cast<std::size_t>(to_s * 100);
    short frame[160];
    for (std::size_t fr = first; fr < last && (fr + 1) * 160 <= static_cast<std::size_t>(info.frames); ++fr) {
        for (std::size_t i = 0; i < 160; ++i) frame[i] = all[(fr * 160 + i) * static_cast<std::size_t>(info.channels) + 2];
        const VadEvent e = vad.process_frame(frame);
        if (e == VadEvent::SpeechStart) ++opened;
        if (e == VadEvent::SpeechEnd) vad.reset();
    }
    return opened;
}

class DoctorInARoom : public testing::TestWithParam<RoomCase> {};

TEST_P(DoctorInARoom, AgreesWithTheIndependentMeasurement) {
#ifdef OLVARN_SANITIZED
    GTEST_SKIP() << "a sanitized build is too slow for real-time echo figures";
#endif
    use_private_pipewire();
    const RoomCase& c = GetParam();
    const TempDir tmp;
    const std::string dir = tmp.path();
    const std::string node = std::string("docmic-") + c.name;
    ProcessRunner mic;
    ASSERT_TRUE(mic.spawn_with_args(OLVARN_CLOCK_MIC_PATH,
                                    {"--ppm", std::to_string(c.ppm), "--gain", std::to_string(c.gain), "--name", node}));
    ASSERT_TRUE(mic.wait_for_line("[clockmic] " + node + " at", 5s)) << mic.err();
    // Ungrouped, so on two crystals the daemon and the doctor both meet the
    // drift (grouped, the server would rate-match the microphone away).
    const std::string socket = dir + "/audio.sock";
    const std::string recording = dir + "/probe.wav";
    ProcessRunner probe;
    ASSERT_TRUE(probe.spawn_with_args(OLVARN_PROBE_PATH, {"record", recording},
                                      {{"AUDIO_INPUT_DEVICE", node}, {"IPC_SOCKET_PATH", socket},
                                       {"OLVARN_TEST_NO_GROUP", "1"}}));
    ASSERT_TRUE(probe.wait_for_line("[monitor] State: paused -> streaming", 10s)) << probe.err();
    ASSERT_TRUE(probe.wait_for_line("[capture] Linked to \"" + node + "\"\n", 5s)) << probe.out();

    ProcessRunner doctor;
    std::vector<std::string> args{"--json", "--socket", socket, "--device", node};
    if (c.speak) args.emplace_back("--speak");
    ASSERT_TRUE(doctor.spawn_with_args(doctor_path(), args));
    if (c.speak) {
        EXPECT_TRUE(doctor.wait_for_line("[3/3] Speech", 45s, true)) << doctor.err();
        EXPECT_EQ(run_command("pw-play --target " + node + "-near '" + fixture_path("phrase1.wav") + "'"), 0);
    }
    const int status = doctor.wait_exit(60s);
    probe.send_signal(SIGINT);
    EXPECT_EQ(probe.wait_exit(10s), 0);
    mic.send_signal(SIGTERM);
    EXPECT_EQ(mic.wait_exit(5s), 0);
    std::printf("%s\n", doctor.out().c_str());
    // What the daemon said of the echo path and the clocks, for a figure
    // that disagrees below.
    for (const auto& l : split_lines(probe.out())) {
        if (l.rfind("[aec]", 0) == 0 || l.rfind("[main] Echo reference", 0) == 0) std::printf("daemon: %s\n", l.c_str());
    }
    for (const auto& l : split_lines(mic.err())) std::printf("fixture: %s\n", l.c_str());
    const auto report = nlohmann::json::parse(doctor.out(), nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << doctor.err() << doctor.out();
    // Whatever it found, the exit status is the report's.
    EXPECT_EQ(status, report["status"].get<int>()) << doctor.err();
    // The daemon's clean microphone carries what the daemon sends.
    std::string clean_status;
    for (const auto& check : report["checks"]) {
        if (check["name"] == "clean microphone") clean_status = check["status"];
    }
    EXPECT_EQ(clean_status, "PASS") << report.dump();
    EXPECT_TRUE(report["clean_source_dbfs"].is_number()) << report.dump();
    // The fixture's -60 dBFS of white noise at 48 kHz, two thirds of it
    // above the 8 kHz band the streams carry.
    EXPECT_NEAR(report["noise_floor_dbfs"].get<double>(), -60.0 + 10 * std::log10(1.0 / 3.0), 2.0);

    const std::string bursts = dir + "/bursts.txt";
    ASSERT_EQ(run_command(program_command(OLVARN_PROBE_PATH) + " analyze '" + recording + "' --per-burst --max-lag 4000 > '" +
                          bursts + "'"),
              0);
    std::ifstream in(bursts);
    std::string word;
    std::vector<ProbeBurst> found;
    ProbeBurst b;
    while (in >> word >> b.start_s >> b.end_s >> b.erle_db >> b.lag) found.push_back(b);
    if (c.gain == 0) {
        EXPECT_FALSE(report["echo_heard"].get<bool>());
        ASSERT_TRUE(report["checks"].is_array());
        bool said = false;
        for (const auto& check : report["checks"]) {
            if (check["name"] == "echo") {
                said = check["status"] == "PASS" && check["value"] == "no echo reaches the microphone";
            }
        }
        EXPECT_TRUE(said) << report.dump();
        return;
    }
    // The doctor's one play is the one far-end burst in the recording.
    ASSERT_EQ(found.size(), 1u) << doctor.err();
    ASSERT_TRUE(report["echo_heard"].get<bool>()) << report.dump();
    // Where the daemon locked its reference to the microphone's clock, the
    // canceller gets it the resampler's latency late: the room's own delay
    // is that much longer than the lag at the canceller's input.
    const bool locked = probe.out().find("resampling it onto the microphone's clock") != std::string::npos;
    const double room_lag = found[0].lag + (locked ? static_cast<double>(ClockLock().latency()) : 0.0);
    std::printf("probe: lag %.2f samples at the canceller (%s), room %.2f ms, ERLE %.1f dB\n", found[0].lag,
                locked ? "locked" : "one clock", room_lag / 16.0, found[0].erle_db);
    EXPECT_NEAR(report["delay_ms"].get<double>(), room_lag / 16.0, 2.0);
    // The daemon's own figure: the echo behind the reference it pairs.
    ASSERT_TRUE(report["daemon_delay_ms"].is_number()) << report.dump();
    EXPECT_NEAR(report["daemon_delay_ms"].get<double>(), found[0].lag / 16.0, 2.0);
    std::string echo_text;
    for (const auto& check : report["checks"]) {
        if (check["name"] == "echo") echo_text = check["value"];
    }
    EXPECT_NE(echo_text.find("; the daemon measured " + std::to_string(report["daemon_delay_ms"].get<int>()) + " ms"),
              std::string::npos)
        << echo_text;
    // On one clock the canceller has long settled and both figures are
    // steady. On two the daemon's lock is still pulling in over its first
    // minute while the doctor plays, and the reduction moves by tens of dB
    // within the play: two windows a few frames apart then differ by more
    // than the figure's own meaning, so only delay and drift are compared.
    if (c.ppm == 0) {
        EXPECT_NEAR(report["erle_db"].get<double>(), found[0].erle_db, 3.0);
    }
    EXPECT_NEAR(report["drift_ppm"].get<double>(), c.ppm, c.drift_tolerance);
    const int opened = utterances_opened(recording, found[0].start_s - 0.1, found[0].end_s + 0.5);
    ASSERT_GE(opened, 0);
    EXPECT_EQ(report["echo_opened_utterance"].get<bool>(), opened > 0);
    if (c.speak) {
        ASSERT_TRUE(report["speech_level_dbfs"].is_number()) << report.dump();
        // The phrase is spoken at about -20 dBFS, far above the noise.
        EXPECT_GT(report["speech_level_dbfs"].get<double>(), -30.0);
        bool detected = false;
        for (const auto& check : report["checks"]) {
            if (check["name"] == "speech detected") detected = check["status"] == "PASS";
        }
        EXPECT_TRUE(detected) << report.dump();
    }
    if (std::fabs(c.ppm) > 20) {
        EXPECT_NE(report.dump().find("two clocks"), std::string::npos) << report.dump();
    } else {
        EXPECT_EQ(report.dump().find("two clocks"), std::string::npos) << report.dump();
    }
    // A speaker wired the other way round is said, as information: its
    // level is the echo's magnitude.
    EXPECT_EQ(report["echo_inverted"].get<bool>(), c.gain < 0) << report.dump();
    EXPECT_NEAR(report["echo_level_db"].get<double>(), 20 * std::log10(std::fabs(c.gain)), 1.5) << report.dump();
    if (c.gain < 0) {
        EXPECT_NE(report.dump().find("inverted polarity"), std::string::npos) << report.dump();
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DoctorInARoom,
                         testing::Values(RoomCase{"one_clock_and_speech", 0, 1.0, 5.0, true},
                                         RoomCase{"two_clocks_100ppm", 100, 1.0, 20.0, false},
                                         RoomCase{"inverted_one_clock", 0, -0.7, 5.0, false},
                                         RoomCase{"no_echo", 0, 0.0, 0.0, false}),
                         [](const testing::TestParamInfo<RoomCase>& info) { return std::string(info.param.name); });

// The daemon on one microphone, the doctor on another that hears the echo
// (AUDIO_INPUT_DEVICE set only in the daemon's unit, say): the daemon's
// processed audio is silence, which measures nothing. The doctor says the
// reduction is unmeasured and why, and that the two floors cannot be one
// microphone; it never reports a reduction it did not measure.
TEST(DoctorOnAnotherMicrophone, NeverPassesAnUnmeasuredReduction) {
#ifdef OLVARN_SANITIZED
    GTEST_SKIP() << "a sanitized build is too slow for real-time echo figures";
#endif
    use_private_pipewire();
    const TempDir tmp;
    const std::string socket = tmp.path() + "/audio.sock";
    ProcessRunner heard, muted;
    // On the graph's clock: the daemon's streams are grouped with the output.
    ASSERT_TRUE(heard.spawn_with_args(OLVARN_CLOCK_MIC_PATH,
                                      {"--gain", "1.0", "--name", "docmic-heard", "--clock", "graph"}));
    ASSERT_TRUE(muted.spawn_with_args(OLVARN_CLOCK_MIC_PATH, {"--gain", "0", "--noise-dbfs", "-200", "--name",
                                                              "docmic-muted", "--clock", "graph"}));
    ASSERT_TRUE(heard.wait_for_line("[clockmic] docmic-heard at", 5s)) << heard.err();
    ASSERT_TRUE(muted.wait_for_line("[clockmic] docmic-muted at", 5s)) << muted.err();
    ProcessRunner daemon;
    ASSERT_TRUE(daemon.spawn(OLVARN_DAEMON_PATH, {{"AUDIO_INPUT_DEVICE", "docmic-muted"}, {"IPC_SOCKET_PATH", socket}}));
    ASSERT_TRUE(daemon.wait_for_line("[capture] State: paused -> streaming", 10s)) << daemon.err();
    ASSERT_TRUE(daemon.wait_for_line("[capture] Linked to \"docmic-muted\"\n", 5s)) << daemon.out();

    ProcessRunner doctor;
    ASSERT_TRUE(doctor.spawn_with_args(doctor_path(), {"--json", "--socket", socket, "--device", "docmic-heard"}));
    const int status = doctor.wait_exit(60s);
    daemon.send_signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(10s), 0);
    for (ProcessRunner* m : {&heard, &muted}) {
        m->send_signal(SIGTERM);
        EXPECT_EQ(m->wait_exit(5s), 0);
    }
    std::printf("%s\n", doctor.out().c_str());
    const auto report = nlohmann::json::parse(doctor.out(), nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << doctor.err() << doctor.out();
    EXPECT_EQ(status, 2);
    EXPECT_EQ(report["status"].get<int>(), 2);
    ASSERT_TRUE(report["echo_heard"].get<bool>()) << report.dump();
    EXPECT_TRUE(report["erle_db"].is_null()) << report.dump();
    std::map<std::string, nlohmann::json> checks;
    for (const auto& check : report["checks"]) checks[check["name"].get<std::string>()] = check;
    ASSERT_EQ(checks.count("echo cancellation"), 1u) << report.dump();
    EXPECT_EQ(checks["echo cancellation"]["status"], "FAIL");
    EXPECT_NE(checks["echo cancellation"]["value"].get<std::string>().find("unmeasured"), std::string::npos);
    EXPECT_NE(checks["echo cancellation"]["advice"].get<std::string>().find("--device"), std::string::npos);
    ASSERT_EQ(checks.count("same microphone"), 1u) << report.dump();
    EXPECT_EQ(checks["same microphone"]["status"], "WARN");
    EXPECT_NE(checks["same microphone"]["advice"].get<std::string>().find("AUDIO_INPUT_DEVICE"), std::string::npos);
}

}  // namespace

// A microphone with no noise of its own (the private server's virtual one):
// the daemon takes the echo to digital silence, and the doctor, which
// measured that microphone's floor as digital silence in the quiet room,
// reports the reduction as at least the echo over that floor.
TEST(DoctorOnANoiselessMicrophone, ReportsTheReductionToSilence) {
#ifdef OLVARN_SANITIZED
    GTEST_SKIP() << "a sanitized build is too slow for real-time echo figures";
#endif
    use_private_pipewire();
    const TempDir tmp;
    const std::string socket = tmp.path() + "/audio.sock";
    ProcessRunner mic;
    ASSERT_TRUE(mic.spawn_with_args(OLVARN_CLOCK_MIC_PATH, {"--gain", "1.0", "--noise-dbfs", "-200", "--name",
                                                            "docmic-noiseless", "--clock", "graph"}));
    ASSERT_TRUE(mic.wait_for_line("[clockmic] docmic-noiseless at", 5s)) << mic.err();
    ProcessRunner daemon;
    ASSERT_TRUE(
        daemon.spawn(OLVARN_DAEMON_PATH, {{"AUDIO_INPUT_DEVICE", "docmic-noiseless"}, {"IPC_SOCKET_PATH", socket}}));
    ASSERT_TRUE(daemon.wait_for_line("[capture] Linked to \"docmic-noiseless\"\n", 10s)) << daemon.out();

    ProcessRunner doctor;
    ASSERT_TRUE(doctor.spawn_with_args(doctor_path(), {"--json", "--socket", socket, "--device", "docmic-noiseless"}));
    (void)doctor.wait_exit(60s);
    daemon.send_signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(10s), 0);
    mic.send_signal(SIGTERM);
    EXPECT_EQ(mic.wait_exit(5s), 0);
    std::printf("%s\n", doctor.out().c_str());
    const auto report = nlohmann::json::parse(doctor.out(), nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << doctor.err() << doctor.out();
    ASSERT_TRUE(report["echo_heard"].get<bool>()) << report.dump();
    EXPECT_TRUE(report["erle_db"].is_number()) << report.dump();
    std::map<std::string, nlohmann::json> checks;
    for (const auto& check : report["checks"]) checks[check["name"].get<std::string>()] = check;
    ASSERT_EQ(checks.count("echo cancellation"), 1u) << report.dump();
    EXPECT_EQ(checks["echo cancellation"]["status"], "PASS") << checks["echo cancellation"].dump();
}
