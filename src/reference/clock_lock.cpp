#include "reference/clock_lock.h"

#include <algorithm>
#include <cmath>

namespace {

// A second of frames: long enough to see both streams' cycles coincide many
// times under one driver, and to fit the two clocks' rate to a few ppm from
// the nanosecond stamps, short enough to lock before an assistant's first
// words after start.
constexpr int kWindowFrames = 100;
// Checks of the rate against a fresh fit: the first a second after the lock
// (re)starts, then every two seconds.
constexpr int kFirstCheckFrames = 100;
constexpr int kCheckFrames = 200;
// A check at least this far from the rate in use replaces it: far above a
// fit's own error over a second or two (a few ppm at half a sample of stamp
// jitter), well below the difference of two crystals.
constexpr double kRateJumpPpm = 30.0;
// The rate in use is refined by a fit growing to a minute, then measured
// afresh over each minute: half a sample of stamp jitter is then a few
// hundredths of a ppm, which the phase, averaged along the rate over
// kSmoothPoints, turns into a thousandth of a sample. The drift is first
// logged from the fit's first 20 s.
constexpr int kRateFrames = 6000;
constexpr int kFirstDriftFrames = 2000;
// The phase follows the microphone's clock with this time constant, in
// microphone samples: fast enough to take out the first second's error of
// the rate within a few seconds, slow enough to pass on a few hundredths of
// a sample of the stamps' jitter.
constexpr double kPhaseSamples = 4.0 * SAMPLE_RATE;
constexpr int kPhaseFrames = 4 * SAMPLE_RATE / FRAME_SAMPLES;
// Right after a gap: a third of a second (thirty buffers of stamps).
constexpr double kMinPhaseSamples = 0.3 * SAMPLE_RATE;
// The stamps' jitter is averaged over this many buffers (four seconds' worth).
constexpr int kSmoothPoints = 400;
// A restart's fraction of a sample is landed over this many outputs: a
// slew of a few hundred ppm at most, over the first 100 ms.
constexpr std::size_t kLandingSamples = 10 * FRAME_SAMPLES;
// A resampler setting change rebuilds its filter table, so the ratio is
// handed over every tenth of a second, not every frame.
constexpr int kRatioEveryFrames = 10;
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
// What the loop may ask for: crystals differ by a few hundred ppm at most,
// and this leaves the correction of a realignment's worth of error room
// while staying well under the bridge's bound.
constexpr double kMaxLoopPpm = 2000.0;
// Matches of two drivers' stamps by chance, at most, in a window.
constexpr int kChanceMatches = 2;
// After the first span the drift is logged again only when it moves by more
// than this (another device, a clock that really changed).
constexpr double kReportStepPpm = 10.0;

}  // namespace

void ClockLock::LineFit::new_segment() {
    if (n > 0) {
        const auto k = static_cast<double>(n);
        closed_xx += sxx - sx * sx / k;
        closed_xy += sxy - sx * sy / k;
    }
    n = 0;
    sx = sy = sxx = sxy = 0;
}

void ClockLock::LineFit::add(SampleTime mic_count, double d) {
    if (n == 0) {
        origin = mic_count;
        y0 = d;
    }
    const auto x = static_cast<double>(mic_count - origin);
    const double y = d - y0;
    ++points;
    ++n;
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
}

double ClockLock::LineFit::ratio() const {
    const auto k = static_cast<double>(std::max<std::int64_t>(n, 1));
    const double xx = closed_xx + sxx - sx * sx / k;
    const double xy = closed_xy + sxy - sx * sy / k;
    return xx > 0.0 ? 1.0 + xy / xx : 1.0;
}

double ClockLock::LineFit::at(SampleTime mic_count) const {
    if (n == 0) return y0;
    const auto k = static_cast<double>(n);
    return y0 + sy / k + (ratio() - 1.0) * (static_cast<double>(mic_count - origin) - sx / k);
}

ClockLock::ClockLock(bool enable) : enabled(enable) {}

bool ClockLock::observe(const TimedRing& raw, const TimedRing& ref) {
    const std::uint64_t rs = raw.stamped_buffers();
    const std::uint64_t fs = ref.stamped_buffers();
    const bool fresh = rs != raw_seen || fs != ref_seen;
    count_stamps(raw, ref, rs, fs);
    const double steps = follow_offsets(raw, ref, rs, fs, fresh);
    raw_seen = rs;
    ref_seen = fs;
    bool news = judge_window();
    if (state == Clocks::Two && enabled && !locked && resampler.valid()) engage(steps);
    if (!locked) {
        // Before the lock only the newest window counts towards its start.
        if (window_frames == 0) {
            rate_fit.clear();
            rate_frames = 0;
        }
        return news;
    }
    return refit(steps) || news;
}

