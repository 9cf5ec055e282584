#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "audio/timed_ring.h"
#include "reference/reference_resampler.h"

// Keeps the echo reference on the microphone's clock when the two streams
// run on two drivers (a USB microphone beside the board's own output): the
// two counts then drift apart at the devices' relative drift, tens of ppm,
// and a canceller told a fixed delay loses the echo within seconds.
//
// Each ring records, per buffer, how far its count has run from the server's
// clock (TimedRing::precise_clock_offset). The reference sample of the same
// instant as the microphone sample at count t is at count t + delta, with
// delta the difference of the two offsets. When two clocks are found (after a
// second), a straight line fitted to that second's deltas gives their rate,
// and the resampler that reads the reference starts at it: the canceller gets
// a reference on the microphone's clock from then on, not after a pull-in of
// tens of seconds. The fit grows to a minute, then is made again over each
// minute, so the rate is known to a small fraction of a ppm. The phase
// follows delta averaged along that rate over four seconds (a cycle's stamp
// is a wake-up, tens of microseconds off), through a first-order loop of four
// seconds on top of the rate: no integrator to overshoot, the reference slews
// with the clock and is never stepped. A realignment lands its fraction of a
// sample over the next 100 ms. A fresh fit a second after each realignment,
// and every two seconds, replaces the rate when it is far off (the reference
// moved to another device, with its own crystal).
//
// One clock (both streams see the same cycle stamps: one driver, or the
// server rate-matching one device to the other) leaves the lock disengaged
// and the pairing sample for sample. Once engaged it stays engaged, so a
// later change never steps the reference by the resampler's latency.
//
// Processing thread only.
class ClockLock {
public:
    enum class Clocks { Unknown, One, Two };

    // `enabled` false only in tests that show the drift of an unlocked
    // reference: two clocks are then reported but never followed.
    explicit ClockLock(bool enabled = true);
    ClockLock(const ClockLock&) = delete;
    ClockLock& operator=(const ClockLock&) = delete;

    // Once per frame, before pairing. Returns true when the clocks' state or
    // the measured drift changed enough to be worth a log line.
    bool observe(const TimedRing& raw, const TimedRing& ref);

    [[nodiscard]] bool engaged() const { return locked; }
    [[nodiscard]] Clocks clocks() const { return state; }
    // The microphone's clock against the reference's, in ppm (positive: the
    // microphone runs fast): the first 20 s after the lock engaged, then
    // each minute.
    [[nodiscard]] double drift_ppm() const { return drift; }
    // Measured since the lock engaged: the drift is worth stating.
    [[nodiscard]] bool drift_known() const { return drift_reported; }
    // The count the reference must have reached before the n microphone
    // samples from count t can be given theirs: what the pairing waits for.
    [[nodiscard]] SampleTime reference_needed(SampleTime t, std::size_t n) const;

    // The resampler's latency in reference samples: once engaged, the
    // reference reaches the canceller this much later than the echo's own
    // time. A constant, well inside what a speaker and the air add.
    [[nodiscard]] std::size_t latency() const { return resampler.latency(); }

    // Input the resampler will read next: the reference of count
    // `next_input()` on, `input_wanted(n)` samples for n microphone samples.
    [[nodiscard]] SampleTime next_input() const { return resampler.next_input(); }
    [[nodiscard]] std::size_t input_wanted(std::size_t n) const { return resampler.input_wanted(n); }
    // Produces n samples for the microphone samples from count t, from the
    // input given (counts next_input() on, `count` of them, silence where
    // the reference lost time); what it does not consume yet it keeps.
    void resample(SampleTime t, const std::int16_t* input, std::size_t count, std::int16_t* out, std::size_t n);
    // Whether the microphone samples from t are where the lock expects them;
    // false after a gap in the microphone stream or a large disturbance: the
    // caller realigns (restart(t)) before reading input.
    [[nodiscard]] bool in_step(SampleTime t) const;
    // After a short gap in the microphone stream (a lost cycle or a few)
    // ending at t: sets the lock to bridge it and returns how many outputs
    // the caller then has resample produce (and throw away) from the
    // reference of the lost time, in calls of any size; after them the lock
    // stands at t. Over the bridge the ratio is set to land the reference
    // exactly where the microphone's count at t says, the count's rounding
    // of the lost time included, and the loop does not update: no step and
    // no slew. 0 when t is no such gap (then restart).
    std::size_t bridge(SampleTime t);
    void restart(SampleTime t);

