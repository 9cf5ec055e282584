// olvarn-doctor: checks a running olvarn-audio daemon on this machine (the
// quiet room, the echo, optionally speech) and says in plain words what to
// change. See the README's section on it.
#include <fcntl.h>
#include <pipewire/pipewire.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_format.h"
#include "audio/timed_ring.h"
#include "doctor_analysis.h"
#include "doctor_streams.h"
#include "ipc/echo_delay_file.h"
#include "ipc/protocol.h"
#include "ipc/socket_paths.h"

namespace {

// The delay the daemon wrote beside its socket: one small number; anything
// else there is ignored.
std::optional<int> read_daemon_echo_delay(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr) return std::nullopt;
    char text[32] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = '\0';
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || (*end != '\n' && *end != '\0') || v < 0 || v > 1000) return std::nullopt;
    return static_cast<int>(v);
}

using namespace doctor;
using Clock = std::chrono::steady_clock;

std::atomic<bool> g_interrupted{false};
extern "C" void on_signal(int) { g_interrupted.store(true); }

// The report goes to the original standard output and progress to the
// original standard error; the library's and the streams' own lines go to
// /dev/null (or, with --verbose, to standard error).
FILE* g_report = stdout;
FILE* g_progress = stderr;

void redirect_library_output(bool verbose) {
    std::fflush(stdout);
    std::fflush(stderr);
    const int out = ::dup(STDOUT_FILENO);
    const int err = ::dup(STDERR_FILENO);
    if (out < 0 || err < 0) return;
    g_report = ::fdopen(out, "w");
    g_progress = ::fdopen(err, "w");
    if (g_report == nullptr || g_progress == nullptr) {
        g_report = stdout;
        g_progress = stderr;
        return;
    }
    std::setvbuf(g_progress, nullptr, _IONBF, 0);
    const int sink = verbose ? err : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (sink < 0) return;
    ::dup2(sink, STDOUT_FILENO);
    if (!verbose) ::dup2(sink, STDERR_FILENO);
}

struct Options {
    std::string socket_path;
    std::vector<std::string> socket_tried;  // where it was looked for, when not given
    std::string device;
    std::string clean_source;  // the daemon's CLEAN_SOURCE_NAME
    bool clean_off = false;    // its CLEAN_SOURCE=0
    bool json = false;
    bool speak = false;
    bool verbose = false;
    double quiet_s = 5;
    double echo_s = 20;
    double level_dbfs = -20;
};

struct Connection {
    int fd = -1;
    ~Connection() {
        if (fd >= 0) ::close(fd);
    }
    bool send(std::uint8_t type) const {
        std::uint8_t bytes[HEADER_SIZE];
        encode_header(type, 0, bytes);
        return ::send(fd, bytes, HEADER_SIZE, MSG_NOSIGNAL) == static_cast<ssize_t>(HEADER_SIZE);
    }
};

// One clear line on why the daemon cannot be reached, or none. With no path
// given, each of `tried` in order, the first that accepts a connection
// (`path` is then set to it): a stale socket of a daemon that died is
// passed over.
std::optional<std::string> connect_daemon(std::string& path, const std::vector<std::string>& tried, Connection& c) {
    if (tried.size() > 1) {
        SocketConnection first = connect_first(tried);
        if (first.fd < 0) {
            return "no daemon: cannot connect to " + first.why +
                   "; is olvarn-audio running? Give its IPC_SOCKET_PATH with --socket";
        }
        c.fd = first.fd;
        path = first.path;
        return std::nullopt;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return "no daemon: " + path + " does not exist (" + std::strerror(errno) +
               "); is olvarn-audio running, and is this its IPC_SOCKET_PATH?";
    }
    if (!S_ISSOCK(st.st_mode)) return path + " is not a socket; give the daemon's socket with --socket";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) return path + ": path too long for a socket";
    std::memcpy(addr.sun_path, path.data(), path.size());
    c.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c.fd < 0) return std::string("cannot create a socket: ") + std::strerror(errno);
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        return "no daemon listening on " + path + " (" + std::strerror(errno) + ")";
    }
    return std::nullopt;
}

