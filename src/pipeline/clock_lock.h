#pragma once

#include <spa/utils/dll.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "audio/timed_ring.h"

struct SpeexResamplerState_;

// Keeps the echo reference on the microphone's clock when the two streams
// run on two drivers (a USB microphone beside the board's own output): the
// two counts then drift apart at the devices' relative drift, tens of ppm,
// and a canceller told a fixed delay loses the echo within seconds.
//
// Each ring records, per buffer, how far its count has run from the server's
// clock (TimedRing::clock_offset). The reference sample of the same instant
// as the microphone sample at count t is at count t + delta, with delta the
// difference of the two offsets. A delay-locked loop (SPA's, as the server's
// own modules use it) follows delta over tens of seconds, never from one
// cycle, and sets the ratio of a resampler that reads the reference: the
// reference slews with the clock and is never stepped.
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
    ~ClockLock();
    ClockLock(const ClockLock&) = delete;
    ClockLock& operator=(const ClockLock&) = delete;

    // Once per frame, before pairing. Returns true when the clocks' state or
    // the measured drift changed enough to be worth a log line.
    bool observe(const TimedRing& raw, const TimedRing& ref);

    [[nodiscard]] bool engaged() const { return locked; }
    [[nodiscard]] Clocks clocks() const { return state; }
    // The microphone's clock against the reference's, in ppm (positive: the
    // microphone runs fast); meaningful once engaged for a while.
    [[nodiscard]] double drift_ppm() const { return drift; }
    // The loop has pulled in and the drift is worth stating.
    [[nodiscard]] bool drift_known() const { return drift_reported; }
    // The count the reference must have reached before the n microphone
    // samples from count t can be given theirs: what the pairing waits for.
    [[nodiscard]] SampleTime reference_needed(SampleTime t, std::size_t n) const;

    // The resampler's latency in reference samples: once engaged, the
    // reference reaches the canceller this much later than the echo's own
    // time. A constant, well inside what a speaker and the air add.
    [[nodiscard]] std::size_t latency() const { return input_latency; }

    // Input the resampler will read next: the reference of count
    // `next_input()` on, `input_wanted(n)` samples for n microphone samples.
    [[nodiscard]] SampleTime next_input() const { return feed; }
    [[nodiscard]] std::size_t input_wanted(std::size_t n) const;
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

private:
    void set_ratio(double ratio);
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

    double delta = 0.0;  // latest reference offset minus microphone offset
    // The gaps still unread on each side when delta was taken: their
    // rounding is in delta but not yet in the samples being paired.
    std::array<TimedRing::Rounding, TimedRing::kAnchors> mic_roundings{};
    std::array<TimedRing::Rounding, TimedRing::kAnchors> ref_roundings{};
    std::size_t mic_rounding_count = 0;
    std::size_t ref_rounding_count = 0;
    double ratio_wanted = 1.0;  // the loop's own ratio, before rounding to a step
    SampleTime mic_end = TimedRing::kNever;  // the microphone's count just past its newest sample
    spa_dll dll{};
    int frames_locked = 0;
    double ratio_now = 1.0;
    std::uint32_t ratio_num = 0;  // the library's numerator; 0 while at 1/1
    SampleTime bridge_end = TimedRing::kNever;  // microphone count where a bridge ends
    std::uint32_t bridge_saved_num = 0;         // the loop's numerator, set again after it
    std::size_t bridge_left = 0;                // outputs still to produce over the bridge
    double ratio_residue = 0.0;   // numerator left out by rounding, carried to the next setting
    double measured_in = 0.0;  // reference and microphone samples of the current span
    double measured_out = 0.0;
    int measured_frames = 0;

    SpeexResamplerState_* resampler = nullptr;
    std::size_t input_latency = 0;
    double position = 0.0;  // count of the reference the next output sample stands for
    SampleTime feed = 0;    // count of the next input sample
    SampleTime expected_mic = 0;
    std::int16_t carry[64]{};  // input read but not yet consumed
    std::size_t carried = 0;
};