void ClockLock::count_stamps(const TimedRing& raw, const TimedRing& ref, std::uint64_t rs, std::uint64_t fs) {
    raw_new += rs != raw_seen;
    ref_new += fs != ref_seen;
    if (rs != raw_seen || fs != ref_seen) {
        const std::int64_t r = raw.last_cycle_ns();
        const std::int64_t f = ref.last_cycle_ns();
        same_stamp += r == f || r == ref.previous_cycle_ns() || raw.previous_cycle_ns() == f;
    }
}

bool ClockLock::judge_window() {
    if (++window_frames != kWindowFrames) return false;
    bool news = false;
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
    return news;
}

double ClockLock::follow_offsets(const TimedRing& raw, const TimedRing& ref, std::uint64_t rs, std::uint64_t fs,
                                 bool fresh) {
    // The offsets less their gaps' roundings move only with the clocks: the
    // fits and the smoothing follow that, the pairing adds the steps back.
    const double steps = ref.rounding_steps() - raw.rounding_steps();
    const double clock_delta = ref.precise_clock_offset() - raw.precise_clock_offset() - steps;
    mic_end = raw.end_time();
    mic_rounding_count = raw.unread_roundings(mic_roundings.data(), mic_roundings.size());
    ref_rounding_count = ref.unread_roundings(ref_roundings.data(), ref_roundings.size());
    // A gap's length is measured on the one stamp after it, so the count
    // after it is off the clock by that stamp's jitter (besides the
    // rounding, which the steps take out): delta settles at a new level
    // there, which the fits and the average learn afresh (a graph that is
    // rearranged whenever a sound starts may give the reference a gap every
    // few seconds: the fits keep their slope across them).
    if (raw.runs() != raw_runs || ref.runs() != ref_runs) {
        // Waiting for the next buffer of each stream that had the gap.
        raw_first_after_gap = raw.runs() != raw_runs ? rs : 0;
        ref_first_after_gap = ref.runs() != ref_runs ? fs : 0;
        raw_runs = raw.runs();
        ref_runs = ref.runs();
        rate_fit.new_segment();
        check_fit.new_segment();
        smooth_points = 0;
        frames_since_gap = 0;
    }
    // One point per new buffer: a frame between two buffers adds nothing new.
    // The first buffer after a gap is counted from the stamps' smoothed
    // prediction, so its offset still shows the old level: the new one shows
    // from that stream's next buffer on.
    const bool old_level = (raw_first_after_gap != 0 && rs == raw_first_after_gap) ||
                            (ref_first_after_gap != 0 && fs == ref_first_after_gap);
    if (fresh && !old_level && rs > 0 && fs > 0 && mic_end != TimedRing::kNever) {
        rate_fit.add(mic_end, clock_delta);
        // The check of the rate is a locked lock's only.
        if (locked) check_fit.add(mic_end, clock_delta);
        // Each stamp is a cycle's wake-up, off by tens of microseconds (half
        // a sample and more); averaged along the rate, the pairing sees a
        // few hundredths of that. A plain mean until there are enough.
        if (smooth_points > 0) smooth_delta += (rate - 1.0) * static_cast<double>(mic_end - smooth_end);
        smooth_points = std::min(smooth_points + 1, kSmoothPoints);
        smooth_delta += (clock_delta - smooth_delta) / static_cast<double>(smooth_points);
        smooth_end = mic_end;
    }
    delta = smooth_delta + steps;
    return steps;
}

void ClockLock::engage(double steps) {
    locked = true;
    // The rate from the stamps so far: the resampler starts at it, and the
    // phase is all the loop has to follow.
    if (rate_fit.points >= kWindowFrames / 4) take_line(rate_fit, steps);
    check_fit.clear();
    check_frames = 0;
    check_length = kFirstCheckFrames;
    expected_mic = TimedRing::kNever;  // the next frame restarts the resampler
}

