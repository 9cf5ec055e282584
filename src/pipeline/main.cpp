#include <pipewire/pipewire.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "pipeline/pipeline.h"
#include "pipeline/run_flag.h"
#include "pipeline/settings.h"

namespace {

constexpr const char* kHelp =
    "Usage: olvarn-audio\n"
    "The audio front end of a local voice assistant: captures the microphone and what the machine plays,\n"
    "cleans each 10 ms frame (echo cancellation, high-pass, noise suppression, adaptive gain), finds\n"
    "utterances, and serves them to one client over a Unix-domain socket. It runs in the foreground and\n"
    "stops in order on SIGINT, SIGTERM or SIGHUP.\n"
    "\n"
    "Options:\n"
    "  -h, --help     print this help and exit\n"
    "  --version      print the version and exit\n"
    "\n"
    "Environment:\n"
    "  AUDIO_INPUT_DEVICE    microphone node name (default: default, PipeWire chooses)\n"
    "  IPC_SOCKET_PATH       the client socket (default: /run/olvarn/audio.sock)\n"
    "  VAD_AGGRESSIVENESS    0..3: detector threshold 0.015, 0.025, 0.04, 0.06 (default 3)\n"
    "  VAD_PREROLL_MS        audio kept ahead of a speech start (default 300, at most 60000)\n"
    "  VAD_SPEECH_START_MS   voiced time that starts an utterance (default 30)\n"
    "  VAD_SILENCE_END_MS    unvoiced time that ends one (default 800)\n"
    "  VAD_MIN_SPEECH_MS     shorter utterances are discarded (default 500)\n"
    "  VAD_MAX_UTTERANCE_MS  an utterance is cut at this length (default 30000, at most 600000)\n"
    "  CLEAN_SOURCE          publish the cleaned audio as a PipeWire source; 0 switches it off (default 1)\n"
    "  CLEAN_SOURCE_NAME     that source's name (default olvarn-clean-mic)\n"
    "  AEC_SOURCE            publish the echo-cancelled microphone as olvarn-aec-mic; 0 switches it off\n"
    "                        (default 1)\n";

}  // namespace

int main(int argc, char** argv) {
    // Settings come from the environment; the only arguments are these two.
    if (argc > 1) {
        if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (std::strcmp(argv[1], "--version") == 0) {
            std::printf("olvarn-audio %s\n", OLVARN_VERSION);
            return 0;
        }
        std::fprintf(stderr, "olvarn-audio: unknown argument \"%s\": the daemon's settings are environment variables (see --help)\n",
                     argv[1]);
        return 2;
    }
    // A service manager gives us a pipe or the journal's socket: each log line
    // must be readable as soon as its event happens.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);

    pw_init(nullptr, nullptr);
    std::signal(SIGINT, signal_handler);
    std::signal(SIGTERM, signal_handler);
    // The terminal that ran us closing: stop in order as for SIGTERM, so the
    // socket is removed and no stale one hides a daemon started after.
    std::signal(SIGHUP, signal_handler);
    // A log on a pipe whose reader has gone (`olvarn-audio | tee log`, then
    // Ctrl-C) must not kill us half-way through shutdown: a failed write is
    // only a lost line. Client sockets use MSG_NOSIGNAL already.
    std::signal(SIGPIPE, SIG_IGN);
    std::printf("=== Olvarn Audio Pipeline ===\n");
    const Settings settings = read_settings();
    return run_pipeline(settings);
}
