// olvarn-listen: a client for people and scripts. Connects to the daemon,
// switches capture on, shows levels and events, and writes utterances to
// WAV files.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_format.h"
#include "ipc/protocol.h"
#include "ipc/socket_paths.h"
#include "wav_file.h"

namespace {

// The client runs as one loop: connect, start capture, then poll the socket and turn each message
// into a level redraw, an event line or WAV data until an exit status is reached or the stream
// ends. A lost stream leads back to connecting, unless --once was given. This flag is the only
// state shared with the signal handler; a failed write to standard output sets it too. The loop
// looks at it between steps, so shutdown runs as ordinary code and the destructors close the
// files.
std::atomic<bool> g_interrupted{false};

// Only stores to the atomic: little else is allowed inside a signal handler, so stopping capture
// and closing files is left to the main loop.
void on_sigint(int) { g_interrupted.store(true); }

struct Options {
    std::string socket_path;
    std::vector<std::string> socket_tried;  // where to look, in order
    std::string out_dir;
    std::string record_path;
    bool continuous = false;
    bool json = false;
    bool once = false;
    // -1 means no mode was given and no mode command is sent; the command line accepts only
    // 0..255, which fits the one payload byte.
    int mode = -1;
};

// Local time now in `format` (strftime), then `ms_separator` and the milliseconds.
std::string local_time(const char* format, const char* ms_separator) {
    // The clock is read once, so the seconds and the milliseconds describe the same instant; two
    // reads could straddle a second boundary.
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof(buf), format, &tm);
    char out[96];
    std::snprintf(out, sizeof(out), "%s%s%03d", buf, ms_separator, static_cast<int>(ms));
    return out;
}

std::string timestamp() { return local_time("%Y-%m-%dT%H:%M:%S", "."); }

// A file name that sorts in time order.
std::string utterance_name(int n) {
    char out[128];
    std::snprintf(out, sizeof(out), "utterance-%s-%04d.wav", local_time("%Y%m%d-%H%M%S", "-").c_str(), n);
    return out;
}

class Listener {
public:
    explicit Listener(Options o) : opt(std::move(o)), meter(!opt.json && ::isatty(STDOUT_FILENO) != 0) {}
    ~Listener() {
        if (record != nullptr) sf_close(record);
        if (fd >= 0) ::close(fd);
    }

    int run() {
        if (!opt.record_path.empty()) {
            record = open_wav_for_writing(opt.record_path);
            if (record == nullptr) {
                std::fprintf(stderr, "olvarn-listen: cannot write %s: %s\n", opt.record_path.c_str(), sf_strerror(nullptr));
                return 2;
            }
        }
        if (!connect_socket()) {
            std::fprintf(stderr,
                         "olvarn-listen: cannot connect to %s\n"
                         "  Is olvarn-audio running, and does it use this path (IPC_SOCKET_PATH)?\n",
                         last_failure.c_str());
            return 2;
        }
        auto retry = kFirstRetry;  // after a failed connect
        auto lost = kFirstRetry;   // after a session that ended soon after it began
        for (;;) {
            event("connected", {{"socket", opt.socket_path}});
            const auto began = std::chrono::steady_clock::now();
            // A daemon that is stopping may still accept and then close at
            // once: a failed first send is the daemon going away too.
            const int r = start_session() ? session() : -1;
            if (r >= 0) return finish(r);
            // End of stream: the daemon went away, or another client took
            // its one connection.
            event("disconnected", {{"reason", "end of stream"}});
            if (opt.once) return finish(1);
            if (!wait_while_taken()) return finish(0);
            // Lost again and again (a daemon that closes at once, a client
            // that takes the slot back each time): wait longer each time.
            if (std::chrono::steady_clock::now() - began < kSteadySession) {
                if (!pause(lost)) return finish(0);
                lost = std::min(lost * 2, kMaxRetry);
            } else {
                lost = kFirstRetry;
            }
            while (!connect_socket()) {
                if (!pause(retry)) return finish(0);
                retry = std::min(retry * 2, kMaxRetry);  // capped back-off
            }
            retry = kFirstRetry;
        }
    }

private:
    static constexpr auto kFirstRetry = std::chrono::milliseconds(250);
    static constexpr auto kMaxRetry = std::chrono::milliseconds(5000);
    static constexpr auto kSteadySession = std::chrono::seconds(5);