bool ClockLock::refit(double steps) {
    if (bridge_end == TimedRing::kNever && ++check_frames >= check_length) {
        // The rate is refined only slowly; a clock that changed (the
        // reference moved to another device) is taken up at once.
        if (check_fit.points >= kFirstCheckFrames / 4 && std::fabs(check_fit.ratio() - rate) * 1e6 > kRateJumpPpm) {
            take_line(check_fit, steps);
            rate_fit.clear();
            rate_frames = 0;
            rate_settled = false;
        }
        check_fit.clear();
        check_frames = 0;
        check_length = kCheckFrames;
    }
    if (!rate_settled && rate_fit.points >= kWindowFrames) use_rate(rate_fit.ratio());
    bool news = false;
    bool measured = false;
    if (++rate_frames >= kRateFrames) {
        measured = rate_fit.points >= kRateFrames / 4;
        if (measured) {
            use_rate(rate_fit.ratio());
            rate_settled = true;
            drift = (1.0 / rate - 1.0) * 1e6;
        }
        rate_fit.clear();
        rate_frames = 0;
    } else if (!drift_reported && rate_frames >= kFirstDriftFrames && rate_fit.points >= kFirstDriftFrames / 4) {
        // The first figure is worth stating before the first full span.
        measured = true;
        drift = (1.0 / rate_fit.ratio() - 1.0) * 1e6;
    }
    // Only while two clocks remain: back on one driver (the device moved)
    // the lock keeps running, and its drift is no news.
    if (measured && state == Clocks::Two && (!drift_reported || std::fabs(drift - reported_drift) > kReportStepPpm)) {
        reported_drift = drift;
        drift_reported = true;
        news = true;
    }
    return news;
}

void ClockLock::take_line(const LineFit& fit, double steps) {
    use_rate(fit.ratio());
    smooth_delta = fit.at(smooth_end);
    smooth_points = kSmoothPoints;
    delta = smooth_delta + steps;
}

void ClockLock::use_rate(double r) {
    rate = std::clamp(r, 1.0 - kMaxLoopPpm * 1e-6, 1.0 + kMaxLoopPpm * 1e-6);
}

double ClockLock::delta_at(SampleTime t) const {
    // The offsets are the streams' newest; the frame at t may be older (a
    // backlog after the processing thread was held up). The difference moves
    // at the drift (one sample in 0.6 s at 100 ppm), and by the rounding of
    // each gap between (under half a sample each), which belongs to the
    // samples after that gap only.
    if (mic_end == TimedRing::kNever) return delta;
    double d = delta - (rate - 1.0) * static_cast<double>(mic_end - t);
    for (std::size_t i = 0; i < mic_rounding_count; ++i) {
        if (mic_roundings[i].time > t) d += mic_roundings[i].step;
    }
    // Reference counts against t + d, compared as differences: exact at any uptime.
    for (std::size_t i = 0; i < ref_rounding_count; ++i) {
        if (static_cast<double>(ref_roundings[i].time - t) > d) d -= ref_roundings[i].step;
    }
    return d;
}

SampleTime ClockLock::reference_needed(SampleTime t, std::size_t n) const {
    if (!locked) return t + static_cast<SampleTime>(n);
    if (!in_step(t)) return t + std::lround(delta_at(t)) + static_cast<SampleTime>(n) + 1;
    return resampler.next_input() + static_cast<SampleTime>(resampler.input_wanted(n));
}

bool ClockLock::in_step(SampleTime t) const {
    return t == expected_mic && std::fabs(error(t)) < kRealignSamples;
}

std::size_t ClockLock::bridge(SampleTime t) {
    if (!locked || resampler.numerator() == ReferenceResampler::kDen || expected_mic == TimedRing::kNever ||
        t <= expected_mic || t - expected_mic > kMaxBridge) {
        return 0;
    }
    // How far the reference must move for the microphone's count to go from
    // where it was to t; the lock's own error before the gap must be small.
    const double advance = delta_at(t) - resampler.position_from(t);
    const double ratio_now = resampler.ratio();
    const double err = advance - static_cast<double>(t - expected_mic) * ratio_now;
    if (std::fabs(err) >= kRealignSamples || advance < 1.0) return 0;
    const BridgePlan plan = plan_bridge(advance, ratio_now);
    const std::uint32_t saved = resampler.numerator();
    if (!resampler.set_numerator(plan.numerator)) return 0;
    bridge_saved_num = saved;
    bridge_end = t;
    bridge_left = plan.outputs;
    return plan.outputs;
}

