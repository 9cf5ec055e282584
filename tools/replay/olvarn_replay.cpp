// olvarn-replay: the daemon's processing on audio files, for tuning the
// detector against recordings and for reproducible bug reports.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "pipeline/settings.h"
#include "replay.h"
#include "wav_file.h"

namespace {

// The detector and the audio library log to stdout; while they run, that
// would mix with the tool's table or JSON lines.
class QuietStdout {
public:
    QuietStdout() {
        std::fflush(stdout);
        saved = ::dup(STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
    }

private:
    int saved;
};

void progress_bar(double share) {
    const int width = 40;
    const int filled = static_cast<int>(share * width);
    std::fprintf(stderr, "\r[%s%s] %3d%%", std::string(static_cast<std::size_t>(filled), '#').c_str(),
                 std::string(static_cast<std::size_t>(width - filled), ' ').c_str(), static_cast<int>(share * 100));
    if (share >= 1.0) std::fprintf(stderr, "\n");
}

double seconds(std::size_t frame) { return static_cast<double>(frame) * 0.01; }

bool plot(const std::string& path, const ReplayResult& r, std::string& error) {
    const std::string data = path + ".dat";
    {
        std::ofstream d(data);
        for (std::size_t f = 0; f < r.trace.size(); ++f) {
            d << seconds(f) << ' ' << r.trace[f].level << ' ' << r.trace[f].limit << '\n';
        }
    }
    const bool svg = path.size() > 4 && path.substr(path.size() - 4) == ".svg";
    std::string script = std::string("set terminal ") + (svg ? "svg size 1200,400" : "pngcairo size 1200,400") +
                         "\nset output '" + path + "'\nset xlabel 'time (s)'\nset ylabel 'level (full scale 1.0)'\n"
                         "set key top right\nset style fill transparent solid 0.2 noborder\n";
    int n = 0;
    for (const auto& u : r.utterances) {
        script += "set object " + std::to_string(++n) + " rect from " + std::to_string(seconds(u.start_frame)) +
                  ", graph 0 to " + std::to_string(seconds(u.end_frame + 1)) + ", graph 1 fc rgb '" +
                  (u.discarded ? "#999999" : "#2e8b57") + "' fs transparent solid 0.25 noborder behind\n";
    }
    script += "plot '" + data + "' using 1:2 with lines lc rgb '#1f4e99' title 'level', '" + data +
              "' using 1:3 with lines lc rgb '#cc3300' lw 2 title 'threshold + noise floor'\n";
    const std::string script_path = path + ".gp";
    std::ofstream(script_path) << script;
    const int rc = std::system(("gnuplot '" + script_path + "'").c_str());
    std::remove(data.c_str());
    std::remove(script_path.c_str());
    if (rc != 0) {
        error = "gnuplot failed (is it installed?)";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // The daemon's settings first, as it reads them; flags override them.
    const Settings env = read_settings();
    ReplayOptions opt;
    opt.vad = env.vad;
    std::string input, reference, out_dir, processed_path, plot_path;
    bool json = false, no_apm = false;

    CLI::App app{"Runs the olvarn-audio pipeline on an audio file and explains each utterance."};
    app.add_option("input", input, "audio file (WAV, FLAC, Ogg, ...)")->required();
    app.add_option("--reference", reference, "far-end signal for echo cancellation");
    app.add_flag("--no-apm", no_apm, "run the detector on the raw signal");
    app.add_option("--aggressiveness", opt.vad.aggressiveness, "VAD_AGGRESSIVENESS (0..3)")->check(CLI::Range(0, 3));
    app.add_option("--preroll-ms", opt.vad.preroll_ms, "VAD_PREROLL_MS")->check(CLI::Range(0, 60000));
    app.add_option("--speech-start-ms", opt.vad.speech_start_ms, "VAD_SPEECH_START_MS")->check(CLI::NonNegativeNumber);
    app.add_option("--silence-end-ms", opt.vad.silence_end_ms, "VAD_SILENCE_END_MS")->check(CLI::NonNegativeNumber);
    app.add_option("--min-speech-ms", opt.vad.min_speech_ms, "VAD_MIN_SPEECH_MS")->check(CLI::NonNegativeNumber);
    app.add_option("--max-utterance-ms", opt.vad.max_utterance_ms, "VAD_MAX_UTTERANCE_MS")->check(CLI::PositiveNumber);
    app.add_flag("--json", json, "one JSON object per line per utterance");
    app.add_option("--out", out_dir, "write each utterance as the daemon would send it")->check(CLI::ExistingDirectory);
    app.add_option("--processed", processed_path, "write the cleaned stream to this WAV file");
    app.add_option("--plot", plot_path, "picture of level, threshold and utterances (.png or .svg)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Bad usage is status 2, like an unreadable input.
        const int rc = app.exit(e);
        return rc == 0 ? 0 : 2;
    }
    opt.apm = !no_apm;
    if (opt.vad.preroll_ms > VadDetector::kMaxPrerollMs) {
        std::fprintf(stderr, "olvarn-replay: pre-roll of %d ms is too long (max %d)\n", opt.vad.preroll_ms,
                     VadDetector::kMaxPrerollMs);
        return 2;
    }

    Samples mic, ref;
    std::string error;
    if (!load_audio(input, mic, error)) {
        std::fprintf(stderr, "olvarn-replay: %s\n", error.c_str());
        return 2;
    }
    if (!reference.empty() && !load_audio(reference, ref, error)) {
        std::fprintf(stderr, "olvarn-replay: %s\n", error.c_str());
        return 2;
    }
    const bool show_progress = mic.size() > 60u * 16000u && ::isatty(STDERR_FILENO) != 0;
    ReplayResult r;
    {
        QuietStdout quiet;
        r = replay(mic, reference.empty() ? nullptr : &ref, opt, show_progress ? progress_bar : nullptr);
    }

    int n = 0;
    if (!json) {
        std::printf("%-4s %9s %9s %8s  %-10s %-22s %8s %8s %8s %8s\n", "#", "start_s", "end_s", "dur_s", "ended by",
                    "started at (lvl > lim)", "floor", "peak_dB", "rms_dB", "clipped");
    }
    for (const auto& u : r.utterances) {
        ++n;
        std::string file;
        if (!out_dir.empty() && !u.discarded) {
            char name[64];
            std::snprintf(name, sizeof(name), "/utterance-%04d.wav", n);
            file = out_dir + name;
            if (!write_wav(file, u.audio.data(), u.audio.size())) std::fprintf(stderr, "olvarn-replay: cannot write %s\n", file.c_str());
        }
        const char* reason = u.discarded ? "too short" : (u.max_length ? "max_length" : "silence");
        if (json) {
            nlohmann::json j = {{"index", n},
                                {"start_s", seconds(u.start_frame)},
                                {"end_s", seconds(u.end_frame)},
                                {"duration_s", seconds(u.end_frame - u.start_frame + 1)},
                                {"end_reason", u.max_length ? "max_length" : "silence"},
                                {"discarded", u.discarded},
                                {"start_level", u.start_level},
                                {"start_limit", u.start_limit},
                                {"noise_floor", u.noise_floor},
                                {"peak_dbfs", u.peak_dbfs},
                                {"rms_dbfs", u.rms_dbfs},
                                {"clipped_share", u.clipped_share},
                                {"samples", u.audio.size()}};
            if (!file.empty()) j["file"] = file;
            std::printf("%s\n", j.dump().c_str());
        } else {
            char started[40];
            std::snprintf(started, sizeof(started), "%.4f > %.4f", static_cast<double>(u.start_level),
                          static_cast<double>(u.start_limit));
            std::printf("%-4d %9.2f %9.2f %8.2f  %-10s %-22s %8.4f %8.1f %8.1f %7.3f%%\n", n, seconds(u.start_frame),
                        seconds(u.end_frame), seconds(u.end_frame - u.start_frame + 1), reason, started,
                        static_cast<double>(u.noise_floor), u.peak_dbfs, u.rms_dbfs, 100.0 * u.clipped_share);
        }
    }
    if (!processed_path.empty() && !write_wav(processed_path, r.processed.data(), r.processed.size())) {
        std::fprintf(stderr, "olvarn-replay: cannot write %s\n", processed_path.c_str());
        return 1;
    }
    if (!plot_path.empty() && !plot(plot_path, r, error)) {
        std::fprintf(stderr, "olvarn-replay: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
