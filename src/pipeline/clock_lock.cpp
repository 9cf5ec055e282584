#include "pipeline/clock_lock.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Two seconds of frames: long enough to see both streams' cycles coincide
// many times under one driver, short enough to engage before speech.
constexpr int kWindowFrames = 200;
// The loop's bandwidth: wide while it pulls in, narrow (a time constant of
// tens of seconds) once it has; the server's own modules do the same.
constexpr int kPullInFrames = 6000;
// A resampler setting change rebuilds its filter table, so the ratio is
// handed over every tenth of a second, not every frame.
constexpr int kRatioEveryFrames = 10;
// The ratio's denominator: prime, so the library never reduces the fraction
// to another denominator (which would rescale, and round, its phase), and
// below 2^16, since the library rescales its phase in 32-bit arithmetic and
// fails beyond that. Steps of 15 ppm, taken in turns so that they average the
// ratio wanted (see set_ratio); the position is tracked with the ratio in use.
constexpr std::uint32_t kRatioDen = 65521;
// Beyond this the pairing is not where the lock put it (a gap in the
// microphone stream, a stream that moved): realign rather than slew for minutes.
constexpr double kRealignSamples = 64.0;
// Quality 10: a passband to 7.7 kHz of the 8 kHz band and 128 samples (8 ms)
// of latency. Each lower quality cuts more of the top of the band, which the
// echo still has and the canceller then cannot take out: quality 8 (7.5 kHz)
// left the echo 7 dB louder than one clock did on the test's far-end voice.
constexpr int kQuality = 10;
// Matches of two drivers' stamps by chance, at most, in a window.
constexpr int kChanceMatches = 2;
// The integrator still moves by a few ppm for a while after the pull-in; the
// first figure logged is the one of the first minute.
constexpr int kFirstReportFrames = 6000;
// The drift is measured over spans of 20 s: the position's wander of a tenth
// of a sample is then below 0.1 ppm.
constexpr int kDriftFrames = 2000;
// After pulling in, the drift is logged once, and again only when it moves by
// more than this (another device, a clock that really changed), not with the
// estimate's own wander of a few ppm.
constexpr double kReportStepPpm = 10.0;

}  // namespace

ClockLock::ClockLock(bool enable) : enabled(enable) {
    spa_dll_init(&dll);
    int err = 0;
    resampler = speex_resampler_init_frac(1, kRatioDen, kRatioDen, SAMPLE_RATE, SAMPLE_RATE, kQuality, &err);
    if (resampler != nullptr) input_latency = static_cast<std::size_t>(speex_resampler_get_input_latency(resampler));
}

ClockLock::~ClockLock() {
    if (resampler != nullptr) speex_resampler_destroy(resampler);
}

bool ClockLock::observe(const TimedRing& raw, const TimedRing& ref) {
    const std::uint64_t rs = raw.stamped_buffers();
    const std::uint64_t fs = ref.stamped_buffers();
    raw_new += rs != raw_seen;
    ref_new += fs != ref_seen;
    if (rs != raw_seen || fs != ref_seen) {
        const std::int64_t r = raw.last_cycle_ns();
        const std::int64_t f = ref.last_cycle_ns();
        same_stamp += r == f || r == ref.previous_cycle_ns() || raw.previous_cycle_ns() == f;
    }
    raw_seen = rs;
    ref_seen = fs;
    delta = static_cast<double>(ref.clock_offset() - raw.clock_offset());
    mic_end = raw.end_time();

    bool news = false;
    if (++window_frames == kWindowFrames) {
        // A window in which either stream delivered little says nothing.
        if (raw_new >= kWindowFrames / 8 && ref_new >= kWindowFrames / 8) {
            // Under one driver nearly every buffer finds its cycle's stamp on
            // the other stream; two drivers' stamps practically never meet. A
            // window in between (a stream moving, the graph being set up)
            // decides nothing.
            if (same_stamp * 2 >= raw_new || same_stamp > kChanceMatches) {
                const Clocks seen = same_stamp * 2 >= raw_new ? Clocks::One : state;
                news = seen != state;
                state = seen;
            } else {
                news = state != Clocks::Two;
                state = Clocks::Two;
            }
        }
        window_frames = same_stamp = raw_new = ref_new = 0;
    }
    if (state == Clocks::Two && enabled && !locked && resampler != nullptr) {
        locked = true;
        spa_dll_init(&dll);
        spa_dll_set_bw(&dll, SPA_DLL_BW_MAX, FRAME_SAMPLES, SAMPLE_RATE);
        frames_locked = 0;
        expected_mic = TimedRing::kNever;  // the next frame restarts the resampler
    }
    if (locked && measured_frames >= kDriftFrames) {
        // The ratio the resampler really ran at over the span, corrections
        // and all: the loop's own state wanders by a few ppm around it.
        drift = (measured_out / measured_in - 1.0) * 1e6;
        measured_in = measured_out = 0.0;
        measured_frames = 0;
        if (frames_locked >= kFirstReportFrames &&
            (!drift_reported || std::fabs(drift - reported_drift) > kReportStepPpm)) {
            reported_drift = drift;
            drift_reported = true;
            news = true;
        }
    }
    return news;
}

