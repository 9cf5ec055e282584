#include "doctor_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <random>

#include "audio/audio_format.h"
#include "processing/vad_detector.h"

namespace doctor {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Two-pole resonator: one formant.
struct Resonator {
    double a1 = 0, a2 = 0, y1 = 0, y2 = 0;
    void tune(double freq, double bandwidth) {
        const double r = std::exp(-kPi * bandwidth / SAMPLE_RATE);
        a1 = 2 * r * std::cos(2 * kPi * freq / SAMPLE_RATE);
        a2 = -r * r;
    }
    double step(double x) {
        const double y = x + a1 * y1 + a2 * y2;
        y2 = y1;
        y1 = y;
        return y;
    }
};

double dot(const std::int16_t* a, const std::int16_t* b, std::size_t n) {
    double s = 0;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<double>(a[i]) * b[i];
    return s;
}

}  // namespace

Samples test_signal(std::size_t samples, double rms_dbfs_wanted, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<double> x(samples, 0.0);
    std::vector<bool> sounding(samples, false);
    Resonator f1, f2;
    double phase = 0;
    std::size_t at = static_cast<std::size_t>(0.05 * SAMPLE_RATE);
    int syllable = 0;
    while (at < samples) {
        const bool voiced = u(rng) < 0.75;
        const double seconds = voiced ? 0.12 + 0.13 * u(rng) : 0.06 + 0.06 * u(rng);
        const std::size_t n = std::min(samples - at, static_cast<std::size_t>(seconds * SAMPLE_RATE));
        f1.tune(300 + 500 * u(rng), 90);
        f2.tune(900 + 1400 * u(rng), 120);
        const double f0_start = 95 + 70 * u(rng), f0_end = 95 + 70 * u(rng);
        for (std::size_t i = 0; i < n; ++i) {
            const double w = static_cast<double>(i) / static_cast<double>(n);
            const double envelope = 0.5 - 0.5 * std::cos(2 * kPi * w);
            double v;
            if (voiced) {
                phase += (f0_start + (f0_end - f0_start) * w) / SAMPLE_RATE;
                const double pulse = phase >= 1.0 ? 1.0 : 0.0;
                phase -= std::floor(phase);
                v = f2.step(f1.step(pulse + 0.02 * noise(rng)));
            } else {
                v = noise(rng);
            }
            x[at + i] = v * envelope;
            sounding[at + i] = true;
        }
        // Hiss is a first difference: its energy sits high, as a fricative's.
        if (!voiced) {
            for (std::size_t i = n; i-- > 1;) x[at + i] -= x[at + i - 1];
        }
        at += n;
        const double pause = (++syllable % 8 == 0) ? 0.3 : 0.03 + 0.12 * u(rng);
        at += static_cast<std::size_t>(pause * SAMPLE_RATE);
    }
    // Voiced and unvoiced parts at one level, then the whole to the level wanted.
    double energy = 0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < samples; ++i) {
        if (sounding[i]) {
            energy += x[i] * x[i];
            ++count;
        }
    }
    Samples out(samples, 0);
    if (count == 0 || energy <= 0) return out;
    const double scale = 32768.0 * std::pow(10.0, rms_dbfs_wanted / 20.0) / std::sqrt(energy / static_cast<double>(count));
    for (std::size_t i = 0; i < samples; ++i) {
        out[i] = static_cast<std::int16_t>(std::clamp(std::lround(x[i] * scale), -32767L, 32767L));
    }
    return out;
}

double level_db(double linear) { return linear > 1e-6 ? 20.0 * std::log10(linear) : -120.0; }

double rms_dbfs(const std::int16_t* s, std::size_t n) {
    if (n == 0) return -120.0;
    return level_db(std::sqrt(dot(s, s, n) / static_cast<double>(n)) / 32768.0);
}

double peak_dbfs(const Samples& s) {
    int peak = 0;
    for (std::int16_t v : s) peak = std::max(peak, std::abs(static_cast<int>(v)));
    return level_db(peak / 32768.0);
}

double clipped_share(const Samples& s) {
    if (s.empty()) return 0;
    const auto n = std::count_if(s.begin(), s.end(), [](std::int16_t v) { return v >= 32766 || v <= -32767; });
    return static_cast<double>(n) / static_cast<double>(s.size());
}

double remove_dc(Samples& s) {
    if (s.empty()) return -120.0;
    double sum = 0;
    for (std::int16_t v : s) sum += v;
    const double mean = sum / static_cast<double>(s.size());
    const long shift = std::lround(mean);
    if (shift != 0) {
        for (std::int16_t& v : s) v = static_cast<std::int16_t>(std::clamp(static_cast<long>(v) - shift, -32768L, 32767L));
    }
    return level_db(std::fabs(mean) / 32768.0);
}

