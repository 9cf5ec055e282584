// olvarn-probe record FILE.wav: runs the daemon's pipeline (same settings,
// same socket, same streams and loop) and records, for every frame, what the
// echo canceller was given and what came out: a 4-channel 16 kHz WAV of the
// microphone frame, the reference frame (silence when there was no render
// call), the processed frame and a flag channel (full scale on frames with a
// render call). Stops on SIGINT or SIGTERM like the daemon.
//
// olvarn-probe analyze FILE.wav: from such a file (or a 3-channel one of
// microphone, reference and processed audio, as an offline run makes):
//   - alignment: per second of audio with a reference, the lag in samples at
//     which the reference best matches the microphone; with the microphone
//     taken from the same monitor, 0 means each frame got the reference of
//     its own time;
//   - ERLE per far-end burst: microphone energy over processed energy, from
//     3 s after the far end first starts.
// With --phases N it also runs the recording's microphone and reference
// through the processor again, N times, each from a different start (k * 37
// samples on): the library's figures swing by tens of dB with the 10 ms
// frame phase alone, so one run's figure is one draw; the median is the
// figure to compare.
#include <pipewire/pipewire.h>
#include <sndfile.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "audio/audio_format.h"
#include "pipeline/pipeline.h"
#include "pipeline/processing_loop.h"
#include "pipeline/rings.h"
#include "pipeline/run_flag.h"
#include "pipeline/settings.h"
#include "processing/apm_processor.h"


namespace {

class WavProbe : public FrameProbe {
public:
    explicit WavProbe(SNDFILE* f) : file(f) {}
    void on_frame(SampleTime, const std::int16_t* mic, const std::int16_t* reference,
                  const std::int16_t* processed) override {
        std::int16_t frame[FRAME_SAMPLES * 4];
        for (std::size_t i = 0; i < FRAME_SAMPLES; ++i) {
            frame[i * 4] = mic[i];
            frame[i * 4 + 1] = reference != nullptr ? reference[i] : 0;
            frame[i * 4 + 2] = processed[i];
            frame[i * 4 + 3] = reference != nullptr ? 32767 : 0;
        }
        sf_writef_short(file, frame, FRAME_SAMPLES);
        ++frames;
        with_reference += reference != nullptr;
    }
    SNDFILE* file;
    std::size_t frames = 0;
    std::size_t with_reference = 0;
};

int record(const std::string& path) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    SF_INFO info{};
    info.samplerate = SAMPLE_RATE;
    info.channels = 4;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr) {
        std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), sf_strerror(nullptr));
        return 2;
    }
    WavProbe probe(f);
    pw_init(nullptr, nullptr);
    std::signal(SIGINT, signal_handler);
    std::signal(SIGTERM, signal_handler);
    std::signal(SIGPIPE, SIG_IGN);
    const int status = run_pipeline(read_settings(), &probe);
    sf_close(f);
    std::printf("[probe] %zu frames, %zu with a reference; runs (the first and one per gap): microphone %llu, "
                "reference %llu\n",
                probe.frames, probe.with_reference, static_cast<unsigned long long>(ring_buf_raw.runs()),
                static_cast<unsigned long long>(ring_buf_ref.runs()));
    return status;
}

struct Track {
    std::vector<double> mic, ref, out;
    std::vector<bool> has_ref;  // per frame
};

bool load(const std::string& path, Track& t) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr || info.channels < 3 || info.samplerate != SAMPLE_RATE) {
        std::fprintf(stderr, "%s: need a 16 kHz file of 3 or 4 channels\n", path.c_str());
        if (f != nullptr) sf_close(f);
        return false;
    }
    std::vector<double> block(4096 * static_cast<std::size_t>(info.channels));
    sf_count_t got;
    std::vector<bool> flag_samples;
    while ((got = sf_readf_double(f, block.data(), 4096)) > 0) {
        for (sf_count_t i = 0; i < got; ++i) {
            const double* s = &block[static_cast<std::size_t>(i) * static_cast<std::size_t>(info.channels)];
            t.mic.push_back(s[0]);
            t.ref.push_back(s[1]);
            t.out.push_back(s[2]);
            // Without a flag channel a reference exists where it is not silent.
            flag_samples.push_back(info.channels >= 4 ? s[3] > 0.5 : s[1] != 0.0);
        }
    }
    sf_close(f);
    for (std::size_t fr = 0; fr + 1 <= flag_samples.size() / FRAME_SAMPLES; ++fr) {
        bool any = false;
        for (std::size_t i = 0; i < FRAME_SAMPLES; ++i) any = any || flag_samples[fr * FRAME_SAMPLES + i];
        t.has_ref.push_back(any);
    }
    return true;
}