    // Sleeps, false when interrupted meanwhile.
    static bool pause(std::chrono::milliseconds how_long) {
        const auto until = std::chrono::steady_clock::now() + how_long;
        while (std::chrono::steady_clock::now() < until) {
            if (g_interrupted.load()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return !g_interrupted.load();
    }

    // Another client holds the daemon's connection: wait until it leaves
    // rather than take it back (two clients would take turns for ever, and
    // the doctor could not finish). Only looked at, never connected to.
    // False when interrupted.
    bool wait_while_taken() {
        if (other_clients(opt.socket_path) <= 0) return true;
        event("waiting", {{"reason", "another client took the daemon's connection"}});
        while (other_clients(opt.socket_path) > 0) {
            if (!pause(std::chrono::milliseconds(500))) return false;
        }
        return true;
    }

    // The first of the paths that accepts a connection.
    bool connect_socket() {
        if (fd >= 0) ::close(fd);
        SocketConnection c = connect_first(opt.socket_tried);
        fd = c.fd;
        if (fd < 0) {
            last_failure = c.why;
            return false;
        }
        opt.socket_path = c.path;
        return true;
    }

    // Header and payload go out in a single send, and anything short of the full length counts as
    // failure. MSG_NOSIGNAL turns a closed peer into an error return instead of a signal.
    bool send_command(std::uint8_t type, const std::vector<std::uint8_t>& payload = {}) {
        std::vector<std::uint8_t> bytes(HEADER_SIZE);
        encode_header(type, static_cast<std::uint32_t>(payload.size()), bytes.data());
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // Runs again for each new connection, with the mode sent ahead of the start command. If the
    // mode cannot be sent, capture is not started.
    bool start_session() {
        if (opt.mode >= 0 && !send_command(CMD_SET_VAD_MODE, {static_cast<std::uint8_t>(opt.mode)})) return false;
        return send_command(CMD_START_CAPTURE);
    }

    // Returns an exit status, or -1 when the daemon closed the connection.
    int session() {
        ReceivedMessage msg;
        // AUDIO messages come in two kinds that only their order tells apart: the first one after
        // VAD_END is the whole utterance, the others are frames for the recording. Being local,
        // the flag starts cleared on each connection.
        bool expect_utterance = false;
        auto recv_exact = [this](void* buf, std::size_t n) { return recv_all(fd, buf, n); };
        for (;;) {
            if (g_interrupted.load()) return stop_and_exit();
            // Wait with a timeout so Ctrl-C is noticed even when nothing arrives.
            pollfd p{fd, POLLIN, 0};
            // Both a timeout (0) and a signal (-1) go back to the top, where the interrupt flag is
            // checked.
            if (::poll(&p, 1, 200) <= 0) continue;
            // Payloads are limited to 64 MiB (64 << 20 bytes).
            const ReadStatus st = read_message(recv_exact, 64u << 20, msg);
            if (st != ReadStatus::Message) {
                // Checked before reporting a lost connection, so a Ctrl-C that breaks off a read
                // ends with status 0 rather than a reconnect.
                if (g_interrupted.load()) return stop_and_exit();
                return -1;
            }
            switch (static_cast<MessageType>(msg.type)) {
                case MessageType::AMPLITUDE:
                    // The decoder needs four bytes, so a payload of another length is ignored.
                    if (msg.length == 4) show_level(decode_float_le(msg.payload.data()));
                    break;
                case MessageType::PIPELINE_READY:
                    event("ready", {});
                    break;
                case MessageType::PIPELINE_ERROR:
                    event("error", {{"text", std::string(msg.payload.begin(), msg.payload.end())}});
                    break;
                case MessageType::VAD_START:
                    event("speech_start", {});
                    break;
                case MessageType::VAD_END:
                    event("speech_end", {});
                    expect_utterance = true;
                    break;
                case MessageType::AUDIO:
                    if (expect_utterance) {
                        expect_utterance = false;
                        utterance(msg);
                        // Capture is requested anew after each utterance; a failed send is treated
                        // like a closed connection.
                        if (opt.continuous && !send_command(CMD_START_CAPTURE)) return -1;
                    } else if (record != nullptr) {
                        sf_write_short(record, reinterpret_cast<const short*>(msg.payload.data()),
                                       static_cast<sf_count_t>(msg.length / 2));
                    }
                    break;
                default:
                    break;
            }
        }
    }

    // The payload is 16-bit samples, so 32000 bytes give 16000 samples, or 1.00 s at 16 kHz. If
    // the file cannot be written the event is still reported, just without its "file" field.
    void utterance(const ReceivedMessage& msg) {
        const std::size_t samples = msg.length / 2;
        nlohmann::json fields = {{"samples", samples}, {"duration_s", static_cast<double>(samples) / SAMPLE_RATE}};
        if (!opt.out_dir.empty()) {
            const std::string path = opt.out_dir + "/" + utterance_name(++count);
            if (write_wav(path, reinterpret_cast<const std::int16_t*>(msg.payload.data()), samples)) {
                fields["file"] = path;
            } else {
                std::fprintf(stderr, "olvarn-listen: cannot write %s: %s\n", path.c_str(), sf_strerror(nullptr));
            }
        }
        event("utterance", fields);
    }

    int stop_and_exit() {
        // The result is ignored because the client is leaving either way.
        send_command(CMD_STOP_CAPTURE);
        if (meter) std::printf("\n");
        return 0;
    }

    int finish(int status) {
        if (meter) std::printf("\n");
        return status;
    }

    void show_level(float level) {
        if (!meter || ++level_count % 5 != 0) return;  // about 20 redraws a second
        // Zero has no logarithm, so silence gets a fixed -99 dB, which the clamp below turns into
        // an empty bar.
        const double db = level > 0.0f ? 20.0 * std::log10(static_cast<double>(level)) : -99.0;
        const int width = 40;
        // Maps -60..0 dBFS onto 0..40 cells: a level of 0.1 is -20 dB, and 40 / 60 * 40 = 26.7
        // gives 26 cells. Louder or quieter values are clamped, which keeps both string lengths
        // below non-negative.
        const int filled = std::clamp(static_cast<int>((db + 60.0) / 60.0 * width), 0, width);
        std::printf("\r[%s%s] %6.1f dBFS ", std::string(static_cast<std::size_t>(filled), '#').c_str(),
                    std::string(static_cast<std::size_t>(width - filled), ' ').c_str(), db);
        std::fflush(stdout);
    }

    void event(const std::string& name, const nlohmann::json& fields) {
        if (opt.json || !meter) {
            // Events without fields pass a null value here; assigning the first key turns it into
            // an object.
            nlohmann::json j = fields;
            j["time"] = timestamp();
            j["event"] = name;
            std::printf("%s\n", j.dump().c_str());
        } else {
            std::string text = "\r" + timestamp() + "  " + name;
            if (fields.contains("duration_s")) {
                char d[64];
                std::snprintf(d, sizeof(d), "  %.2f s", fields["duration_s"].get<double>());
                text += d;
            }
            if (fields.contains("file")) text += "  " + fields["file"].get<std::string>();
            // The leading \r returns to the start of the meter line, and padding to 60 characters
            // covers the 55 columns the meter normally takes.
            std::printf("%-60s\n", text.c_str());
        }
        // Our reader went away (`| head`): stop as on Ctrl-C, so the WAV
        // files are finalised and capture is switched off.
        if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) g_interrupted.store(true);
    }

    Options opt;
    bool meter;
    int fd = -1;
    std::string last_failure;  // every path tried and why, after a failed connect
    // Runs on across reconnects, and a number is used up even when its file cannot be written.
    int count = 0;
    unsigned level_count = 0;
    SNDFILE* record = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
    Options opt;

    CLI::App app{"Listens to the olvarn-audio daemon: levels, speech events and utterances."};
    app.set_version_flag("--version", std::string("olvarn-listen ") + OLVARN_VERSION);
    app.add_option("--socket", opt.socket_path,
                   "daemon socket (default: the first of $IPC_SOCKET_PATH, /run/olvarn/audio.sock and "
                   "$XDG_RUNTIME_DIR/olvarn/audio.sock that accepts a connection)");
    app.add_option("--out", opt.out_dir, "write each utterance as a 16 kHz mono WAV file in this directory")
        ->check(CLI::ExistingDirectory);
    app.add_option("--record", opt.record_path, "write every processed frame to this WAV file");
    app.add_flag("--continuous", opt.continuous, "listen again after each utterance");
    app.add_flag("--json", opt.json, "one JSON object per line per event");
    app.add_flag("--once", opt.once, "exit when the daemon goes away instead of reconnecting");
    app.add_option("--mode", opt.mode, "send CMD_SET_VAD_MODE with this value (0..255)")->check(CLI::Range(0, 255));
    CLI11_PARSE(app, argc, argv);
    opt.socket_tried = opt.socket_path.empty() ? default_socket_paths() : std::vector<std::string>{opt.socket_path};

    // No SA_RESTART: a blocked receive returns, so Ctrl-C is handled at once.
    struct sigaction sa {};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    // A closed standard output is seen as a failed write instead (above).
    std::signal(SIGPIPE, SIG_IGN);

    Listener listener(opt);
    return listener.run();
}
