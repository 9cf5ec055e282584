#include "reference/clock_lock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr double kDay = 86400.0;

// The lock alone, driven as the processing loop drives it, by two simulated
// drivers: the microphone's crystal `ppm` off the reference's, each
// delivering cycles by its own clock with stamps on the one monotonic clock
// (`uptime` seconds at the start, jittered as a real wake-up is). The
// reference carries a band-limited signal defined at every instant, so the
// lock's real output can be compared with the truth at the microphone's
// instants: the lag measured is what the library did, not what the lock
// thinks it did.
struct LockCase {
    const char* name;
    double uptime_s;
    double ppm;
    std::int64_t cycle_num = 512;  // samples per cycle, num / den (512 at 48 kHz is 170.67 here)
    std::int64_t cycle_den = 3;
    int mic_gap = -1;               // microphone cycle lost (-1: none)
    std::int64_t locked_before = 0;  // frames the lock has already run (its counters)
    int ref_gap_every = 0;           // the reference loses every n-th cycle (0: none)
    friend void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }
};

class Tones {
public:
    Tones() {
        std::mt19937 rng(7);
        std::uniform_real_distribution<double> hz(200.0, 3800.0), phase(0.0, 6.283185307179586);
        for (auto& t : tones) t = {hz(rng), phase(rng)};
    }
    // At `seconds` after the simulation's start.
    [[nodiscard]] double at(double seconds) const {
        double v = 0;
        for (const auto& t : tones) v += std::sin(6.283185307179586 * t.first * seconds + t.second);
        return v * 2000.0;
    }

private:
    std::pair<double, double> tones[8];
};

class Driver {
public:
    Driver(double ppm, double phase_s, const LockCase& c)
        : rate(SAMPLE_RATE * (1.0 + ppm * 1e-6)), phase(phase_s), num(c.cycle_num), den(c.cycle_den) {}
    [[nodiscard]] std::int64_t first(std::int64_t k) const { return k * num / den; }
    // Seconds after the simulation's start.
    [[nodiscard]] double start(std::int64_t k) const { return instant(first(k)); }
    [[nodiscard]] double instant(std::int64_t sample) const { return phase + static_cast<double>(sample) / rate; }

private:
    double rate;
    double phase;
    std::int64_t num, den;
};

// A measurement window: the lock's output over [from, from + length) s.
struct Window {
    Window(double from_s, double length_s) : from(from_s), length(length_s) {}
    double from;
    double length;
    std::vector<double> instants;  // the microphone sample's instant
    std::vector<double> out;
};

class Sim {
public:
    explicit Sim(const LockCase& c) : cs(c), mic(c.ppm, 0.0, c), refd(0.0, 0.0033, c) {}

    // Runs `seconds` and fills the windows.
    void run(double seconds, std::vector<Window>& windows) {
        std::mt19937 rng(11);
        std::uniform_real_distribution<double> jitter(-30e-6, 30e-6);
        std::int64_t km = 0, kr = 0;
        std::vector<std::int16_t> buf;
        while (mic.start(km) < seconds) {
            if (refd.start(kr) <= mic.start(km + 1)) {
                const std::int64_t a = refd.first(kr), b = refd.first(kr + 1);
                buf.assign(static_cast<std::size_t>(b - a), 0);
                for (std::int64_t j = a; j < b; ++j) {
                    const double s = refd.instant(j);
                    if (in_any(windows, s)) buf[static_cast<std::size_t>(j - a)] = static_cast<std::int16_t>(tones.at(s));
                }
                const double stamp = refd.start(kr) + jitter(rng);
                if (cs.ref_gap_every == 0 || kr % cs.ref_gap_every != cs.ref_gap_every - 1) {
                    push(*ref, stamp, buf);
                    const SampleTime count = ref->end_time() - (b - a);
                    if (ref_first < 0) ref_first = count;
                    // Lost counts stay silent, as the pairing gives them.
                    ref_samples.resize(static_cast<std::size_t>(count - ref_first), 0);
                    ref_samples.insert(ref_samples.end(), buf.begin(), buf.end());
                    ref->skip(ref->available());
                    (void)ref->run_length();  // frees the anchors of the runs skipped
                }
                ++kr;
            } else {
                const std::int64_t a = mic.first(km), b = mic.first(km + 1);
                if (km != cs.mic_gap) {
                    buf.assign(static_cast<std::size_t>(b - a), 0);
                    push(*raw, mic.start(km) + jitter(rng), buf);
                    mic_runs.push_back({raw->end_time() - (b - a), a});
                }
                ++km;
                process(windows);
            }
            if (::testing::Test::HasFatalFailure()) return;
        }
    }