    // Where the reference stands against where the microphone's clock says
    // it should, in reference samples, for the microphone samples from t.
    [[nodiscard]] double error(SampleTime t) const { return resampler.position_from(t) - delta_at(t); }
    // How a bridge moves the reference by `advance` samples at about the
    // loop's ratio: outputs to produce, and the numerator to produce them
    // at; never 1:1, never past the filter's limit.
    struct BridgePlan {
        std::size_t outputs;
        std::uint32_t numerator;
    };
    [[nodiscard]] static BridgePlan plan_bridge(double advance, double ratio_now);
    // Tests only: as if the lock had already run this many frames (the
    // counters of a lock that has run for most of a year).
    void add_locked_frames(std::int64_t frames) { frames_locked += frames; }

private:
    // Least squares of delta against the microphone's count: the rate of the
    // two clocks from a second of stamps, whose jitter the fit averages out.
    // After a gap delta may sit at another level (see observe): each run is
    // a segment with its own level, the slope is common to all.
    struct LineFit {
        std::int64_t points = 0;         // in all segments
        double closed_xx = 0, closed_xy = 0;  // centred sums of the segments before
        // The current segment, relative to its first point so the sums stay
        // small at any uptime.
        std::int64_t n = 0;
        double sx = 0, sy = 0, sxx = 0, sxy = 0;
        SampleTime origin = 0;
        double y0 = 0;
        void clear() { *this = LineFit{}; }
        void new_segment();
        void add(SampleTime mic_count, double delta);
        // Reference samples per microphone sample; 1 without two points in a segment.
        [[nodiscard]] double ratio() const;
        // The line's delta at a count, at the current segment's level.
        [[nodiscard]] double at(SampleTime mic_count) const;
    };

    // The jobs of observe, in order. Detection: whether the two streams'
    // new buffers share their cycles' stamps, counted over a window...
    void count_stamps(const TimedRing& raw, const TimedRing& ref, std::uint64_t rs, std::uint64_t fs);
    // ...and the window's verdict; true when it changed what is known.
    bool judge_window();
    // The offsets: delta from both rings' offsets, each run a segment of
    // the fits, one point per new buffer. Returns the gaps' rounding steps.
    double follow_offsets(const TimedRing& raw, const TimedRing& ref, std::uint64_t rs, std::uint64_t fs, bool fresh);
    // Two clocks found: the lock starts from the rate fitted so far.
    void engage(double steps);
    // Locked: the rate checked for a jump and measured again over each
    // span; true when a drift worth reporting was measured.
    bool refit(double steps);
    void set_ratio(double ratio);
    void use_rate(double r);  // clamped to what the loop may ask for
    // The fit's rate and level become the lock's, the average full at once.
    void take_line(const LineFit& fit, double steps);
    // delta as it was when the microphone sample at count t was taken.
    [[nodiscard]] double delta_at(SampleTime t) const;

    bool enabled;
    bool locked = false;
    Clocks state = Clocks::Unknown;
    double drift = 0.0;
    double reported_drift = 0.0;
    bool drift_reported = false;

    // Detection over windows of frames: one driver gives both streams the
    // same stamp in the same cycle; two never do.
    int window_frames = 0;
    int same_stamp = 0;
    int raw_new = 0;  // buffers each stream delivered in the window
    int ref_new = 0;
    std::uint64_t raw_seen = 0;
    std::uint64_t ref_seen = 0;
    std::uint64_t raw_runs = 0;  // runs each ring had begun when last seen
    std::uint64_t ref_runs = 0;

    // Latest reference offset minus microphone offset, in reference samples
    // to a fraction (from the cycles' nanosecond stamps), smoothed.
    double delta = 0.0;
    double smooth_delta = 0.0;  // the same without the gaps' roundings, at smooth_end
    SampleTime smooth_end = TimedRing::kNever;
    int smooth_points = 0;  // in the average so far, up to its length
    // The stream's buffer count at its first buffer after a gap (0: none
    // pending), whose offset still shows the level before it.
    std::uint64_t raw_first_after_gap = 0;
    std::uint64_t ref_first_after_gap = 0;
    int frames_since_gap = 1 << 20;  // up to the phase loop's time constant
    // The gaps still unread on each side when delta was taken: their
    // rounding is in delta but not yet in the samples being paired.
    std::array<TimedRing::Rounding, TimedRing::kAnchors> mic_roundings{};
    std::array<TimedRing::Rounding, TimedRing::kAnchors> ref_roundings{};
    std::size_t mic_rounding_count = 0;
    std::size_t ref_rounding_count = 0;
    SampleTime mic_end = TimedRing::kNever;  // the microphone's count just past its newest sample

    // The clocks' rate, reference samples per microphone sample: from a fit
    // over the second that found two clocks, refined as rate_fit grows to
    // kRateFrames (then settled), measured again over each such span.
    double rate = 1.0;
    bool rate_settled = false;
    LineFit rate_fit;
    int rate_frames = 0;
    LineFit check_fit;  // the current check of the rate (see kRateJumpPpm)
    int check_frames = 0;
    int check_length = 0;
    double ratio_wanted = 1.0;  // the rate with the phase's correction, before rounding to a step
    double ratio_sum = 0.0;      // ratio_wanted summed since the last setting
    int ratio_frames = 0;        // over this many frames
    double ratio_residue = 0.0;  // numerator left out by rounding, carried to the next setting
    // 64-bit: at a hundred frames a second a 32-bit count runs out in 248 days.
    std::int64_t frames_locked = 0;

    ReferenceResampler resampler;
    SampleTime expected_mic = 0;
    std::size_t landing_left = 0;  // outputs over which a restart's fraction is still to be landed
    SampleTime bridge_end = TimedRing::kNever;  // microphone count where a bridge ends
    std::uint32_t bridge_saved_num = 0;         // the loop's numerator, set again after it
    std::size_t bridge_left = 0;                // outputs still to produce over the bridge
};