// What the daemon and the two streams gave during one step.
struct Capture {
    std::vector<float> levels;            // AMPLITUDE, one per frame
    std::vector<double> level_times;      // seconds into the step, on arrival
    std::vector<double> speech_starts;    // VAD_START, seconds into the step
    Samples mic, monitor, clean;
    SampleTime mic_start = TimedRing::kNever, monitor_start = TimedRing::kNever, clean_start = TimedRing::kNever;
    bool daemon_gone = false;
};

class Doctor {
public:
    explicit Doctor(const Options& o) : opt(o) {}

    int run() {
        Connection daemon_link;
        if (auto why = connect_daemon(opt.socket_path, opt.socket_tried, daemon_link)) return fail_early(*why);
        conn = &daemon_link;
        progress("olvarn-doctor takes the daemon's one client slot: a running assistant is disconnected "
                 "while it runs (it reconnects after).\n");
        pw_init(nullptr, nullptr);
        DoctorCapture mic_stream(mic_ring, DoctorCapture::Source::Microphone, opt.device);
        DoctorCapture monitor_stream(monitor_ring, DoctorCapture::Source::Monitor, opt.device);
        if (!mic_stream.start() || !monitor_stream.start()) {
            return fail_early("cannot reach the audio server (PipeWire): is it running for this user?");
        }
        // The default source may be the daemon's own clean microphone (the
        // README sets it so): recording it as the raw one would measure the
        // canceller's output as the room.
        // So may its echo-cancelled one.
        if (const std::string linked = wait_for_link(mic_stream);
            !linked.empty() && (linked == opt.clean_source || linked == "olvarn-aec-mic")) {
            return fail_early("the microphone given (--device " + opt.device + ") is " + linked + ", the daemon's " +
                              (linked == opt.clean_source ? "clean" : "echo-cancelled") +
                              " microphone, not the raw one: give the daemon's microphone "
                              "with --device (its log names it: [capture] Linked to \"...\")");
        }
        // Recorded by name only when it exists: otherwise the server would
        // link the stream to the default microphone instead.
        clean_found = !opt.clean_off && node_exists(opt.clean_source, "Audio/Source");
        std::unique_ptr<DoctorCapture> clean_stream;
        if (clean_found) {
            clean_stream =
                std::make_unique<DoctorCapture>(clean_ring, DoctorCapture::Source::CleanMicrophone, opt.clean_source);
            if (!clean_stream->start()) clean_stream.reset();
        }
        const int status = examine();
        player.stop();
        (void)conn->send(CMD_STOP_CAPTURE);
        mic_stream.stop();
        monitor_stream.stop();
        if (clean_stream) clean_stream->stop();
        pw_deinit();
        return status;
    }

private:
    // The node the stream is linked to, once the session manager has linked
    // it (a second at most); empty when it was not.
    static std::string wait_for_link(const DoctorCapture& stream) {
        for (int i = 0; i < 100; ++i) {
            std::string name = stream.linked_node();
            if (!name.empty()) return name;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return {};
    }

    int fail_early(const std::string& why) {
        std::fprintf(g_progress, "olvarn-doctor: %s\n", why.c_str());
        return 2;
    }

    void progress(const std::string& text) { std::fputs(text.c_str(), g_progress); }

    // Records for `seconds`, with a countdown; false when interrupted or the
    // daemon went away.
    bool record(double seconds, Capture& c) {
        mic_ring.skip(mic_ring.available());
        monitor_ring.skip(monitor_ring.available());
        clean_ring.skip(clean_ring.available());
        const Clock::time_point start = Clock::now();
        int shown = -1;
        const bool tty = ::isatty(::fileno(g_progress)) != 0;
        for (;;) {
            const double t = std::chrono::duration<double>(Clock::now() - start).count();
            if (t >= seconds) break;
            if (g_interrupted.load()) {
                player.mute();
                return false;
            }
            const int left = static_cast<int>(std::ceil(seconds - t));
            if (tty && left != shown) {
                std::fprintf(g_progress, "\r  %2d s left ", left);
                shown = left;
            }
            drain_in_time(mic_ring, c.mic, c.mic_start);
            drain_in_time(monitor_ring, c.monitor, c.monitor_start);
            drain_in_time(clean_ring, c.clean, c.clean_start);
            if (!read_daemon(c, t)) {
                c.daemon_gone = true;
                return false;
            }
        }
        drain_in_time(mic_ring, c.mic, c.mic_start);
        drain_in_time(monitor_ring, c.monitor, c.monitor_start);
        drain_in_time(clean_ring, c.clean, c.clean_start);
        if (tty) std::fprintf(g_progress, "\r              \r");
        return true;
    }

    // Everything that has arrived, waiting at most 20 ms for the first.
    bool read_daemon(Capture& c, double t) {
        pollfd p{conn->fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) return true;
        auto recv_exact = [this](void* buf, std::size_t n) { return recv_all(conn->fd, buf, n); };
        do {
            if (read_message(recv_exact, 64u << 20, msg) != ReadStatus::Message) return false;
            switch (static_cast<MessageType>(msg.type)) {
                case MessageType::AMPLITUDE:
                    if (msg.length == 4) {
                        c.levels.push_back(decode_float_le(msg.payload.data()));
                        c.level_times.push_back(t);
                    }
                    break;
                case MessageType::VAD_START:
                    c.speech_starts.push_back(t);
                    break;
                case MessageType::VAD_END:
                    // Listen on for the rest of the step.
                    (void)conn->send(CMD_START_CAPTURE);
                    break;
                default:
                    break;
            }
            p.revents = 0;
        } while (::poll(&p, 1, 0) > 0);
        return true;
    }

    int interrupted(const Capture& c) {
        player.mute();
        if (c.daemon_gone) return fail_early("the daemon closed the connection");
        return fail_early("interrupted; playback stopped, capture left off");
    }

    int examine() {
        // 1. Quiet room.
        progress("[1/" + std::string(opt.speak ? "3" : "2") + "] Quiet room: please be quiet for " +
                 std::to_string(static_cast<int>(opt.quiet_s)) + " s.\n");
        Capture quiet;
        // Levels settle from the processor's start-up; skip the first half second.
        if (!record(0.5, quiet)) return interrupted(quiet);
        quiet = Capture{};
        if (!record(opt.quiet_s, quiet)) return interrupted(quiet);
        assess_quiet(quiet);

        // 2. Echo.
        progress("[2/" + std::string(opt.speak ? "3" : "2") + "] Echo: playing a test signal at " +
                 format("%.0f", opt.level_dbfs) + " dBFS through the default output for " +
                 std::to_string(static_cast<int>(opt.echo_s)) + " s.\n");
        (void)conn->send(CMD_START_CAPTURE);
        Capture echo;
        const std::size_t signal_samples = static_cast<std::size_t>(opt.echo_s * SAMPLE_RATE);
        if (!player.start(test_signal(signal_samples, opt.level_dbfs))) {
            return fail_early("cannot play through the default output");
        }
        // The play and half a second for the room's tail.
        if (!record(opt.echo_s + 0.5, echo)) return interrupted(echo);
        player.stop();
        (void)conn->send(CMD_STOP_CAPTURE);
        assess_echo(echo);
        assess_clean(echo);

        // 3. Speech.
        if (opt.speak) {
            progress("[3/3] Speech: say a sentence at your normal distance and voice now (6 s).\n");
            (void)conn->send(CMD_START_CAPTURE);
            Capture speech;
            if (!record(6.0, speech)) return interrupted(speech);
            (void)conn->send(CMD_STOP_CAPTURE);
            assess_speech(speech);
        }
        return report();
    }

    void add(const char* name, Status s, const std::string& value, const std::string& advice = "") {
        checks.push_back(Check{name, s, value, s == Status::Pass ? "" : advice});
    }

    void assess_quiet(const Capture& c) {
        Samples mic = c.mic;
        dc_dbfs = remove_dc(mic);
        noise_floor = rms_dbfs(mic);
        quiet_floor = noise_floor;
        const double clipped = clipped_share(c.mic);
        if (noise_floor > -35) {
            add("noise floor", Status::Fail, format("%.1f dBFS", noise_floor),
                "The room or the microphone is very loud with nobody speaking: find the noise source, or lower "
                "the microphone's capture volume if it is near the top.");
        } else if (noise_floor > -50) {
            add("noise floor", Status::Warn, format("%.1f dBFS", noise_floor),
                "The room is noisy for a voice assistant: quieten it or move the microphone away from the source.");
        } else if (noise_floor < -90) {
            add("noise floor", Status::Warn, format("%.1f dBFS", noise_floor),
                "The microphone delivers near digital silence: check it is unmuted and the right device "
                "(AUDIO_INPUT_DEVICE).");
        } else {
            add("noise floor", Status::Pass, format("%.1f dBFS", noise_floor));
        }
        if (clipped > 0) {
            add("clipping (quiet)", Status::Fail, format("%.3f %% of samples", clipped * 100),
                "The microphone clips with nobody speaking: lower its capture volume.");
        }
        if (dc_dbfs > kLargeDcDbfs) {
            add("dc offset", Status::Pass,
                format("%.1f dBFS", dc_dbfs) +
                    ", taken out before measuring (the daemon's high-pass filter takes it out too)");
        }
        const Aggressiveness a = recommend_aggressiveness(c.levels);
        processed_floor = level_db(a.floor);
        recommended = a.recommended;
        std::string crossed;
        for (int g = 0; g < 4; ++g) {
            if (a.crossed[static_cast<std::size_t>(g)]) crossed += (crossed.empty() ? "" : ",") + std::to_string(g);
        }
        const std::string floor_text = format("processed floor %.1f dBFS", processed_floor);
        if (c.levels.empty()) {
            add("detector setting", Status::Fail, "no levels from the daemon",
                "The daemon sent no levels: check its log for a stalled microphone.");
        } else if (a.recommended < 0) {
            add("detector setting", Status::Fail, floor_text + ", every setting crossed",
                "The room is too loud for the energy detector: even VAD_AGGRESSIVENESS=3 would open on the noise.");
        } else {
            add("detector setting", Status::Pass,
                "VAD_AGGRESSIVENESS=" + std::to_string(a.recommended) + " (" + floor_text +
                    (crossed.empty() ? "" : "; the noise would cross " + crossed) + ")");
        }
        if (!c.levels.empty()) {
            const std::string why = floors_disagree(noise_floor, processed_floor);
            if (!why.empty()) {
                add("same microphone", Status::Warn, "unlikely: " + why,
                    "The doctor seems to record another microphone than the daemon: run it with --device set to the "
                    "daemon's AUDIO_INPUT_DEVICE.");
            }
        }
    }

    void assess_echo(const Capture& c) {
        // The two streams' samples from one instant on.
        Samples ref, mic;
        if (c.mic_start != TimedRing::kNever && c.monitor_start != TimedRing::kNever) {
            const SampleTime t0 = std::max(c.mic_start, c.monitor_start);
            const auto from_ref = static_cast<std::size_t>(t0 - c.monitor_start);
            const auto from_mic = static_cast<std::size_t>(t0 - c.mic_start);
            if (from_ref < c.monitor.size() && from_mic < c.mic.size()) {
                ref.assign(c.monitor.begin() + static_cast<std::ptrdiff_t>(from_ref), c.monitor.end());
                mic.assign(c.mic.begin() + static_cast<std::ptrdiff_t>(from_mic), c.mic.end());
            }
        }
        const EchoAnalysis a =
            analyze_echo(ref, mic, processed_levels(c), static_cast<std::size_t>(3 * SAMPLE_RATE), quiet_floor);
        const EchoFit& fit = a.fit;
        echo_heard = fit.heard;
        const bool played = rms_dbfs(ref) > -60;
        if (!played) {
            add("echo", Status::Fail, "the test signal was not heard on the output's monitor",
                "Nothing reached the default output: check the output device and that it is not muted.");
            return;
        }
        // Echo opened an utterance: capture was on from the play's start.
        for (double t : c.speech_starts) {
            if (t <= opt.echo_s + 0.5) echo_opened = true;
        }
        if (!fit.heard) {
            add("echo", Status::Pass, "no echo reaches the microphone");
        } else {
            delay_ms = fit.delay_samples * 1000.0 / SAMPLE_RATE;
            echo_level_db = fit.gain_db;
            drift_ppm = fit.drift_ppm;
            echo_inverted = fit.inverted;
            echo_mic_dbfs = a.raw_dbfs;
            // Information only: the canceller models the echo's sign as it is.
            // Beside the daemon's own figure, which lines its reference up.
            daemon_ms = read_daemon_echo_delay(EchoDelayFile::path_for(opt.socket_path));
            const std::string daemon_text = daemon_ms ? format("; the daemon measured %.0f ms", *daemon_ms)
                                                      : std::string("; the daemon has not measured it");
            add("echo", Status::Pass,
                format("delay %.1f ms", *delay_ms) + daemon_text +
                    format(", level %.1f dB against the output", fit.gain_db) +
                    (fit.inverted ? ", inverted polarity" : "") + format(" (%.1f dBFS at the microphone)", a.raw_dbfs));
            if (a.raw_dbfs > -20) {
                add("echo level", Status::Warn, format("%.1f dBFS at the microphone", a.raw_dbfs),
                    "The echo is louder than speech at one metre: lower the speaker's volume or move it away from "
                    "the microphone.");
            }
            const Reduction& r = *a.reduction;
            erle_db = r.db;
            add("echo cancellation", r.status, r.value, r.advice);
            if (two_clocks(fit)) {
                add("clocks", Status::Pass,
                    format("microphone and output on two clocks, %+.1f ppm apart", fit.drift_ppm));
            } else {
                add("clocks", Status::Pass, format("one clock (%+.1f ppm)", fit.drift_ppm));
            }
        }
        if (echo_opened) {
            add("echo opened an utterance", Status::Fail, "yes",
                "The assistant would answer its own voice: lower the speaker, raise VAD_AGGRESSIVENESS, or check "
                "the echo cancellation line above.");
        } else {
            add("echo opened an utterance", Status::Pass, "no");
        }
    }

    // The levels the daemon sent from 3 s into the play to its end, where
    // the canceller has settled.
    [[nodiscard]] std::vector<float> processed_levels(const Capture& c) const {
        std::vector<float> out;
        for (std::size_t i = 0; i < c.levels.size(); ++i) {
            if (c.level_times[i] >= 3.0 && c.level_times[i] <= opt.echo_s) out.push_back(c.levels[i]);
        }
        return out;
    }

    // The clean source against the daemon's own processed levels, from 3 s
    // into the play to its end (where the echo's residue is steady).
    void assess_clean(const Capture& c) {
        constexpr const char* kName = "clean microphone";
        if (opt.clean_off) {
            add(kName, Status::Pass, "switched off (CLEAN_SOURCE=0)");
            return;
        }
        if (!clean_found) {
            add(kName, Status::Warn, "no source named " + opt.clean_source,
                "The daemon publishes none under that name: give its CLEAN_SOURCE_NAME with --clean-source, or "
                "programs that open an input device get the raw microphone.");
            return;
        }
        // A backstop for a microphone given that is the clean one after all
        // (through a loopback or a virtual device): the echo step's two
        // recordings would be one signal.
        if (c.mic_start != TimedRing::kNever && c.clean_start != TimedRing::kNever &&
            doctor::same_signal(c.mic, c.clean, c.mic_start - c.clean_start)) {
            add("raw microphone", Status::Fail, "the same signal as " + opt.clean_source,
                "The microphone recorded is the daemon's cleaned output, not the raw microphone: give the daemon's "
                "microphone with --device (its log names it: [capture] Linked to \"...\").");
        }
        const std::vector<float> levels = processed_levels(c);
        const auto from = static_cast<std::size_t>(3 * SAMPLE_RATE);
        const auto to = std::min(c.clean.size(), static_cast<std::size_t>(opt.echo_s * SAMPLE_RATE));
        if (levels.empty() || to <= from) {
            add(kName, Status::Fail, opt.clean_source + " delivered nothing",
                "The source exists but no audio came from it: check the daemon's log for [source] lines.");
            return;
        }
        const double processed = levels_db(levels);
        clean_dbfs = rms_dbfs(c.clean.data() + from, to - from);
        const std::string value = opt.clean_source + format(" at %.1f dBFS", *clean_dbfs) +
                                  format(", the daemon's processed audio %.1f dBFS", processed);
        if (std::abs(*clean_dbfs - processed) <= 3.0) {
            add(kName, Status::Pass, value);
        } else {
            add(kName, Status::Fail, value,
                "The source does not carry the daemon's processed audio: check that no other node has its name "
                "(pw-cli ls Node) and the daemon's log for [source] lines.");
        }
    }

    void assess_speech(const Capture& c) {
        Samples mic = c.mic;
        remove_dc(mic);
        // The loudest second of what was said.
        double best = -120;
        for (std::size_t at = 0; at + SAMPLE_RATE <= mic.size(); at += SAMPLE_RATE / 10) {
            best = std::max(best, rms_dbfs(mic.data() + at, SAMPLE_RATE));
        }
        speech_level = best;
        const double margin = best - noise_floor;
        if (best < -45 || margin < 15) {
            add("speech level", Status::Warn, format("%.1f dBFS", best) + format(", %.1f dB above the noise", margin),
                "Speech is quiet: raise the microphone's capture volume (not the digital gain) or speak closer.");
        } else {
            add("speech level", Status::Pass, format("%.1f dBFS", best) + format(", %.1f dB above the noise", margin));
        }
        if (clipped_share(c.mic) > 0.0005) {
            add("clipping (speech)", Status::Warn, format("%.2f %% of samples", clipped_share(c.mic) * 100),
                "Speech clips: lower the microphone's capture volume.");
        }
        if (c.speech_starts.empty()) {
            add("speech detected", Status::Fail, "no",
                "The detector did not hear the sentence: lower VAD_AGGRESSIVENESS or raise the capture volume.");
        } else {
            add("speech detected", Status::Pass, format("after %.1f s", c.speech_starts.front()));
        }
    }

    int report() {
        const int status = exit_status(checks);
        if (opt.json) {
            nlohmann::json j;
            j["noise_floor_dbfs"] = noise_floor;
            j["dc_offset_dbfs"] = dc_dbfs;
            j["processed_floor_dbfs"] = processed_floor;
            j["recommended_aggressiveness"] = recommended >= 0 ? nlohmann::json(recommended) : nlohmann::json();
            j["echo_heard"] = echo_heard;
            j["delay_ms"] = delay_ms ? nlohmann::json(*delay_ms) : nlohmann::json();
            j["daemon_delay_ms"] = daemon_ms ? nlohmann::json(*daemon_ms) : nlohmann::json();
            j["echo_level_db"] = echo_level_db ? nlohmann::json(*echo_level_db) : nlohmann::json();
            j["echo_inverted"] = echo_inverted;
            j["echo_mic_dbfs"] = echo_mic_dbfs ? nlohmann::json(*echo_mic_dbfs) : nlohmann::json();
            j["erle_db"] = erle_db ? nlohmann::json(*erle_db) : nlohmann::json();
            j["drift_ppm"] = drift_ppm ? nlohmann::json(*drift_ppm) : nlohmann::json();
            j["echo_opened_utterance"] = echo_opened;
            j["clean_source_dbfs"] = clean_dbfs ? nlohmann::json(*clean_dbfs) : nlohmann::json();
            if (opt.speak) j["speech_level_dbfs"] = speech_level ? nlohmann::json(*speech_level) : nlohmann::json();
            j["checks"] = nlohmann::json::array();
            for (const Check& c : checks) {
                j["checks"].push_back({{"name", c.name}, {"status", status_name(c.status)}, {"value", c.value},
                                       {"advice", c.advice}});
            }
            j["status"] = status;
            std::fprintf(g_report, "%s\n", j.dump().c_str());
        } else {
            for (const Check& c : checks) {
                std::fprintf(g_report, "%-4s  %-26s %s\n", status_name(c.status), c.name.c_str(), c.value.c_str());
                if (!c.advice.empty()) std::fprintf(g_report, "      %s\n", c.advice.c_str());
            }
        }
        if (std::fflush(g_report) != 0) return 2;
        return status;
    }

    Options opt;  // its socket path becomes the one connected to
    Connection* conn = nullptr;
    ReceivedMessage msg;
    TimedRing mic_ring;
    TimedRing monitor_ring;
    TimedRing clean_ring;
    bool clean_found = false;
    SignalPlayer player;
    std::vector<Check> checks;
    double noise_floor = -120;
    std::optional<double> quiet_floor;  // noise_floor, once the quiet room was measured
    double processed_floor = -120;
    int recommended = -1;
    bool echo_heard = false;
    bool echo_inverted = false;
    bool echo_opened = false;
    double dc_dbfs = -120;
    std::optional<int> daemon_ms;  // the echo delay the daemon lined its reference up for
    std::optional<double> delay_ms, echo_level_db, erle_db, drift_ppm, echo_mic_dbfs, speech_level, clean_dbfs;
};

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    const char* env_device = std::getenv("AUDIO_INPUT_DEVICE");
    opt.device = env_device != nullptr ? env_device : "default";
    const char* env_clean = std::getenv("CLEAN_SOURCE_NAME");
    opt.clean_source = env_clean != nullptr && *env_clean != '\0' ? env_clean : "olvarn-clean-mic";
    const char* env_clean_on = std::getenv("CLEAN_SOURCE");
    opt.clean_off = env_clean_on != nullptr && std::strtol(env_clean_on, nullptr, 10) == 0;

