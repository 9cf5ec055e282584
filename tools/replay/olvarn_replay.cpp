// olvarn-replay: the daemon's processing on audio files, for tuning the
// detector against recordings and for reproducible bug reports.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/settings.h"
#include "processing/frame_dsp.h"
#include "replay.h"
#include "wav_file.h"

namespace {

// A frame lasts 10 ms, so frame 250 starts at 2.50 s. The result is where a frame begins; the end
// of an inclusive range needs the frame after the last one.
double seconds(std::size_t frame) { return static_cast<double>(frame) * 0.01; }

// A frame energy in dBFS (against a full-scale frame); -120 for silence.
double energy_dbfs(double energy) {
    // The ratio of energies is a power ratio, hence 10 and not 20 times the logarithm: a hundredth
    // of the full-scale energy gives -20 dBFS. Zero is caught before the logarithm, which would be
    // minus infinity, and very small energies stop at the same floor of -120.
    return energy > 0 ? std::max(10.0 * std::log10(energy / frame_energy_at(1.0)), -120.0) : -120.0;
}

// A frame's level in dBFS; -120 for silence or no frame at all.
double level_dbfs(const std::int16_t* frame) {
    // The null check lets a stage that has no signal for this frame still fill its column in the
    // stages' record.
    return frame != nullptr ? energy_dbfs(frame_energy(frame)) : -120.0;
}

// The columns here and the format in write_stages_line must stay in the same order and number: the
// time, seven flags, the gate, the delay, then seven levels.
constexpr const char* kStagesHeader =
    "t_s,far_sounding,far_resting,linear_trusted,far_novel,talking,far_in_signal,echo_learned,start_gate,"
    "echo_delay_ms,mic_dbfs,reference_dbfs,linear_dbfs,behind_dbfs,echo_removed_dbfs,cleaned_dbfs,"
    "expected_residual_dbfs\n";

// One line of the stages' record: what each stage decided for the frame,
// and the levels of the signals between them.
int write_stages_line(FILE* f, std::size_t frame, const CaptureFrame& r) {
    // A gate value that is neither open nor held is written as deferred, so a new enumerator would
    // also show up under that name.
    const char* gate = r.start_gate == VadDetector::StartGate::kOpen    ? "open"
                       : r.start_gate == VadDetector::StartGate::kHeld ? "held"
                                                                        : "deferred";
    // Stays empty while no echo delay is known, which leaves an empty CSV field, distinct from a
    // delay of 0 ms.
    char delay[16] = "";
    if (r.echo_delay_samples) std::snprintf(delay, sizeof delay, "%d", ms_of_samples(*r.echo_delay_samples));
    // Returns what fprintf returned, so a negative result tells the caller that the write failed.
    // As the stream is buffered, a full disk may show only on a later line or at fclose.
    return std::fprintf(f, "%.2f,%d,%d,%d,%d,%d,%d,%d,%s,%s,%.1f,%.1f,%.1f,%.1f,%.1f,%.1f,%.1f\n", seconds(frame),
                        r.far_sounding, r.far_resting, r.linear_trusted, r.far_novel, r.talking, r.far_in_signal,
                        r.echo_learned, gate, delay, level_dbfs(r.mic), level_dbfs(r.reference),
                        level_dbfs(r.linear), level_dbfs(r.behind), level_dbfs(r.echo_removed),
                        level_dbfs(r.cleaned), energy_dbfs(r.expected_residual));
}

// The text for the table. Being discarded wins over the end reason here, because the table has no
// other column for it.
const char* reason_text(const Utterance& u) {
    if (u.discarded) return "too short";
    switch (u.end_reason) {
        case EndReason::MaxLength: return "max_length";
        case EndReason::EndOfInput: return "end of input";
        // Silence leaves the switch and shares the final return, which also gives any value
        // outside the enumerators a text.
        case EndReason::Silence: break;
    }
    return "silence";
}

// The value for JSON. Unlike the table's text it ignores discarding, which the object carries in a
// field of its own.
const char* reason_json(EndReason r) {
    switch (r) {
        case EndReason::MaxLength: return "max_length";
        case EndReason::EndOfInput: return "eof";
        case EndReason::Silence: break;
    }
    return "silence";
}

// A private file in $TMPDIR (or /tmp), removed when this goes.
class TempFile {
public:
    // The constructor does not throw when the file cannot be made: users must test file for null
    // before they write.
    TempFile() {
        const char* base = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset; otherwise the file would be looked for in the root
        // directory.
        path = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/olvarn-replay-XXXXXX";
        // mkstemp replaces the XXXXXX in place, so path then holds the real name. It creates the
        // file itself, so no other process can take the name in between.
        const int fd = ::mkstemp(path.data());
        if (fd < 0) {
            // Without a file the path is only the unfilled template; clearing it keeps the
            // destructor from unlinking that name.
            path.clear();
            return;
        }
        file = ::fdopen(fd, "w+");
        // If no stream could be made, the descriptor is closed here, while path is kept so that
        // the destructor still removes the file.
        if (file == nullptr) ::close(fd);
    }
    ~TempFile() {
        if (file != nullptr) std::fclose(file);
        if (!path.empty()) ::unlink(path.c_str());
    }
    // A copy would close the same stream and unlink the same path a second time.
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    std::string path;
    FILE* file = nullptr;
};

// A text inside single quotes in a gnuplot script: there, '' stands for '.
std::string gnuplot_quoted(const std::string& text) {
    std::string q = "'";
    // For example it's becomes 'it''s'. Nothing else needs escaping, as gnuplot takes backslashes
    // in single quotes literally.
    for (char c : text) q += c == '\'' ? std::string("''") : std::string(1, c);
    return q + "'";
}

// The frames of one utterance, kept for the plot. The end is the last frame that belongs to it,
// not the one after.
struct Span {
    std::size_t start, end;
    bool discarded;
};

// The first write that failed; the run stops there with its one line.
class WriteFailure {
public:
    void set(const std::string& what, const std::string& reason) {
        // Keeps the first failure and ignores later ones, so callers may go on reporting errors
        // while they clean up and the user still sees the cause.
        if (text.empty()) text = "cannot write " + what + ": " + reason;
    }
    [[nodiscard]] bool failed() const { return !text.empty(); }
    [[nodiscard]] const std::string& line() const { return text; }

private:
    std::string text;
};

// A report whose reader has gone (| head) ends the run as SIGPIPE ends any
// tool in a pipeline: at once, without a message. SIGPIPE is ignored while
// the run goes on so that gnuplot's early exit is only an error.
[[noreturn]] void end_as_by_sigpipe() {
    // The default action must be back before the raise, since an ignored signal would simply be
    // dropped.
    std::signal(SIGPIPE, SIG_DFL);
    std::raise(SIGPIPE);
    // Reached only if the signal did not end the process, for instance because it is blocked. The
    // status is the one a shell shows for a death by SIGPIPE.
    std::_Exit(128 + SIGPIPE);
}

// Writes out what the report holds; a reader gone ends the run.
void flush_report(FILE* report, WriteFailure& failure) {
    // fflush alone could succeed with an empty buffer after an earlier fprintf had failed; ferror
    // remembers that failure.
    if (std::fflush(report) == 0 && std::ferror(report) == 0) return;
    // Copied at once, because later calls may change errno.
    const int e = errno;
    if (e == EPIPE) end_as_by_sigpipe();
    failure.set("the report", std::strerror(e));
}

// A pipe whose reader has gone says so to poll: checked now and then, so a
// run with nothing to report for a while still ends when nobody listens.
bool reader_gone(FILE* report) {
    // The timeout of 0 makes this a mere look that never waits. POLLERR is reported without being
    // asked for, and on the writing end of a pipe it means the reading end is closed; a regular
    // file does not raise it, so a redirected report goes on.
    pollfd p{::fileno(report), POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
}

// Runs gnuplot without a shell: the script on its standard input, the data
// in a private temporary file, its messages kept for the error line.
bool plot(const std::string& picture, const std::string& data_path, const std::vector<Span>& spans,
          std::string& error) {
    if (picture.find('\n') != std::string::npos || picture.find('\r') != std::string::npos) {
        error = "the --plot path holds a line break, which a gnuplot script cannot quote";
        return false;
    }
    // The comparison is case-sensitive, and a name that is nothing but .svg does not count. Every
    // other name gets a PNG, whatever its extension.
    const bool svg = picture.size() > 4 && picture.compare(picture.size() - 4, 4, ".svg") == 0;
    std::string script = std::string("set terminal ") + (svg ? "svg size 1200,400" : "pngcairo size 1200,400") +
                         "\nset output " + gnuplot_quoted(picture) +
                         "\nset xlabel 'time (s)'\nset ylabel 'level (full scale 1.0)'\n"
                         "set key top right\nset style fill transparent solid 0.2 noborder\n";
    int n = 0;
    // One shaded box per utterance over the full height of the graph, grey if discarded and green
    // if kept. The end gets one frame more because it is inclusive: frames 100 to 149 are drawn
    // from 1.00 to 1.50 s.
    for (const Span& u : spans) {
        script += "set object " + std::to_string(++n) + " rect from " + std::to_string(seconds(u.start)) +
                  ", graph 0 to " + std::to_string(seconds(u.end + 1)) + ", graph 1 fc rgb '" +
                  (u.discarded ? "#999999" : "#2e8b57") + "' fs transparent solid 0.25 noborder behind\n";
    }
    // The columns are those on_frame writes in main: time, level and limit. The caller must have
    // flushed that file, as gnuplot opens it by its path.
    script += "plot " + gnuplot_quoted(data_path) + " using 1:2 with lines lc rgb '#1f4e99' title 'level', " +
              gnuplot_quoted(data_path) + " using 1:3 with lines lc rgb '#cc3300' lw 2 title 'threshold + noise floor'\n";

    TempFile messages;  // a file, not a pipe: gnuplot can never block on it
    if (messages.file == nullptr) {
        error = "cannot create a temporary file for gnuplot's messages";
        return false;
    }
    int in[2];
    // Close-on-exec matters for the writing end: if gnuplot inherited it, its own input would
    // never reach an end and the waitpid below would hang. The copies made by adddup2 do not carry
    // the flag, so they survive the exec.
    if (::pipe2(in, O_CLOEXEC) != 0) {
        error = std::string("cannot start gnuplot: ") + std::strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fileno(messages.file), STDERR_FILENO);
    char arg0[] = "gnuplot";
    char* argv[] = {arg0, nullptr};
    pid_t pid = -1;
    // posix_spawnp returns the error number instead of setting errno, which is why rc is what gets
    // tested and turned into text below.
    const int rc = ::posix_spawnp(&pid, "gnuplot", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    if (rc != 0) {
        ::close(in[1]);
        error = rc == ENOENT ? "gnuplot is not installed (it draws --plot; Debian package gnuplot-nox)"
                             : std::string("cannot start gnuplot: ") + std::strerror(rc);
        return false;
    }
    std::size_t off = 0;
    // A pipe may take only part of the script, so the loop goes on from the offset reached. With
    // SIGPIPE ignored by main, a gnuplot that has left shows up here as a failed write.
    while (off < script.size()) {
        const ssize_t w = ::write(in[1], script.data() + off, script.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;  // gnuplot stopped reading: its status and messages tell why
        off += static_cast<std::size_t>(w);
    }
    ::close(in[1]);
    int status = 0;
    // A signal may interrupt the wait; it is repeated so that the child is reaped and its status
    // is known.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    std::string text;
    // The child wrote through a copy of this descriptor and so moved the shared file position to
    // the end; reading has to start from the beginning again.
    std::rewind(messages.file);
    char buf[512];
    while (std::fgets(buf, sizeof(buf), messages.file) != nullptr && text.size() < 2000) text += buf;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // gnuplot echoes the offending line and a caret: keep its message on one line.
    for (char& c : text) {
        if (c == '\n') c = ' ';
    }
    error = "gnuplot failed: " + (text.empty() ? std::string("exit status ") + std::to_string(WEXITSTATUS(status)) : text);
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // The daemon's settings first, as it reads them; flags override them.
    const Settings env = read_settings();
    ReplayOptions opt;
    // The options below are bound straight to these fields, so a flag that is not given leaves the
    // daemon's value in place.
    opt.vad = env.vad;
    std::string input, reference, out_dir, processed_path, removed_path, plot_path, stages_path;
    bool json = false, no_apm = false;

    CLI::App app{"Runs the olvarn-audio pipeline on an audio file and explains each utterance."};
    app.set_version_flag("--version", std::string("olvarn-replay ") + OLVARN_VERSION);
    app.add_option("input", input, "audio file (WAV, FLAC, Ogg, ...)")->required();
    app.add_option("--reference", reference, "far-end signal for echo cancellation");
    app.add_flag("--no-apm", no_apm, "run the detector on the raw signal");
    app.add_option("--aggressiveness", opt.vad.aggressiveness, "VAD_AGGRESSIVENESS (0..3)")->check(CLI::Range(0, 3));
    app.add_option("--preroll-ms", opt.vad.preroll_ms, "VAD_PREROLL_MS")->check(CLI::Range(0, 60000));
    app.add_option("--speech-start-ms", opt.vad.speech_start_ms, "VAD_SPEECH_START_MS")->check(CLI::NonNegativeNumber);
    app.add_option("--silence-end-ms", opt.vad.silence_end_ms, "VAD_SILENCE_END_MS")->check(CLI::NonNegativeNumber);
    app.add_option("--min-speech-ms", opt.vad.min_speech_ms, "VAD_MIN_SPEECH_MS")->check(CLI::NonNegativeNumber);
    app.add_option("--max-utterance-ms", opt.vad.max_utterance_ms, "VAD_MAX_UTTERANCE_MS")
        ->check(CLI::Range(1, VadDetector::kMaxUtteranceMs));
    app.add_flag("--json", json, "one JSON object per line per utterance");
    app.add_option("--out", out_dir, "write each utterance as the daemon would send it")->check(CLI::ExistingDirectory);
    app.add_option("--processed", processed_path, "write the cleaned stream to this WAV file");
    app.add_option("--echo-removed", removed_path,
                   "write the stream with only the echo removed (olvarn-aec-mic's) to this WAV file");
    app.add_option("--plot", plot_path, "picture of level, threshold and utterances (.png or .svg)");
    app.add_option("--stages", stages_path,
                   "write what each stage of the chain decided, and the signals' levels, frame by frame (CSV)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Bad usage is status 2, like an unreadable input.
        const int rc = app.exit(e);
        // The exit call also prints the help or the version, which arrive here as exceptions too
        // but with a code of 0.
        return rc == 0 ? 0 : 2;
    }
    opt.apm = !no_apm;
    if (no_apm && !stages_path.empty()) {
        std::fprintf(stderr, "olvarn-replay: --stages needs the processing: it cannot go with --no-apm\n");
        return 2;
    }
    // gnuplot may leave before reading its whole script; a reader of our
    // report may go away early (| head): both are errors to see, not signals.
    std::signal(SIGPIPE, SIG_IGN);
    // The checks on the flags do not see values that came from the settings, so the detector's own
    // limits are tested here on the final values, wherever they came from.
    if (opt.vad.preroll_ms > VadDetector::kMaxPrerollMs) {
        std::fprintf(stderr, "olvarn-replay: pre-roll of %d ms is too long (max %d)\n", opt.vad.preroll_ms,
                     VadDetector::kMaxPrerollMs);
        return 2;
    }
    if (opt.vad.max_utterance_ms > VadDetector::kMaxUtteranceMs) {
        std::fprintf(stderr, "olvarn-replay: max utterance of %d ms is too long (max %d)\n", opt.vad.max_utterance_ms,
                     VadDetector::kMaxUtteranceMs);
        return 2;
    }
    // Checked before any file is opened: with descriptor 1 free, the input
    // itself would take it and the report would go nowhere.
    if (::fcntl(STDOUT_FILENO, F_GETFD) < 0) {
        std::fprintf(stderr, "olvarn-replay: cannot write the report: standard output is closed\n");
        return 2;
    }

    AudioReader mic, ref;
    std::string error;
    // The reference is opened only if one was named and the input could be opened, so error
    // describes the first file that failed.
    if (!mic.open(input, error) || (!reference.empty() && !ref.open(reference, error))) {
        std::fprintf(stderr, "olvarn-replay: %s\n", error.c_str());
        return 2;
    }
    // The report goes to the original standard output; the detector and the
    // audio library log to stdout, which is silenced while they run.
    std::fflush(stdout);
    // The duplicate is a descriptor of its own, so it still points at the original output after
    // descriptor 1 has been turned to /dev/null below. The flush before it sends out anything
    // already buffered while that descriptor is unchanged.
    FILE* report = ::fdopen(::dup(STDOUT_FILENO), "w");
    if (report == nullptr) {
        std::fprintf(stderr, "olvarn-replay: cannot write the report: %s\n", std::strerror(errno));
        return 2;
    }
    {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        // If /dev/null cannot be opened, the run goes on and the libraries' messages stay on
        // standard output.
        if (null >= 0) {
            ::dup2(null, STDOUT_FILENO);
            ::close(null);
        }
    }
    SNDFILE* processed = nullptr;
    if (!processed_path.empty()) {
        processed = open_wav_for_writing(processed_path);
        if (processed == nullptr) {
            // There is no handle after a failed open; with a null one, libsndfile gives the error
            // of the last open.
            std::fprintf(stderr, "olvarn-replay: cannot write %s: %s\n", processed_path.c_str(), sf_strerror(nullptr));
            return 2;
        }
    }
    SNDFILE* removed = nullptr;
    if (!removed_path.empty()) {
        removed = open_wav_for_writing(removed_path);
        if (removed == nullptr) {
            std::fprintf(stderr, "olvarn-replay: cannot write %s: %s\n", removed_path.c_str(), sf_strerror(nullptr));
            if (processed != nullptr) sf_close(processed);
            return 2;
        }
    }
    FILE* stages = nullptr;
    if (!stages_path.empty()) {
        stages = std::fopen(stages_path.c_str(), "w");
        if (stages == nullptr || std::fputs(kStagesHeader, stages) < 0) {
            std::fprintf(stderr, "olvarn-replay: cannot write %s: %s\n", stages_path.c_str(), std::strerror(errno));
            if (stages != nullptr) std::fclose(stages);
            if (processed != nullptr) sf_close(processed);
            if (removed != nullptr) sf_close(removed);
            return 2;
        }
    }
    // Exists only with --plot. It lives until main returns, so the data file is still there when
    // plot() runs at the very end.
    std::optional<TempFile> trace;
    if (!plot_path.empty()) {
        trace.emplace();
        if (trace->file == nullptr) {
            std::fprintf(stderr, "olvarn-replay: cannot create a temporary file for the plot data\n");
            return 2;
        }
    }

    WriteFailure failure;
    // JSON output has no heading, so that each line of it can be parsed as an object.
    if (!json) {
        std::fprintf(report, "%-4s %9s %9s %8s  %-12s %-22s %8s %8s %8s %8s\n", "#", "start_s", "end_s", "dur_s",
                     "ended by", "started at (lvl > lim)", "floor", "peak_dB", "rms_dB", "clipped");
        flush_report(report, failure);
    }
    int n = 0;
    std::vector<Span> spans;
    // Reports one utterance. It runs from inside the replayer, so it cannot stop the run itself:
    // it records a failure, and the main loop looks for that after each push.
    auto on_utterance = [&](const Utterance& u) {
        // Discarded utterances are counted too, so the number in a file name matches the index in
        // the report, and the numbers of the files may have gaps.
        ++n;
        spans.push_back({u.start_frame, u.end_frame, u.discarded});
        std::string file;
        if (!out_dir.empty() && !u.discarded) {
            char name[64];
            std::snprintf(name, sizeof(name), "/utterance-%04d.wav", n);
            file = out_dir + name;
            std::string why;
            if (!write_wav(file, u.audio.data(), u.audio.size(), &why)) {
                failure.set(file, why);
                // Leaves before the report line, so the report does not list an utterance whose
                // file could not be written.
                return;
            }
        }
        if (json) {
            nlohmann::json j = {{"index", n},
                                {"start_s", seconds(u.start_frame)},
                                {"end_s", seconds(u.end_frame)},
                                {"duration_s", seconds(u.end_frame - u.start_frame + 1)},
                                {"end_reason", reason_json(u.end_reason)},
                                {"discarded", u.discarded},
                                {"start_level", u.start_level},
                                {"start_limit", u.start_limit},
                                {"noise_floor", u.noise_floor},
                                {"peak_dbfs", u.peak_dbfs},
                                {"rms_dbfs", u.rms_dbfs},
                                {"clipped_share", u.clipped_share},
                                {"samples", u.audio.size()}};
            // The key is absent, not empty, when no file was written: without --out or for a
            // discarded utterance.
            if (!file.empty()) j["file"] = file;
            std::fprintf(report, "%s\n", j.dump().c_str());
        } else {
            char started[40];
            std::snprintf(started, sizeof(started), "%.4f > %.4f", static_cast<double>(u.start_level),
                          static_cast<double>(u.start_limit));
            // Both end frames belong to the utterance, hence the extra frame in the duration:
            // frames 100 to 149 last 0.50 s. The clipped share is a fraction, so 0.012 is printed
            // as 1.200%.
            std::fprintf(report, "%-4d %9.2f %9.2f %8.2f  %-12s %-22s %8.4f %8.1f %8.1f %7.3f%%\n", n,
                         seconds(u.start_frame), seconds(u.end_frame), seconds(u.end_frame - u.start_frame + 1),
                         reason_text(u), started, static_cast<double>(u.noise_floor), u.peak_dbfs, u.rms_dbfs,
                         100.0 * u.clipped_share);
        }
        // Flushed per utterance so that a reader sees it at once and a failed write stops the run
        // early.
        flush_report(report, failure);
    };
    std::size_t frame_no = 0;
    // Takes each processed frame from the replayer for the cleaned stream and the plot data.
    auto on_frame = [&](const std::int16_t* out, const FrameTrace& t) {
        if (processed != nullptr && sf_write_short(processed, out, FRAME_SAMPLES) != FRAME_SAMPLES) {
            failure.set(processed_path, sf_strerror(processed));
        }
        if (trace && std::fprintf(trace->file, "%.2f %g %g\n", seconds(frame_no), static_cast<double>(t.level),
                                  static_cast<double>(t.limit)) < 0) {
            failure.set("the plot data " + trace->path, std::strerror(errno));
        }
        // Raised after the plot line is written, so the first frame is at 0.00 s. It is raised
        // even without a plot.
        ++frame_no;
    };
    // Progress goes only to a terminal; in a log file the carriage returns would be clutter.
    const bool show_progress = ::isatty(STDERR_FILENO) != 0;
    // The callbacks hold references to the locals above, which therefore have to be declared
    // before the replayer and outlive it.
    Replayer replayer(opt, on_utterance, on_frame);
    std::int16_t mic_frame[FRAME_SAMPLES];
    std::int16_t ref_frame[FRAME_SAMPLES];
    bool ref_open = !reference.empty();
    for (;;) {
        std::size_t got = 0;
        // A read may give fewer samples than asked for, so the frame is filled piece by piece. A
        // result of 0 ends the filling for the end of the file as well as for an error; the text
        // in error tells them apart after the loop.
        while (got < FRAME_SAMPLES) {
            const std::size_t r = mic.read(mic_frame + got, FRAME_SAMPLES - got, error);
            if (r == 0) break;
            got += r;
        }
        if (got < FRAME_SAMPLES) break;  // a last partial frame is not a frame
        bool has_ref = false;
        if (ref_open) {
            std::size_t rgot = 0;
            while (rgot < FRAME_SAMPLES) {
                const std::size_t r = ref.read(ref_frame + rgot, FRAME_SAMPLES - rgot, error);
                if (r == 0) break;
                rgot += r;
            }
            has_ref = rgot == FRAME_SAMPLES;
            // A reference shorter than the input ends at its first incomplete frame, whose samples
            // are dropped. From then on the reference is not read again and the remaining input is
            // processed with a null one.
            ref_open = has_ref;
        }
        // Has to come before the lines below: echo_removed() and stages() are read for the frame
        // just pushed, and frames() already counts it, hence the minus one for its time.
        replayer.push(mic_frame, has_ref ? ref_frame : nullptr);
        if (removed != nullptr && sf_write_short(removed, replayer.echo_removed(), FRAME_SAMPLES) != FRAME_SAMPLES) {
            failure.set(removed_path, sf_strerror(removed));
        }
        if (stages != nullptr && write_stages_line(stages, replayer.frames() - 1, replayer.stages()) < 0) {
            failure.set(stages_path, std::strerror(errno));
        }
        // Tested after the push and this frame's writes, so it catches failures from the callbacks
        // as well as from the two files above.
        if (failure.failed()) break;
        // 100 frames are one second of audio, which keeps the cost of the poll small.
        if (replayer.frames() % 100 == 0 && reader_gone(report)) end_as_by_sigpipe();
        // 6000 frames are one minute of audio. The carriage return lets each figure overwrite the
        // one before.
        if (show_progress && replayer.frames() % 6000 == 0) {
            std::fprintf(stderr, "\r%8.0f s processed", seconds(replayer.frames()));
        }
    }
    // Done while the output files and the report are still open, since the callbacks write to
    // them. After a failure it is skipped.
    if (!failure.failed()) replayer.finish();
    // Moves off the progress line, but only if the run was long enough to have printed one.
    if (show_progress && replayer.frames() >= 6000) std::fprintf(stderr, "\n");
    // The WAV header's sizes are written at close: a full disk can fail there.
    if (processed != nullptr && sf_close(processed) != 0) failure.set(processed_path, "the file could not be completed");
    if (removed != nullptr && sf_close(removed) != 0) failure.set(removed_path, "the file could not be completed");
    // The fclose stands before the test for an earlier failure, so the file is closed in either
    // case.
    if (stages != nullptr && std::fclose(stages) != 0 && !failure.failed()) failure.set(stages_path, std::strerror(errno));
    if (!failure.failed()) flush_report(report, failure);
    // Closing may write out what is left, so a reader that went away is handled here as in
    // flush_report.
    if (std::fclose(report) != 0 && !failure.failed()) {
        if (errno == EPIPE) end_as_by_sigpipe();
        failure.set("the report", std::strerror(errno));
    }
    // gnuplot reads this file by name in another process and would miss whatever is still in our
    // buffer.
    if (trace && std::fflush(trace->file) != 0) failure.set("the plot data " + trace->path, std::strerror(errno));
    if (failure.failed()) {
        std::fprintf(stderr, "olvarn-replay: %s\n", failure.line().c_str());
        return 2;
    }
    // Filled by a read that failed in the loop. Tested after the report is complete and before the
    // plot, so a broken input gives its utterances but no picture.
    if (!error.empty()) {
        // The input broke off: what came before it has been reported.
        std::fprintf(stderr, "olvarn-replay: %s\n", error.c_str());
        return 2;
    }
    // A readable file with less than one full frame leaves the loop at once; without this the run
    // would end as a success with an empty report.
    if (replayer.frames() == 0) {
        std::fprintf(stderr, "olvarn-replay: %s: shorter than one 10 ms frame\n", input.c_str());
        return 2;
    }
    if (trace) {
        if (!plot(plot_path, trace->path, spans, error)) {
            std::fprintf(stderr, "olvarn-replay: %s\n", error.c_str());
            // Status 1 sets a failed picture apart from the other errors, which give 2: by now the
            // report and the audio files are complete.
            return 1;
        }
    }
    return 0;
}