std::int16_t to_sample(double v) {
    return static_cast<std::int16_t>(std::clamp(std::lround(v * 32768.0), -32768L, 32767L));
}

double energy(const std::vector<double>& x, std::size_t from, std::size_t to) {
    double e = 0;
    for (std::size_t i = from; i < to; ++i) e += x[i] * x[i];
    return e;
}

void alignment(const Track& t, int max_lag) {
    const std::size_t window = SAMPLE_RATE;
    std::map<int, int> lags;
    int windows = 0;
    std::printf("alignment (lag of the reference behind the microphone, per second with a reference):\n");
    int previous = 1 << 30;
    for (std::size_t w = 0; (w + 1) * window <= t.mic.size(); ++w) {
        const std::size_t from = w * window, to = from + window;
        bool all = true;
        for (std::size_t fr = from / FRAME_SAMPLES; fr < to / FRAME_SAMPLES; ++fr) all = all && t.has_ref[fr];
        if (!all || energy(t.ref, from, to) / window < 1e-6) continue;  // below -60 dBFS: nothing to match
        double best = -1;
        int best_lag = 0;
        for (int lag = -max_lag; lag <= max_lag; ++lag) {
            double c = 0, e = 0;
            for (std::size_t i = from; i < to; ++i) {
                const auto j = static_cast<std::ptrdiff_t>(i) - lag;
                if (j < 0 || static_cast<std::size_t>(j) >= t.ref.size()) continue;
                c += t.mic[i] * t.ref[static_cast<std::size_t>(j)];
                e += t.ref[static_cast<std::size_t>(j)] * t.ref[static_cast<std::size_t>(j)];
            }
            const double score = e > 0 ? c / std::sqrt(e) : 0;
            if (score > best) {
                best = score;
                best_lag = lag;
            }
        }
        ++windows;
        ++lags[best_lag];
        if (best_lag != previous) std::printf("  from %5zu s: lag %d samples\n", w, best_lag);
        previous = best_lag;
    }
    std::printf("  %d windows:", windows);
    for (const auto& [lag, n] : lags) std::printf(" lag %d x%d", lag, n);
    std::printf("\n");
}

// ERLE per burst (dB) and of all bursts together (last), quietly.
std::vector<double> erle_figures(const Track& t, double skip_s, bool print);

void erle(const Track& t, double skip_s) { (void)erle_figures(t, skip_s, true); }

// The recording's microphone and reference through the daemon's processor
// again, from `offset` samples on, a render call for every frame.
Track rerun(const Track& in, std::size_t offset) {
    Track out;
    // Quiet: standard output here is the report.
    APMProcessor apm(false, false);
    if (!apm.initialize()) return out;
    std::int16_t mic[FRAME_SAMPLES];
    std::int16_t ref[FRAME_SAMPLES];
    for (std::size_t at = offset; at + FRAME_SAMPLES <= in.mic.size(); at += FRAME_SAMPLES) {
        for (std::size_t i = 0; i < FRAME_SAMPLES; ++i) {
            ref[i] = to_sample(in.ref[at + i]);
            mic[i] = to_sample(in.mic[at + i]);
        }
        const CaptureTaps& taps = apm.process(mic, ref, false);
        for (std::size_t i = 0; i < FRAME_SAMPLES; ++i) {
            out.mic.push_back(in.mic[at + i]);
            out.ref.push_back(in.ref[at + i]);
            out.out.push_back(taps.cleaned[i] / 32768.0);
        }
        out.has_ref.push_back(true);
    }
    return out;
}