double ClockLock::delta_at(SampleTime t) const {
    // The offsets are the streams' newest; the frame at t may be older (a
    // backlog after the processing thread was held up), and the difference
    // moves at the drift: one sample in 0.6 s at 100 ppm.
    if (mic_end == TimedRing::kNever) return delta;
    return delta - (ratio_now - 1.0) * static_cast<double>(mic_end - t);
}

SampleTime ClockLock::reference_needed(SampleTime t, std::size_t n) const {
    if (!locked) return t + static_cast<SampleTime>(n);
    if (!in_step(t)) return t + std::lround(delta_at(t)) + static_cast<SampleTime>(n) + 1;
    return feed + static_cast<SampleTime>(input_wanted(n));
}

std::size_t ClockLock::input_wanted(std::size_t n) const {
    // What n outputs consume at this ratio, and one more so the resampler
    // never runs short; the rest is carried to the next call. No more than
    // that: each sample asked for beyond the frame's own time is one the
    // pairing may have to wait a cycle for.
    const auto want = static_cast<std::size_t>(std::ceil(static_cast<double>(n) * ratio_now)) + 1;
    return want > carried ? want - carried : 0;
}

bool ClockLock::in_step(SampleTime t) const {
    return t == expected_mic && std::fabs(position - (static_cast<double>(t) + delta_at(t))) < kRealignSamples;
}

void ClockLock::restart(SampleTime t) {
    speex_resampler_reset_mem(resampler);
    carried = 0;
    feed = t + static_cast<SampleTime>(std::lround(delta_at(t)));
    position = static_cast<double>(feed);
    expected_mic = t;
}

void ClockLock::set_ratio(double ratio) {
    // What rounding to a 15 ppm step leaves out is carried to the next
    // setting, so the ratio in use averages the one wanted; otherwise the
    // loop itself would have to swing the phase to and fro between two steps.
    const double wanted = ratio * kRatioDen + ratio_residue;
    auto num = static_cast<std::uint32_t>(std::lround(wanted));
    if (num == kRatioDen) {
        // Still 1:1 from the start: stay. Once left, 1/1 is never set again
        // (see kRatioDen): the steps either side of it take turns.
        if (ratio_num == 0) return;
        num = wanted >= kRatioDen ? kRatioDen + 1 : kRatioDen - 1;
    }
    ratio_residue = wanted - static_cast<double>(num);
    if (num == ratio_num) return;
    if (speex_resampler_set_rate_frac(resampler, num, kRatioDen, SAMPLE_RATE, SAMPLE_RATE) != RESAMPLER_ERR_SUCCESS) {
        ratio_residue = 0.0;
        return;
    }
    ratio_num = num;
    ratio_now = static_cast<double>(num) / kRatioDen;
}

void ClockLock::resample(SampleTime t, const std::int16_t* input, std::size_t count, std::int16_t* out,
                         std::size_t n) {
    // The loop's error: where the reference stands against where the
    // microphone's clock says it should, in samples.
    const double corr = spa_dll_update(&dll, position - (static_cast<double>(t) + delta_at(t)));
    ++frames_locked;
    if (frames_locked % kRatioEveryFrames == 1) {
        // Narrowed gradually: a sudden change of the loop's gains kicks the
        // phase by a fraction of a sample.
        if (frames_locked <= kPullInFrames) {
            const double bw = SPA_DLL_BW_MAX * std::pow(SPA_DLL_BW_MIN / SPA_DLL_BW_MAX,
                                                        static_cast<double>(frames_locked) / kPullInFrames);
            spa_dll_set_bw(&dll, bw, FRAME_SAMPLES, SAMPLE_RATE);
        }
        set_ratio(corr);
    }

    std::int16_t in[sizeof(carry) / sizeof(carry[0]) + 2 * FRAME_SAMPLES + 8];
    const std::size_t take = std::min(count, std::size(in) - carried);
    std::memcpy(in, carry, carried * sizeof(std::int16_t));
    std::memcpy(in + carried, input, take * sizeof(std::int16_t));
    spx_uint32_t in_len = static_cast<spx_uint32_t>(carried + take);
    spx_uint32_t out_len = static_cast<spx_uint32_t>(n);
    speex_resampler_process_int(resampler, 0, in, &in_len, out, &out_len);
    // Short output only if the input ran short: the rest stays silent.
    std::fill(out + out_len, out + n, std::int16_t{0});
    carried = std::min<std::size_t>(carried + take - in_len, std::size(carry));
    std::memmove(carry, in + in_len, carried * sizeof(std::int16_t));
    feed += static_cast<SampleTime>(take);
    position += static_cast<double>(n) * ratio_now;
    measured_in += static_cast<double>(n) * ratio_now;
    measured_out += static_cast<double>(n);
    ++measured_frames;
    expected_mic = t + static_cast<SampleTime>(n);
}