    CLI::App app{"Checks a running olvarn-audio daemon: the quiet room, the echo and (with --speak) speech."};
    app.set_version_flag("--version", std::string("olvarn-doctor ") + OLVARN_VERSION);
    app.add_option("--socket", opt.socket_path,
                   "daemon socket (default: the first of $IPC_SOCKET_PATH, /run/olvarn/audio.sock and "
                   "$XDG_RUNTIME_DIR/olvarn/audio.sock that accepts a connection)");
    app.add_option("--device", opt.device, "microphone, as the daemon's AUDIO_INPUT_DEVICE (default: that or default)");
    app.add_option("--clean-source", opt.clean_source,
                   "the daemon's clean microphone, as its CLEAN_SOURCE_NAME (default: that or olvarn-clean-mic)");
    app.add_flag("--json", opt.json, "print the report as one JSON object");
    app.add_flag("--speak", opt.speak, "also check speech: you are asked to say a sentence");
    app.add_flag("--verbose", opt.verbose, "show the audio library's own messages on standard error");
    app.add_option("--level", opt.level_dbfs, "test signal level in dBFS (default -20)")->check(CLI::Range(-60.0, -6.0));
    CLI11_PARSE(app, argc, argv);
    if (opt.socket_path.empty()) {
        opt.socket_tried = default_socket_paths();
        opt.socket_path = opt.socket_tried.front();
    }

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    redirect_library_output(opt.verbose);

    Doctor doctor(opt);
    return doctor.run();
}