EchoFit fit_echo(const Samples& reference, const Samples& mic, std::size_t max_lag) {
    EchoFit fit;
    // The fine search looks up to kSearch samples either side of the coarse
    // lag, so windows start that far in: every lag it ranks, and every
    // neighbour the parabola uses, is a real sum even for a delay near 0.
    constexpr long kSearch = 64;
    constexpr auto kMargin = static_cast<std::size_t>(kSearch);
    const std::size_t n = std::min(reference.size(), mic.size());
    if (n <= max_lag + SAMPLE_RATE + 2 * kMargin) return fit;
    // Coarse: every lag on 4:1 decimated sums, over the whole recording,
    // ranked by magnitude: an inverted echo is as much an echo.
    constexpr std::size_t kDecimate = 4;
    const std::size_t nd = n / kDecimate;
    std::vector<double> rd(nd), md(nd);
    for (std::size_t i = 0; i < nd; ++i) {
        for (std::size_t k = 0; k < kDecimate; ++k) {
            rd[i] += reference[i * kDecimate + k];
            md[i] += mic[i * kDecimate + k];
        }
    }
    const std::size_t max_lag_d = max_lag / kDecimate;
    double best = -1;
    std::size_t coarse = 0;
    for (std::size_t lag = 0; lag <= max_lag_d; ++lag) {
        double s = 0, e = 0;
        for (std::size_t i = 0; i + lag < nd; ++i) {
            s += rd[i] * md[i + lag];
            e += md[i + lag] * md[i + lag];
        }
        const double score = e > 0 ? std::abs(s) / std::sqrt(e) : 0;
        if (score > best) {
            best = score;
            coarse = lag * kDecimate;
        }
    }
    // Fine: per one-second window, every lag within 4 ms of the coarse one
    // (two clocks 400 ppm apart over 20 s), to a fraction of a sample, the
    // peak again by magnitude with its sign kept.
    const double reference_floor = std::pow(10.0, -50.0 / 20.0) * 32768.0;
    std::vector<double> times, delays, correlations;
    double gain_sum = 0, gain_energy = 0;
    for (std::size_t w = kMargin; w + SAMPLE_RATE + coarse + kMargin < n; w += SAMPLE_RATE) {
        const std::int16_t* r = reference.data() + w;
        const double re = dot(r, r, SAMPLE_RATE);
        if (std::sqrt(re / SAMPLE_RATE) < reference_floor) continue;  // a pause: nothing to find
        std::vector<double> c(2 * kSearch + 1, 0.0);
        std::size_t peak = 0;
        for (std::size_t k = 0; k < c.size(); ++k) {
            const std::int16_t* m = mic.data() + w + coarse + k - kMargin;
            c[k] = dot(r, m, SAMPLE_RATE);
            if (std::abs(c[k]) > std::abs(c[peak])) peak = k;
        }
        if (peak == 0 || peak + 1 >= c.size()) continue;  // at the edge: no peak inside
        const std::int16_t* m = mic.data() + w + coarse + peak - kMargin;
        const double me = dot(m, m, SAMPLE_RATE);
        const double correlation = me > 0 ? c[peak] / std::sqrt(re * me) : 0;
        // Parabola through the peak and its neighbours, on the side of its sign.
        const double sign = c[peak] < 0 ? -1.0 : 1.0;
        const double y0 = sign * c[peak - 1], y1 = sign * c[peak], y2 = sign * c[peak + 1];
        const double denom = y0 - 2 * y1 + y2;
        const double frac = denom != 0 ? 0.5 * (y0 - y2) / denom : 0;
        times.push_back(static_cast<double>(w) + SAMPLE_RATE / 2.0);
        delays.push_back(static_cast<double>(coarse) + static_cast<double>(peak) - kSearch + frac);
        correlations.push_back(correlation);
        gain_sum += c[peak];
        gain_energy += re;
    }
    fit.windows = delays.size();
    if (fit.windows == 0) return fit;
    std::vector<double> sorted = correlations;
    std::sort(sorted.begin(), sorted.end());
    fit.correlation = sorted[sorted.size() / 2];
    fit.inverted = fit.correlation < 0;
    fit.heard = fit.windows >= 3 && std::abs(fit.correlation) >= 0.2;
    fit.gain_db = gain_energy > 0 ? level_db(std::abs(gain_sum) / gain_energy) : -120.0;
    // Least squares line through the windows' delays: its slope is the
    // drift, and its value at the start (where the two streams were lined up
    // by their clocks' stamps) the delay in time. Later on the count of
    // samples between the two has moved by the drift, the time has not. A
    // window more than 4 samples off the first line (a window the
    // correlation misread) is left out of the second.
    std::vector<bool> use(times.size(), true);
    double slope = 0, intercept = delays.front();
    for (int pass = 0; pass < 2; ++pass) {
        double count = 0, st = 0, sd = 0;
        for (std::size_t i = 0; i < times.size(); ++i) {
            if (!use[i]) continue;
            count += 1;
            st += times[i];
            sd += delays[i];
        }
        if (count < 2) break;
        const double mt = st / count, md = sd / count;
        double sxy = 0, sxx = 0;
        for (std::size_t i = 0; i < times.size(); ++i) {
            if (!use[i]) continue;
            sxy += (times[i] - mt) * (delays[i] - md);
            sxx += (times[i] - mt) * (times[i] - mt);
        }
        slope = sxx > 0 ? sxy / sxx : 0;
        intercept = md - slope * mt;
        for (std::size_t i = 0; i < times.size(); ++i) {
            use[i] = std::fabs(delays[i] - (intercept + slope * times[i])) <= 4.0;
        }
    }
    fit.delay_samples = intercept;
    fit.drift_ppm = slope * 1e6;
    return fit;
}