void phases(const Track& t, double skip_s, int n) {
    std::vector<std::vector<double>> figures;  // [phase][burst]
    for (int k = 0; k < n; ++k) figures.push_back(erle_figures(rerun(t, static_cast<std::size_t>(k) * 37), skip_s, false));
    std::printf("ERLE again through the processor from %d starts (median, min..max):\n", n);
    for (std::size_t b = 0; !figures.empty() && b < figures[0].size(); ++b) {
        std::vector<double> v;
        for (const auto& f : figures) {
            if (b < f.size() && f.size() == figures[0].size()) v.push_back(f[b]);
        }
        if (v.empty()) continue;
        std::sort(v.begin(), v.end());
        const bool all = b + 1 == figures[0].size();
        std::printf("  %s %zu: %6.1f dB  (%.1f..%.1f)\n", all ? "all bursts" : "burst", all ? v.size() : b + 1,
                    v[v.size() / 2], v.front(), v.back());
    }
}

std::vector<double> erle_figures(const Track& t, double skip_s, bool print) {
    std::vector<double> figures;
    const std::size_t frames = t.mic.size() / FRAME_SAMPLES;
    std::vector<bool> far(frames, false);
    for (std::size_t f = 0; f < frames; ++f) {
        far[f] = energy(t.ref, f * FRAME_SAMPLES, (f + 1) * FRAME_SAMPLES) / FRAME_SAMPLES > 1e-5;  // -50 dBFS
    }
    // Bursts: far-end frames with gaps under half a second, at least a second long.
    struct Burst {
        std::size_t from, to;
    };
    std::vector<Burst> bursts;
    for (std::size_t f = 0; f < frames; ++f) {
        if (!far[f]) continue;
        if (!bursts.empty() && f - bursts.back().to < 50) {
            bursts.back().to = f + 1;
        } else {
            bursts.push_back({f, f + 1});
        }
    }
    std::erase_if(bursts, [](const Burst& b) { return b.to - b.from < 100; });
    if (bursts.empty()) {
        if (print) std::printf("ERLE: no far-end speech found\n");
        return figures;
    }
    const std::size_t first = bursts.front().from + static_cast<std::size_t>(skip_s * 100);
    if (print) std::printf("ERLE per far-end burst (from %.1f s after the far end starts):\n", skip_s);
    double mic_all = 0, out_all = 0;
    for (const Burst& b : bursts) {
        const std::size_t from = std::max(b.from, first);
        if (from >= b.to) continue;
        const double m = energy(t.mic, from * FRAME_SAMPLES, b.to * FRAME_SAMPLES);
        const double o = energy(t.out, from * FRAME_SAMPLES, b.to * FRAME_SAMPLES);
        mic_all += m;
        out_all += o;
        std::size_t with_ref = 0;
        for (std::size_t f = from; f < b.to; ++f) with_ref += t.has_ref[f];
        figures.push_back(10 * std::log10(m / std::max(o, 1e-12)));
        if (print) {
            std::printf("  %7.2f s - %7.2f s: %6.1f dB  (%zu%% of frames with a reference)\n",
                        static_cast<double>(b.from) / 100, static_cast<double>(b.to) / 100, figures.back(),
                        with_ref * 100 / (b.to - from));
        }
    }
    figures.push_back(10 * std::log10(mic_all / std::max(out_all, 1e-12)));
    if (print) std::printf("  all bursts: %.1f dB\n", figures.back());
    return figures;
}

