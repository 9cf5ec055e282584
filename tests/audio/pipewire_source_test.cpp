// The daemon's clean microphone on the private PipeWire server, recorded by
// real clients: pw-record (the PipeWire API) and parecord (the PulseAudio
// API, through pipewire-pulse), as assistants and recorders open it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_format.h"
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
constexpr const char* kNode = "olvarn-clean-mic";

std::string capture_command(const char* command) {
    std::string out;
    FILE* p = ::popen(command, "r");
    if (p == nullptr) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

nlohmann::json pw_dump() {
    auto j = nlohmann::json::parse(capture_command("pw-dump 2>/dev/null"), nullptr, false);
    return j.is_array() ? j : nlohmann::json::array();
}

// Id of the node called `name` of `media_class` (any when empty), or -1.
int node_id(const nlohmann::json& dump, const std::string& name, const std::string& media_class = "") {
    for (const auto& o : dump) {
        if (o.value("type", "") != "PipeWire:Interface:Node") continue;
        const auto& props = o["info"]["props"];
        if (props.value("node.name", "") != name) continue;
        if (!media_class.empty() && props.value("media.class", "") != media_class) continue;
        return o.value("id", -1);
    }
    return -1;
}

// A property that is a number or a text, depending on who set it, as text.
std::string prop_text(const nlohmann::json& props, const char* key) {
    if (!props.contains(key)) return "";
    std::string v = props[key].dump();
    v.erase(std::remove(v.begin(), v.end(), '"'), v.end());
    return v;
}

// Names of the nodes linked into the microphone stream of the daemon `pid`.
std::vector<std::string> microphone_peers(const nlohmann::json& dump, int pid) {
    std::set<std::string> clients;
    for (const auto& o : dump) {
        if (o.value("type", "") != "PipeWire:Interface:Client") continue;
        if (prop_text(o["info"]["props"], "application.process.id") == std::to_string(pid)) {
            clients.insert(std::to_string(o.value("id", -1)));
        }
    }
    std::set<int> capture_ids;
    std::map<int, std::string> names;
    for (const auto& o : dump) {
        if (o.value("type", "") != "PipeWire:Interface:Node") continue;
        const auto& props = o["info"]["props"];
        names[o.value("id", -1)] = props.value("node.name", "");
        if (props.value("media.class", "") == "Stream/Input/Audio" && clients.count(prop_text(props, "client.id")) &&
            !props.contains("stream.capture.sink")) {
            capture_ids.insert(o.value("id", -1));
        }
    }
    std::vector<std::string> peers;
    for (const auto& o : dump) {
        if (o.value("type", "") != "PipeWire:Interface:Link") continue;
        if (capture_ids.count(o["info"].value("input-node-id", -1))) {
            peers.push_back(names[o["info"].value("output-node-id", -1)]);
        }
    }
    return peers;
}

bool wait_until(const std::function<bool()>& ok, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
        if (ok()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return ok();
}

off_t file_size(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// S16LE samples of a headerless file (parecord --raw: its WAV header is
// only right when it had time to finish the file).
Samples read_raw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Samples s(bytes.size() / 2);
    for (std::size_t i = 0; i < s.size(); ++i) {
        s[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                         (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
    }
    return s;
}

// A recorder of the clean microphone at 16 kHz mono S16LE into a WAV file.
class Recorder {
public:
    enum class Api { PipeWire, Pulse };
    Recorder(Api api, std::string path, std::string node = kNode)
        : api(api), path(std::move(path)), node(std::move(node)) {}

    bool start() {
        ::unlink(path.c_str());  // streaming() goes by the file's size
        if (api == Api::PipeWire) {
            return proc.spawn_with_args("/usr/bin/pw-record", {"--target", node, "--rate", "16000", "--channels", "1",
                                                               "--format", "s16", path});
        }
        // Small fragments, as a satellite asks for: the server's default
        // holds two seconds back, lost when the recording is stopped.
        return proc.spawn_with_args("/usr/bin/parecord",
                                    {std::string("--device=") + node, "--rate=16000", "--channels=1", "--format=s16le",
                                     "--latency-msec=20", "--raw", path});
    }
    // Audio is arriving: the file has grown past its header and a cycle.
    bool streaming() {
        return wait_until([this] { return file_size(path) > 4096; }, 10s);
    }
    void pause() { proc.send_signal(SIGSTOP); }
    void resume() { proc.send_signal(SIGCONT); }
    // Ends the recording as Ctrl-C does (the file is finished; pw-record
    // then exits with status 1) and reads it.
    Samples finish() {
        proc.send_signal(SIGINT);
        EXPECT_NE(proc.wait_exit(10s), -1) << path << "\n" << proc.err();
        Samples s = api == Api::PipeWire ? read_wav(path) : read_raw(path);
        EXPECT_FALSE(s.empty()) << path;
        return s;
    }

    const Api api;
    const std::string path;
    const std::string node;

private:
    ProcessRunner proc;
};

constexpr int kOnsetThreshold = 2000;

// The best normalized correlation of `segment` with `recording` starting at
// any sample from `from` to `to`.
double best_correlation(const Samples& segment, const Samples& recording, long from, long to) {
    double seg_energy = 0;
    for (const auto s : segment) seg_energy += static_cast<double>(s) * s;
    if (seg_energy <= 0) return 0;
    double best = 0;
    for (long at = from; at <= to; ++at) {
        if (at < 0 || at + static_cast<long>(segment.size()) > static_cast<long>(recording.size())) continue;
        double dot = 0;
        double rec_energy = 0;
        for (std::size_t i = 0; i < segment.size(); ++i) {
            const double r = recording[static_cast<std::size_t>(at) + i];
            dot += segment[i] * r;
            rec_energy += r * r;
        }
        if (rec_energy > 0) best = std::max(best, dot / std::sqrt(seg_energy * rec_energy));
    }
    return best;
}

// Where in `recording` the onsets put the start of `segment`.
long onset_lag(const Samples& segment, const Samples& recording) {
    return static_cast<long>(first_above(recording, kOnsetThreshold)) -
           static_cast<long>(first_above(segment, kOnsetThreshold));
}

// The best normalized correlation of `segment` within `recording`, looked
// for around where its onset suggests and then sample by sample.
double correlation_in(const Samples& segment, const Samples& recording) {
    if (segment.empty() || recording.size() < segment.size()) return 0;
    const long around = onset_lag(segment, recording);
    return best_correlation(segment, recording, around - 800, around + 800);
}

#ifdef OLVARN_SANITIZED
// The segment in four quarters, each at the lag that fits it best within
// `slack` samples of the whole one's: how many of them are in the recording
// line for line. A gap the source gave for a late frame shifts what follows
// it and spoils one quarter, not the rest.
int quarters_in(const Samples& segment, const Samples& recording, long slack = 4000) {
    if (segment.size() < 4 || recording.size() < segment.size()) return 0;
    const long around = onset_lag(segment, recording);
    const std::size_t q = segment.size() / 4;
    int good = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const Samples quarter(segment.begin() + static_cast<long>(k * q), segment.begin() + static_cast<long>((k + 1) * q));
        const long at = around + static_cast<long>(k * q);
        if (best_correlation(quarter, recording, at - slack, at + slack) >= 0.95) ++good;
    }
    return good;
}
#endif

class CleanSource : public ::testing::Test {
protected:
    void SetUp() override {
        use_private_pipewire();
        dir = tmp.path();
        socket = dir + "/audio.sock";
    }
    void TearDown() override {
        for (ProcessRunner* p : {&daemon, &second}) {
            if (p->pid() > 0) {
                p->send_signal(SIGTERM);
                p->wait_exit(10s);
            }
        }
    }

    // The daemon as the assistant's front end runs it, with a client that
    // keeps capture on and never sees an utterance end (so every frame is
    // streamed).
    void start_daemon(std::map<std::string, std::optional<std::string>> env = {}) { start(daemon, std::move(env)); }
    void start(ProcessRunner& p, std::map<std::string, std::optional<std::string>> env = {}) {
        env.emplace("IPC_SOCKET_PATH", socket);
        env.emplace("VAD_MIN_SPEECH_MS", "60000");
        env.emplace("VAD_MAX_UTTERANCE_MS", "60000");
        ASSERT_TRUE(p.spawn(daemon_path(), env));
        ASSERT_TRUE(p.wait_for_line("[main] Pipeline ready", 15s)) << p.out() << p.err();
        ASSERT_TRUE(p.wait_for_line("[capture] State: paused -> streaming", 10s)) << p.out();
        ASSERT_TRUE(wait_until([] { return node_id(pw_dump(), kNode, "Audio/Source") >= 0; }, 10s));
    }

    void connect_client() {
        ASSERT_TRUE(client.connect(socket));
        ASSERT_TRUE(client.send_command(CMD_START_CAPTURE));
    }

    // The socket's AUDIO frames until `frames` of them have come.
    Samples socket_frames(std::size_t frames) {
        Samples out;
        std::size_t seen = 0;
        while (seen < frames) {
            auto m = client.receive(5s);
            if (!m) break;
            if (m->type != AUDIO) continue;
            for (std::size_t i = 0; i + 1 < m->payload.size(); i += 2) {
                out.push_back(static_cast<std::int16_t>(m->payload[i] | (m->payload[i + 1] << 8)));
            }
            ++seen;
        }
        return out;
    }

    std::string path(const std::string& name) const { return dir + "/" + name; }

    TempDir tmp;
    std::string dir;
    std::string socket;
    ProcessRunner daemon;
    ProcessRunner second;
    TestClient client;
};

// Three recorders at once, through both APIs, get the audio the socket
// sends: the phrase spoken into the microphone is in each recording, line
// for line after the graph's two rate conversions.
TEST_F(CleanSource, ThreeRecordersThroughBothApisGetTheSocketsAudio) {
    start_daemon();
    connect_client();
    std::vector<std::unique_ptr<Recorder>> recorders;
    recorders.push_back(std::make_unique<Recorder>(Recorder::Api::PipeWire, path("pw1.wav")));
    recorders.push_back(std::make_unique<Recorder>(Recorder::Api::Pulse, path("pa1.raw")));
    recorders.push_back(std::make_unique<Recorder>(Recorder::Api::PipeWire, path("pw2.wav")));
    for (auto& r : recorders) ASSERT_TRUE(r->start());
    for (auto& r : recorders) ASSERT_TRUE(r->streaming()) << r->path;

    const Samples phrase = read_wav(fixture_path("phrase2.wav"));
    ASSERT_FALSE(phrase.empty());
    // Frames from now until well after the phrase: it plays meanwhile.
    std::thread play([] { EXPECT_TRUE(play_file(fixture_path("phrase2.wav"))); });
    const Samples sent = socket_frames(phrase.size() / FRAME_SAMPLES + 150);
    play.join();
    const std::size_t begin = first_above(sent, 2000);
    const std::size_t end = last_above(sent, 2000);
    ASSERT_LT(begin, end) << "the phrase did not reach the socket";
    const Samples spoken(sent.begin() + static_cast<long>(begin), sent.begin() + static_cast<long>(end));

    for (auto& r : recorders) {
        const Samples recorded = r->finish();
#ifndef OLVARN_SANITIZED
        EXPECT_GE(correlation_in(spoken, recorded), 0.95) << r->path;
#else
        // Several times slower, on a loaded machine a frame can come after
        // the read that needed it: one counted gap, and the rest line for line.
        const int good = quarters_in(spoken, recorded);
        EXPECT_GE(good, 3) << r->path << "\n" << daemon.err();
        if (good < 4) {
            EXPECT_NE(daemon.err().find("[source] Underrun"), std::string::npos) << daemon.err();
        }
#endif
    }
#ifndef OLVARN_SANITIZED
    EXPECT_EQ(daemon.err().find("[source]"), std::string::npos) << daemon.err();
#endif
}

// The echo-cancelled microphone carries the microphone with only the echo
// taken out: with nothing playing, the phrase spoken into the microphone at
// its own level, line for line, where the clean one's gain has raised it.
// Switched off, there is no such node.
TEST_F(CleanSource, TheEchoCancelledMicrophoneIsTheMicrophoneWithoutTheCleanUp) {
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    ASSERT_TRUE(wait_until([] { return node_id(pw_dump(), "olvarn-aec-mic", "Audio/Source") >= 0; }, 10s));
    Recorder aec(Recorder::Api::PipeWire, path("aec.wav"), "olvarn-aec-mic");
    Recorder clean(Recorder::Api::PipeWire, path("clean.wav"));
    ASSERT_TRUE(aec.start());
    ASSERT_TRUE(clean.start());
    ASSERT_TRUE(aec.streaming());
    ASSERT_TRUE(clean.streaming());
    const Samples phrase = read_wav(fixture_path("phrase2.wav"));
    ASSERT_FALSE(phrase.empty());
    ASSERT_TRUE(play_file(fixture_path("phrase2.wav")));
    std::this_thread::sleep_for(500ms);
    const Samples heard = aec.finish();
    const Samples cleaned = clean.finish();
    const Samples spoken(phrase.begin() + static_cast<long>(first_above(phrase, 300)),
                         phrase.begin() + static_cast<long>(last_above(phrase, 300)));
    const double aec_match = correlation_in(spoken, heard);
    const double level_db = 20.0 * std::log10(active_rms(heard) / active_rms(phrase));
    const double clean_db = 20.0 * std::log10(active_rms(cleaned) / active_rms(phrase));
    std::printf("echo-cancelled microphone: correlation %.3f with the phrase, level %+.1f dB (clean %+.1f dB)\n",
                aec_match, level_db, clean_db);
    EXPECT_GE(aec_match, 0.95);
    EXPECT_NEAR(level_db, 0.0, 1.0) << "the echo-cancelled microphone's level was changed";
    EXPECT_NE(daemon.out().find("[aec-source] Publishing the echo-cancelled microphone as \"olvarn-aec-mic\""),
              std::string::npos)
        << daemon.out();

    daemon.send_signal(SIGTERM);
    ASSERT_EQ(daemon.wait_exit(10s), 0) << daemon.err();
    ASSERT_NO_FATAL_FAILURE(start(second, {{"AEC_SOURCE", "0"}}));
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(node_id(pw_dump(), "olvarn-aec-mic"), 0) << "AEC_SOURCE=0 still published it";
}

// Made the default input, the clean microphone is never what the daemon's
// own microphone stream captures: it takes the real microphone instead.
// Named as the device, the daemon refuses with one line.
TEST_F(CleanSource, TheMicrophoneNeverCapturesItsOwnSource) {
    start_daemon();
    const auto dump = pw_dump();
    const int clean = node_id(dump, kNode, "Audio/Source");
    const int vmic = node_id(dump, "vmic");
    ASSERT_GE(clean, 0);
    ASSERT_GE(vmic, 0);
    // Whatever happens below, the shared server's default input is vmic again.
    struct RestoreDefault {
        int id;
        ~RestoreDefault() {
            run_command("wpctl set-default " + std::to_string(id));
            wait_until([] { return capture_command("wpctl inspect @DEFAULT_AUDIO_SOURCE@ 2>/dev/null")
                                       .find("node.name = \"vmic\"") != std::string::npos; },
                       10s);
        }
    } restore{vmic};
    ASSERT_EQ(run_command("wpctl set-default " + std::to_string(clean)), 0);
    ASSERT_TRUE(wait_until([] { return capture_command("wpctl inspect @DEFAULT_AUDIO_SOURCE@ 2>/dev/null")
                                           .find(std::string("node.name = \"") + kNode) != std::string::npos; },
                           10s));

    // A daemon started while the clean microphone is the default (at boot,
    // say) finds its own node the default the moment it appears.
    daemon.send_signal(SIGTERM);
    ASSERT_EQ(daemon.wait_exit(10s), 0);
    start(second);
    std::vector<std::string> peers;
    ASSERT_TRUE(wait_until([&] { return !(peers = microphone_peers(pw_dump(), second.pid())).empty(); }, 10s));
    EXPECT_EQ(peers, std::vector<std::string>{"vmic"});
    // And it hears the real microphone.
    connect_client();
    std::thread play([] { EXPECT_TRUE(play_file(fixture_path("phrase1.wav"))); });
    const Samples sent = socket_frames(300);
    play.join();
    EXPECT_LT(first_above(sent, 2000), sent.size()) << "the phrase did not reach the daemon";

    // The doctor, told the default microphone, would get the clean one: it
    // stops and says what to give instead.
    ProcessRunner doctor;
    ASSERT_TRUE(doctor.spawn_with_args(OLVARN_DOCTOR_PATH, {"--socket", socket, "--device", "default"}));
    EXPECT_EQ(doctor.wait_exit(20s), 2);
    EXPECT_NE(doctor.err().find("is olvarn-clean-mic, the daemon's clean microphone, not the raw one"),
              std::string::npos)
        << doctor.err();

    ProcessRunner refused;
    ASSERT_TRUE(refused.spawn(daemon_path(), {{"IPC_SOCKET_PATH", path("other.sock")}, {"AUDIO_INPUT_DEVICE", kNode}}));
    EXPECT_EQ(refused.wait_exit(10s), 1);
    EXPECT_NE(refused.err().find("[main] AUDIO_INPUT_DEVICE names the daemon's own clean microphone \"olvarn-clean-mic\""),
              std::string::npos)
        << refused.err();
}

// A microphone that stops (its device hangs) leaves the node in place
// carrying silence, said once in the log; recorders carry on, and hear the
// microphone again once the server has moved the stream to another one.
TEST_F(CleanSource, ALostMicrophoneIsSilenceSaidOnce) {
    ProcessRunner mic;
    ASSERT_TRUE(mic.spawn_with_args("/usr/bin/pw-loopback",
                                    {"--capture-props=media.class=Audio/Sink node.name=lostfeed audio.position=[MONO]",
                                     "--playback-props=media.class=Audio/Source node.name=lostmic audio.position=[MONO]"}));
    ASSERT_TRUE(wait_until([] { return node_id(pw_dump(), "lostmic") >= 0; }, 10s));
    start_daemon({{"AUDIO_INPUT_DEVICE", "lostmic"}});
    Recorder recorder(Recorder::Api::PipeWire, path("lost.wav"));
    ASSERT_TRUE(recorder.start());
    ASSERT_TRUE(recorder.streaming());
    ASSERT_EQ(run_command("timeout 30 pw-play --target lostfeed '" + fixture_path("phrase1.wav") + "'"), 0);

    mic.send_signal(SIGSTOP);
    ASSERT_TRUE(daemon.wait_for_line("[source] No microphone audio: the clean microphone carries silence", 10s, true))
        << daemon.err();
    // The device goes away for good: the server gives the stream the default
    // microphone.
    mic.send_signal(SIGKILL);
    mic.send_signal(SIGCONT);
    mic.wait_exit(5s);
    ASSERT_TRUE(daemon.wait_for_line("[source] Microphone audio is back", 10s)) << daemon.out() << daemon.err();
    ASSERT_TRUE(play_file(fixture_path("phrase3.wav")));

    // Both phrases, with the lost microphone's silence between them.
    const Samples recorded = recorder.finish();
    const std::size_t begin = first_above(recorded, 2000);
    const std::size_t end = last_above(recorded, 2000);
    ASSERT_LT(begin, end);
    std::size_t longest_silence = 0;
    for (std::size_t i = begin, run = 0; i < end; ++i) {
        run = std::abs(recorded[i]) <= 2 ? run + 1 : 0;
        longest_silence = std::max(longest_silence, run);
    }
    EXPECT_GE(longest_silence, static_cast<std::size_t>(SAMPLE_RATE / 2));
    EXPECT_GE(end - begin, longest_silence + read_wav(fixture_path("phrase1.wav")).size() / 2);

    const std::string& err = daemon.err();
    std::size_t said = 0;
    for (auto p = err.find("No microphone audio"); p != std::string::npos; p = err.find("No microphone audio", p + 1)) ++said;
    EXPECT_EQ(said, 1u) << err;
#ifndef OLVARN_SANITIZED
    // The stall itself is no underrun. (The player leaving the loopback
    // rearranges the graph just before it, and the microphone can lose a
    // cycle there: that one is a real underrun, and is said.)
    EXPECT_EQ(err.find("[source] Underrun", err.find("No microphone audio")), std::string::npos) << err;
#endif
}

// Recorders coming and going, and one that stops reading altogether: the
// others and the socket carry on untouched. Stopping the daemon with a
// recorder attached takes the node away in order.
TEST_F(CleanSource, ConsumersComeGoAndStallWithoutEffect) {
    start_daemon();
    connect_client();
    for (int round = 0; round < 4; ++round) {
        Recorder a(Recorder::Api::PipeWire, path("a.wav"));
        Recorder b(Recorder::Api::Pulse, path("b.raw"));
        ASSERT_TRUE(a.start());
        ASSERT_TRUE(b.start());
        ASSERT_TRUE(a.streaming());
        ASSERT_TRUE(b.streaming());
        (void)a.finish();
        (void)b.finish();
    }

    Recorder healthy(Recorder::Api::PipeWire, path("healthy.wav"));
    Recorder stalled(Recorder::Api::PipeWire, path("stalled.wav"));
    Recorder pulse(Recorder::Api::Pulse, path("pulse.raw"));
    for (Recorder* r : {&healthy, &stalled, &pulse}) {
        ASSERT_TRUE(r->start());
        ASSERT_TRUE(r->streaming()) << r->path;
    }
    stalled.pause();
    const Samples phrase = read_wav(fixture_path("phrase4.wav"));
    std::thread play([] { EXPECT_TRUE(play_file(fixture_path("phrase4.wav"))); });
    // Every frame of the phrase and a second after it reaches the socket.
    const Samples sent = socket_frames(phrase.size() / FRAME_SAMPLES + 150);
    play.join();
    ASSERT_EQ(sent.size(), (phrase.size() / FRAME_SAMPLES + 150) * FRAME_SAMPLES);
    const std::size_t begin = first_above(sent, 2000);
    const std::size_t end = last_above(sent, 2000);
    ASSERT_LT(begin, end);
    const Samples spoken(sent.begin() + static_cast<long>(begin), sent.begin() + static_cast<long>(end));
    EXPECT_GE(correlation_in(spoken, healthy.finish()), 0.95);
    EXPECT_GE(correlation_in(spoken, pulse.finish()), 0.95);
    stalled.resume();

    Recorder attached(Recorder::Api::PipeWire, path("attached.wav"));
    ASSERT_TRUE(attached.start());
    ASSERT_TRUE(attached.streaming());
    daemon.send_signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(10s), 0) << daemon.out() << daemon.err();
    EXPECT_NE(daemon.out().find("[source] Stopped"), std::string::npos);
    EXPECT_LT(node_id(pw_dump(), kNode), 0) << "the node outlived the daemon";
    (void)stalled.finish();
    (void)attached.finish();
    // No audio lost on the way in, and the microphone never missed. (A
    // recorder joining, stopping or resuming rearranges the graph, which
    // can cost the others a read's worth of silence or a skip now and then,
    // away from the phrase the correlations above check: not checked here.)
    const std::string& err = daemon.err();
    EXPECT_EQ(err.find("overflow"), std::string::npos) << err;
    EXPECT_EQ(err.find("No microphone audio"), std::string::npos) << err;
}

}  // namespace