std::string format(const char* f, double v) {
    char b[64];
    std::snprintf(b, sizeof(b), f, v);
    return b;
}

double levels_db(const std::vector<float>& levels) {
    if (levels.empty()) return -120.0;
    double sum = 0;
    for (float v : levels) sum += static_cast<double>(v) * v;
    return level_db(std::sqrt(sum / static_cast<double>(levels.size())));
}

Reduction echo_reduction(double raw_dbfs, const std::vector<float>& processed_levels, bool two_clocks,
                         std::optional<double> quiet_floor_dbfs) {
    Reduction r;
    if (processed_levels.empty()) {
        r.status = Status::Fail;
        r.value = "unmeasured: the daemon sent no levels during the play";
        r.advice = "The daemon stopped delivering audio: check its log for a stalled microphone or a stream error.";
        return r;
    }
    const double processed = levels_db(processed_levels);
    if (processed < kDigitalFloorDbfs && quiet_floor_dbfs && *quiet_floor_dbfs < kDigitalFloorDbfs &&
        raw_dbfs > kDigitalFloorDbfs) {
        // A microphone with no noise of its own: the echo taken to silence,
        // by at least its level over the digital floor.
        r.db = raw_dbfs - kDigitalFloorDbfs;
        r.value = format("at least %.1f dB reduction (the echo taken to digital silence)", *r.db);
        r.status = *r.db >= 25 ? Status::Pass : Status::Warn;
        return r;
    }
    if (processed < kDigitalFloorDbfs) {
        // However good the canceller, the room's own noise passes it: a
        // silent output while this microphone hears the echo is not a
        // measurement of it.
        r.status = raw_dbfs > kDigitalFloorDbfs ? Status::Fail : Status::Warn;
        r.value = "unmeasured: the daemon's processed audio is silent" +
                  format(" (%.1f dBFS)", processed) + format(" while the microphone hears %.1f dBFS", raw_dbfs);
        r.advice = "The daemon listens to another microphone than this check, or to a muted one: run the doctor with "
                   "--device set to the daemon's AUDIO_INPUT_DEVICE, and check that microphone is unmuted.";
        return r;
    }
    r.db = raw_dbfs - processed;
    r.value = format("%.1f dB reduction", *r.db);
    if (*r.db >= 25) {
        r.status = Status::Pass;
    } else if (*r.db >= 10) {
        r.status = Status::Warn;
        r.advice = two_clocks ? "Two clocks and the echo reference is not locked well: make the daemon's two streams "
                                "share one device clock, or restart it after changing the output."
                              : "The echo is reduced less than it should be: lower the speaker volume.";
    } else {
        r.status = Status::Fail;
        r.advice = two_clocks ? "Two clocks and the reference is not locked: the canceller cannot follow; check the "
                                "daemon's log for its clock line."
                              : "The echo is barely reduced: check the daemon monitors the output you play through "
                                "(the default output).";
    }
    return r;
}