    ClockLock lock;

private:
    static bool in_any(const std::vector<Window>& ws, double s) {
        // The resampler's filter reaches 8 ms either side.
        return std::any_of(ws.begin(), ws.end(),
                           [s](const Window& w) { return s > w.from - 0.1 && s < w.from + w.length + 0.1; });
    }

    void push(TimedRing& ring, double start_s, const std::vector<std::int16_t>& s) {
        const auto ns = static_cast<std::int64_t>(std::llround((cs.uptime_s + start_s) * 1e9));
        ASSERT_TRUE(ring.push(s.data(), static_cast<std::uint32_t>(s.size()), ns / 62500, ns));
    }

    // The instant of the microphone sample the ring counted as t.
    [[nodiscard]] double mic_instant(SampleTime t) const {
        auto it = std::upper_bound(mic_runs.begin(), mic_runs.end(), t,
                                   [](SampleTime v, const MicRun& r) { return v < r.count; });
        --it;
        return mic.instant(it->sample + (t - it->count));
    }

    void take(std::int16_t* in, std::size_t m) {
        for (std::size_t i = 0; i < m; ++i) {
            const SampleTime c = lock.next_input() + static_cast<SampleTime>(i) - ref_first;
            in[i] = c >= 0 && c < static_cast<SampleTime>(ref_samples.size()) ? ref_samples[static_cast<std::size_t>(c)] : 0;
        }
    }

    void process(std::vector<Window>& windows) {
        std::int16_t in[2 * FRAME_SAMPLES], out[FRAME_SAMPLES], junk[FRAME_SAMPLES];
        while (raw->available() >= FRAME_SAMPLES) {
            const SampleTime t = raw->next_time();
            if (ref->end_time() < lock.reference_needed(t, FRAME_SAMPLES)) return;
            (void)lock.observe(*raw, *ref);
            if (lock.engaged() && !primed) {
                primed = true;
                lock.add_locked_frames(cs.locked_before);
            }
            struct Part {
                SampleTime t;
                std::size_t at, n;
            } parts[4];
            std::size_t n_parts = 0;
            std::int16_t mic_samples[FRAME_SAMPLES];
            for (std::size_t got = 0; got < FRAME_SAMPLES;) {
                const SampleTime at = raw->next_time();
                const std::size_t n = n_parts + 1 == std::size(parts)
                                          ? FRAME_SAMPLES - got
                                          : static_cast<std::size_t>(std::min<std::uint64_t>(raw->run_length(), FRAME_SAMPLES - got));
                (void)raw->read(mic_samples + got, n);
                parts[n_parts++] = Part{at, got, n};
                got += n;
            }
            if (!lock.engaged()) continue;
            for (std::size_t i = 0; i < n_parts; ++i) {
                const Part& p = parts[i];
                if (!lock.in_step(p.t)) {
                    for (std::size_t left = lock.bridge(p.t); left > 0;) {
                        const std::size_t n = std::min(left, FRAME_SAMPLES);
                        const std::size_t m = std::min(lock.input_wanted(n), std::size(in));
                        take(in, m);
                        lock.resample(p.t, in, m, junk, n);
                        left -= n;
                    }
                    if (!lock.in_step(p.t)) lock.restart(p.t);
                }
                const std::size_t m = std::min(lock.input_wanted(p.n), std::size(in));
                take(in, m);
                lock.resample(p.t, in, m, out + p.at, p.n);
                for (std::size_t k = 0; k < p.n; ++k) {
                    const double s = mic_instant(p.t + static_cast<SampleTime>(k));
                    for (Window& w : windows) {
                        if (s >= w.from && s < w.from + w.length) {
                            w.instants.push_back(s);
                            w.out.push_back(out[p.at + k]);
                        }
                    }
                }
            }
        }
    }

    struct MicRun {
        SampleTime count;
        std::int64_t sample;
    };
    LockCase cs;
    Driver mic, refd;
    Tones tones;
    std::unique_ptr<TimedRing> raw = std::make_unique<TimedRing>();
    std::unique_ptr<TimedRing> ref = std::make_unique<TimedRing>();
    std::vector<MicRun> mic_runs;
    std::vector<std::int16_t> ref_samples;  // by count from ref_first
    SampleTime ref_first = -1;
    bool primed = false;
};