ClockLock::BridgePlan ClockLock::plan_bridge(double advance, double ratio_now) {
    // The outputs are thrown away, so their number is free: about as many
    // as at the loop's ratio, the ratio then a fraction off to land exactly.
    // Above kMaxBridgeRatio the library lengthens its filter (and moves its
    // phase): one output more takes the ratio below 1 instead. So does a
    // ratio of exactly 1:1, at which the library drops its fraction.
    auto outputs = static_cast<std::size_t>(std::max(1L, std::lround(advance / ratio_now)));
    if (advance / static_cast<double>(outputs) > kMaxBridgeRatio) {
        outputs = static_cast<std::size_t>(std::ceil(advance / kMaxBridgeRatio));
    }
    auto numerator = [&] {
        return static_cast<std::uint32_t>(std::lround(advance / static_cast<double>(outputs) * ReferenceResampler::kDen));
    };
    std::uint32_t num = numerator();
    if (num == ReferenceResampler::kDen) {
        ++outputs;
        num = numerator();
    }
    return BridgePlan{outputs, num};
}

void ClockLock::restart(SampleTime t) {
    if (bridge_end != TimedRing::kNever) {
        bridge_end = TimedRing::kNever;
        bridge_left = 0;
        (void)resampler.set_numerator(bridge_saved_num);
    }
    // The library restarts on a whole sample; the fraction is landed over
    // the next frames rather than left to the loop, which would take
    // seconds over it.
    resampler.restart(t + static_cast<SampleTime>(std::lround(delta_at(t))));
    landing_left = kLandingSamples;
    expected_mic = t;
    // A realignment may follow a change of clock: fit afresh, check in a second.
    check_fit.clear();
    check_frames = 0;
    check_length = kFirstCheckFrames;
}

void ClockLock::set_ratio(double ratio) {
    // What rounding to a 15 ppm step leaves out is carried to the next
    // setting, so the ratio in use averages the one wanted; otherwise the
    // loop itself would have to swing the phase to and fro between two steps.
    constexpr std::uint32_t den = ReferenceResampler::kDen;
    const double wanted = ratio * den + ratio_residue;
    auto num = static_cast<std::uint32_t>(std::lround(wanted));
    if (num == den) {
        // 1:1 would drop the phase's fraction (see ReferenceResampler): the
        // steps either side of it take turns.
        num = wanted >= den ? den + 1 : den - 1;
    }
    ratio_residue = wanted - static_cast<double>(num);
    if (!resampler.set_numerator(num)) ratio_residue = 0.0;
}

void ClockLock::resample(SampleTime t, const std::int16_t* input, std::size_t count, std::int16_t* out,
                         std::size_t n) {
    const bool bridging = bridge_end != TimedRing::kNever;
    if (!bridging) {
        // The clocks' rate, and the phase's error taken out over kPhaseSamples.
        // Averaged over the frames between two settings, so each setting
        // carries a tenth of one frame's jitter, not all of it.
        // After a gap the samples sit where the one stamp after it put them,
        // and the phase must follow at once: as fast as the new level is
        // learned, the time since the gap, and no slower than usual.
        const double phase_samples =
            std::clamp(static_cast<double>(frames_since_gap) * FRAME_SAMPLES, kMinPhaseSamples, kPhaseSamples);
        frames_since_gap = std::min(frames_since_gap + 1, kPhaseFrames);
        ratio_wanted = std::clamp(rate - error(t) / phase_samples, 1.0 - kMaxLoopPpm * 1e-6, 1.0 + kMaxLoopPpm * 1e-6);
        ++frames_locked;
        if (landing_left > 0) {
            // Each frame of the landing aims at the clock at its end; the
            // last lands on it, to the library's step.
            const double remaining = static_cast<double>(std::max(landing_left, n));
            set_ratio(std::clamp(rate - error(t) / remaining, 1.0 - kMaxLoopPpm * 1e-6, kMaxBridgeRatio));
            landing_left -= std::min(landing_left, n);
            ratio_sum = 0.0;
            ratio_frames = 0;
        } else {
            ratio_sum += ratio_wanted;
            ++ratio_frames;
            if (frames_locked % kRatioEveryFrames == 0) {
                set_ratio(ratio_sum / ratio_frames);
                ratio_sum = 0.0;
                ratio_frames = 0;
            }
        }
    }
    resampler.process(input, count, out, n);
    if (bridging) {
        bridge_left -= std::min(bridge_left, n);
        if (bridge_left == 0) {
            expected_mic = bridge_end;
            bridge_end = TimedRing::kNever;
            (void)resampler.set_numerator(bridge_saved_num);
        }
        return;
    }
    expected_mic = t + static_cast<SampleTime>(n);
}