// Far-end bursts, as erle_figures finds them: one line each with its start,
// its end, its ERLE (the median over `n` runs from other starts when n > 0)
// and the lag of the reference behind the microphone over it, to a fraction
// of a sample. For scripts: "burst START END ERLE LAG".
void per_burst(const Track& t, double skip_s, int n, int max_lag) {
    const std::size_t frames = t.mic.size() / FRAME_SAMPLES;
    std::vector<std::pair<std::size_t, std::size_t>> bursts;  // frames [from, to)
    for (std::size_t f = 0; f < frames; ++f) {
        if (energy(t.ref, f * FRAME_SAMPLES, (f + 1) * FRAME_SAMPLES) / FRAME_SAMPLES <= 1e-5) continue;
        if (!bursts.empty() && f - bursts.back().second < 50) {
            bursts.back().second = f + 1;
        } else {
            bursts.emplace_back(f, f + 1);
        }
    }
    std::erase_if(bursts, [](const auto& b) { return b.second - b.first < 100; });
    if (bursts.empty()) return;
    std::vector<Track> runs;
    for (int k = 0; k < n; ++k) runs.push_back(rerun(t, static_cast<std::size_t>(k) * 37));
    const std::size_t first = bursts.front().first + static_cast<std::size_t>(skip_s * 100);
    for (const auto& burst : bursts) {
        // Plain copies: a lambda below uses them, and clang 14 cannot capture structured bindings.
        const std::size_t bf = burst.first, bt = burst.second;
        const std::size_t from = std::max(bf, first) * FRAME_SAMPLES, to = bt * FRAME_SAMPLES;
        if (from >= to) continue;
        std::vector<double> figures;
        if (runs.empty()) figures.push_back(10 * std::log10(energy(t.mic, from, to) / std::max(energy(t.out, from, to), 1e-12)));
        for (std::size_t k = 0; k < runs.size(); ++k) {
            const std::size_t off = k * 37;
            if (from < off || to - off > runs[k].out.size()) continue;
            figures.push_back(10 * std::log10(energy(runs[k].mic, from - off, to - off) /
                                              std::max(energy(runs[k].out, from - off, to - off), 1e-12)));
        }
        std::sort(figures.begin(), figures.end());
        auto score = [&](int lag) {
            double c = 0, e = 0;
            for (std::size_t i = bf * FRAME_SAMPLES; i < to; ++i) {
                if (i < static_cast<std::size_t>(lag)) continue;
                const double r = t.ref[i - static_cast<std::size_t>(lag)];
                c += t.mic[i] * r;
                e += r * r;
            }
            return e > 0 ? c / std::sqrt(e) : 0.0;
        };
        int best = 0;
        double best_s = -1e300;
        for (int lag = 0; lag <= max_lag; ++lag) {
            const double v = score(lag);
            if (v > best_s) {
                best_s = v;
                best = lag;
            }
        }
        double lag = best;
        if (best > 0 && best < max_lag) {
            const double a = score(best - 1), c = score(best + 1);
            const double d = a - 2 * best_s + c;
            if (d < 0) lag += 0.5 * (a - c) / d;
        }
        std::printf("burst %.2f %.2f %.1f %.2f\n", static_cast<double>(bf) / 100, static_cast<double>(bt) / 100,
                    figures.empty() ? 0.0 : figures[figures.size() / 2], lag);
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"The daemon's pipeline with a probe at the echo canceller's input"};
    app.require_subcommand(1);
    std::string path;
    int max_lag = 480;
    double skip_s = 3.0;
    auto* rec = app.add_subcommand("record", "run the pipeline and record what the canceller sees");
    rec->add_option("file", path, "4-channel WAV to write")->required();
    auto* ana = app.add_subcommand("analyze", "alignment and ERLE of a recording");
    ana->add_option("file", path, "recording to read")->required();
    ana->add_option("--max-lag", max_lag, "largest lag searched, in samples");
    ana->add_option("--skip", skip_s, "seconds after the far end starts before ERLE counts");
    bool no_alignment = false;
    ana->add_flag("--no-alignment", no_alignment, "ERLE only");
    int phase_count = 0;
    ana->add_option("--phases", phase_count, "also run the processor again from this many starts");
    bool bursts = false;
    ana->add_flag("--per-burst", bursts, "one line per far-end burst: start, end, ERLE (median over --phases), lag");
    CLI11_PARSE(app, argc, argv);
    if (rec->parsed()) return record(path);
    Track t;
    if (!load(path, t)) return 2;
    if (bursts) {
        per_burst(t, skip_s, phase_count, max_lag);
        return 0;
    }
    if (!no_alignment) alignment(t, max_lag);
    erle(t, skip_s);
    if (phase_count > 0) phases(t, skip_s, phase_count);
    return 0;
}