// The delay of the output behind the truth at the microphone's instants, in
// samples to a hundredth: least squares over the window, refined by a parabola.
double lag_of(const Window& w, const Tones& tones) {
    auto err = [&](double lag) {
        double e = 0;
        for (std::size_t i = 0; i < w.out.size(); ++i) {
            const double d = w.out[i] - tones.at(w.instants[i] - lag / SAMPLE_RATE);
            e += d * d;
        }
        return e;
    };
    double best = 0, best_e = 1e300;
    for (double lag = 100; lag <= 160; lag += 0.5) {
        const double e = err(lag);
        if (e < best_e) best_e = e, best = lag;
    }
    // Near its minimum the error is a parabola in the lag.
    for (double step : {0.5, 0.05, 0.01}) {
        const double a = err(best - step), c = err(best + step);
        const double denom = a - 2 * best_e + c;
        if (denom > 0) best += std::clamp(0.5 * step * (a - c) / denom, -step, step);
        best_e = err(best);
    }
    return best;
}

class Lock : public ::testing::TestWithParam<LockCase> {};

// Ten minutes; two under a sanitizer, which runs the same arithmetic ten
// times slower and is there for what it checks on the way (the counters'
// overflow among it), not for the walk.
#ifdef OLVARN_SANITIZED
constexpr double kRunSeconds = 120.0;
#else
constexpr double kRunSeconds = 600.0;
#endif

// From two seconds on, the output stays where the lock put it: within half
// a sample of its place ten minutes later by then, and within 0.05 samples
// of it from 20 s on, at any uptime and through the counters' limits. Each
// place is the mean of four windows 2.5 s apart: the stamps' jitter (30 us
// here) moves the phase by a few hundredths of a sample either way over
// seconds, which is no walk.
TEST_P(Lock, TheReferenceStaysOnTheMicrophonesClock) {
    const LockCase& c = GetParam();
    Sim sim(c);
    const double starts[] = {20.0, kRunSeconds - 7.5};
    std::vector<Window> windows{{2.0, 0.25}};
    for (double s : starts) {
        for (int k = 0; k < 4; ++k) windows.emplace_back(s + 2.5 * k, 0.25);
    }
    ASSERT_NO_FATAL_FAILURE(sim.run(kRunSeconds + 0.5, windows));
    ASSERT_TRUE(sim.lock.engaged());
    const Tones tones;
    for (const Window& w : windows) ASSERT_GT(w.out.size(), 3000u) << w.from;
    const double pulled_in = lag_of(windows[0], tones);
    double at[2] = {0, 0};
    for (std::size_t i = 1; i < windows.size(); ++i) at[(i - 1) / 4] += lag_of(windows[i], tones) / 4;
    std::printf("%s: lag %.3f at 2 s, %.3f at 20 s, %.3f at %.0f s; drift %+.2f ppm\n", c.name, pulled_in, at[0], at[1], kRunSeconds,
                sim.lock.drift_ppm());
    EXPECT_NEAR(pulled_in, at[1], 0.5) << "pulled in by 2 s";
    EXPECT_NEAR(at[0], at[1], 0.05) << "no walk over ten minutes";
    EXPECT_NEAR(at[1], static_cast<double>(sim.lock.latency()), 1.0) << "the resampler's latency, a constant";
    EXPECT_NEAR(sim.lock.drift_ppm(), c.ppm, 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Lock,
    ::testing::Values(LockCase{"uptime_1s_plus50", 1.0, 50.0}, LockCase{"uptime_1s_minus50", 1.0, -50.0},
                      LockCase{"uptime_1s_plus100", 1.0, 100.0}, LockCase{"uptime_1s_minus100", 1.0, -100.0},
                      LockCase{"uptime_30d_plus50", 30 * kDay, 50.0}, LockCase{"uptime_30d_minus100", 30 * kDay, -100.0},
                      LockCase{"uptime_300d_plus100", 300 * kDay, 100.0},
                      LockCase{"uptime_300d_minus50", 300 * kDay, -50.0},
                      // The frame counter passes 2^31 five seconds in.
                      LockCase{"locked_248_days", 249 * kDay, 50.0, 512, 3, -1, std::int64_t{INT_MAX} - 500},
                      // Cycles of exactly 160 samples at one rate: the lost
                      // cycle's bridge lands on a ratio of 1:1 unless avoided.
                      LockCase{"bridge_at_one_to_one", 1.0, 0.0, 160, 1, 3000},
                      LockCase{"bridge_at_plus100", 30 * kDay, 100.0, 512, 3, 4000},
                      // A graph rearranged whenever a sound starts or stops:
                      // the reference loses a cycle every 3.8 s (none in
                      // the half second before a window: the first moments
                      // after a gap wait for the next stamps).
                      LockCase{"reference_gaps_every_4s", 1.0, -80.0, 512, 3, -1, 0, 357}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
