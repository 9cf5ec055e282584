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
// Lost microphone time bridged by resampling rather than by a restart: a
// few cycles of the largest quantum. Longer gaps (a stalled device) restart,
// and the rounding of that restart is the lesser cost.
constexpr SampleTime kMaxBridge = SAMPLE_RATE / 4;
// Below 257/256: at quality 10 the library's filter is 256 taps long and
// grows (moving its phase) once the ratio passes that.
constexpr double kMaxBridgeRatio = 1.0035;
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
    mic_rounding_count = raw.unread_roundings(mic_roundings.data(), mic_roundings.size());
    ref_rounding_count = ref.unread_roundings(ref_roundings.data(), ref_roundings.size());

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
        // Only while two clocks remain: back on one driver (the device
        // moved) the lock keeps running at 1:1, and its drift is no news.
        if (state == Clocks::Two && frames_locked >= kFirstReportFrames &&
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
    // backlog after the processing thread was held up). The difference moves
    // at the drift (one sample in 0.6 s at 100 ppm), and by the rounding of
    // each gap between (under half a sample each), which belongs to the
    // samples after that gap only.
    if (mic_end == TimedRing::kNever) return delta;
    double d = delta - (ratio_wanted - 1.0) * static_cast<double>(mic_end - t);
    for (std::size_t i = 0; i < mic_rounding_count; ++i) {
        if (mic_roundings[i].time > t) d += mic_roundings[i].step;
    }
    const double ref_t = static_cast<double>(t) + d;
    for (std::size_t i = 0; i < ref_rounding_count; ++i) {
        if (static_cast<double>(ref_roundings[i].time) > ref_t) d -= ref_roundings[i].step;
    }
    return d;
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

std::size_t ClockLock::bridge(SampleTime t) {
    if (!locked || ratio_num == 0 || expected_mic == TimedRing::kNever || t <= expected_mic ||
        t - expected_mic > kMaxBridge) {
        return 0;
    }
    // How far the reference must move for the microphone's count to go from
    // where it was to t; the lock's own error before the gap must be small.
    const double advance = static_cast<double>(t) + delta_at(t) - position;
    const double error = advance - static_cast<double>(t - expected_mic) * ratio_now;
    if (std::fabs(error) >= kRealignSamples || advance < 1.0) return 0;
    // The outputs are thrown away, so their number is free: about as many
    // as at the loop's ratio, the ratio then a fraction off to land exactly.
    // Above kMaxBridgeRatio the library lengthens its filter (and moves its
    // phase): one output more takes the ratio below 1 instead.
    auto outputs = static_cast<std::size_t>(std::max(1L, std::lround(advance / ratio_now)));
    if (advance / static_cast<double>(outputs) > kMaxBridgeRatio) outputs = static_cast<std::size_t>(std::ceil(advance / kMaxBridgeRatio));
    const auto num = static_cast<std::uint32_t>(std::lround(advance / static_cast<double>(outputs) * kRatioDen));
    if (speex_resampler_set_rate_frac(resampler, num, kRatioDen, SAMPLE_RATE, SAMPLE_RATE) != RESAMPLER_ERR_SUCCESS) {
        return 0;
    }
    bridge_saved_num = ratio_num;
    ratio_num = num;
    ratio_now = static_cast<double>(num) / kRatioDen;
    bridge_end = t;
    bridge_left = outputs;
    return outputs;
}

void ClockLock::restart(SampleTime t) {
    if (bridge_end != TimedRing::kNever) {
        bridge_end = TimedRing::kNever;
        bridge_left = 0;
        ratio_num = bridge_saved_num;
        ratio_now = static_cast<double>(ratio_num) / kRatioDen;
        (void)speex_resampler_set_rate_frac(resampler, ratio_num, kRatioDen, SAMPLE_RATE, SAMPLE_RATE);
    }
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
    const bool bridging = bridge_end != TimedRing::kNever;
    const double corr = bridging ? 0.0 : spa_dll_update(&dll, position - (static_cast<double>(t) + delta_at(t)));
    if (!bridging) ++frames_locked;
    if (!bridging && frames_locked % kRatioEveryFrames == 1) {
        // Narrowed gradually: a sudden change of the loop's gains kicks the
        // phase by a fraction of a sample.
        if (frames_locked <= kPullInFrames) {
            const double bw = SPA_DLL_BW_MAX * std::pow(SPA_DLL_BW_MIN / SPA_DLL_BW_MAX,
                                                        static_cast<double>(frames_locked) / kPullInFrames);
            spa_dll_set_bw(&dll, bw, FRAME_SAMPLES, SAMPLE_RATE);
        }
        set_ratio(corr);
    }
    if (!bridging) ratio_wanted = corr;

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
    if (bridging) {
        bridge_left -= std::min(bridge_left, n);
        if (bridge_left == 0) {
            expected_mic = bridge_end;
            bridge_end = TimedRing::kNever;
            ratio_num = bridge_saved_num;
            ratio_now = static_cast<double>(ratio_num) / kRatioDen;
            (void)speex_resampler_set_rate_frac(resampler, ratio_num, kRatioDen, SAMPLE_RATE, SAMPLE_RATE);
        }
        return;
    }
    expected_mic = t + static_cast<SampleTime>(n);
    measured_in += static_cast<double>(n) * ratio_now;
    measured_out += static_cast<double>(n);
    ++measured_frames;
}