EchoAnalysis analyze_echo(Samples reference, Samples mic, const std::vector<float>& processed_levels,
                          std::size_t from, std::optional<double> quiet_floor_dbfs) {
    EchoAnalysis a;
    remove_dc(reference);
    a.dc_dbfs = remove_dc(mic);
    a.fit = fit_echo(reference, mic, SAMPLE_RATE / 2);
    a.raw_dbfs = mic.size() > from ? rms_dbfs(mic.data() + from, mic.size() - from) : -120.0;
    if (a.fit.heard) a.reduction = echo_reduction(a.raw_dbfs, processed_levels, two_clocks(a.fit), quiet_floor_dbfs);
    return a;
}

std::string floors_disagree(double raw_dbfs, double processed_dbfs) {
    // Margins wide of what the processor does: on the suite's rooms it takes
    // 14-15 dB off a -65 dBFS floor, and its gain lifts a quiet one by a few.
    constexpr double kAudible = -80.0;
    const bool raw_silent = raw_dbfs < kDigitalFloorDbfs, processed_silent = processed_dbfs < kDigitalFloorDbfs;
    std::string why;
    if (processed_silent && raw_dbfs > kAudible) {
        why = "the daemon's audio is digital silence";
    } else if (raw_silent && processed_dbfs > kAudible) {
        why = "this microphone is digital silence and the daemon's is not";
    } else if (!raw_silent && !processed_silent && processed_dbfs > raw_dbfs + 20.0) {
        why = "the daemon's floor is far louder";
    } else if (!raw_silent && !processed_silent && processed_dbfs < raw_dbfs - 45.0) {
        why = "the daemon's floor is far quieter";
    } else {
        return "";
    }
    return why + format(" (processed floor %.1f dBFS", processed_dbfs) + format(", this microphone %.1f dBFS)", raw_dbfs);
}

Aggressiveness recommend_aggressiveness(const std::vector<float>& levels) {
    Aggressiveness a;
    if (levels.empty()) return a;
    a.floor = static_cast<float>(std::accumulate(levels.begin(), levels.end(), 0.0) / static_cast<double>(levels.size()));
    for (std::size_t i = 0; i + 3 <= levels.size(); ++i) {
        a.loudest_run = std::max(a.loudest_run, std::min({levels[i], levels[i + 1], levels[i + 2]}));
    }
    for (int g = 0; g < 4; ++g) {
        const float limit = 0.005f * THRESHOLD_MULTIPLIERS[g] + a.floor;
        a.crossed[static_cast<std::size_t>(g)] = a.loudest_run > limit;
        if (a.recommended < 0 && limit >= kMargin * a.loudest_run) a.recommended = g;
    }
    return a;
}

const char* status_name(Status s) {
    switch (s) {
        case Status::Pass:
            return "PASS";
        case Status::Warn:
            return "WARN";
        case Status::Fail:
            return "FAIL";
    }
    return "FAIL";
}

int exit_status(const std::vector<Check>& checks) {
    int status = 0;
    for (const Check& c : checks) {
        if (c.status == Status::Fail) return 2;
        if (c.status == Status::Warn) status = 1;
    }
    return status;
}

bool same_signal(const Samples& a, const Samples& b, std::int64_t b_offset) {
    constexpr std::size_t kSpan = 16000;   // a second
    constexpr std::int64_t kLags = 800;    // 50 ms either way
    if (a.size() < kSpan || b.empty()) return false;
    // The loudest second of a, in steps of a tenth.
    std::size_t best = 0;
    double best_e = 0;
    for (std::size_t at = 0; at + kSpan <= a.size(); at += kSpan / 10) {
        double e = 0;
        for (std::size_t i = at; i < at + kSpan; ++i) e += static_cast<double>(a[i]) * a[i];
        if (e > best_e) {
            best_e = e;
            best = at;
        }
    }
    // Below -60 dBFS over that second: nothing to tell signals apart by.
    if (best_e < 1e-6 * 32768.0 * 32768.0 * kSpan) return false;
    for (std::int64_t lag = -kLags; lag <= kLags; ++lag) {
        const std::int64_t from = static_cast<std::int64_t>(best) + b_offset + lag;
        if (from < 0 || from + static_cast<std::int64_t>(kSpan) > static_cast<std::int64_t>(b.size())) continue;
        double ab = 0, bb = 0;
        for (std::size_t i = 0; i < kSpan; ++i) {
            const double x = a[best + i];
            const double y = b[static_cast<std::size_t>(from) + i];
            ab += x * y;
            bb += y * y;
        }
        if (bb > 0 && ab / std::sqrt(best_e * bb) > 0.98) return true;
    }
    return false;
}

}  // namespace doctor
