#pragma once

#include <array>
#include <cmath>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "audio/audio_format.h"
#include "audio/ring_buffer.h"
#include "audio/ring_wakeup.h"

// 32768 samples hold 2.048 s, enough to ride out a stalled processing thread
// for two seconds before the newest audio is refused.
constexpr std::size_t RING_CAPACITY = 32768;
using SampleRing = RingBuffer<short, RING_CAPACITY>;

// Graph time, counted in samples at SAMPLE_RATE on the audio server's clock.
using SampleTime = std::int64_t;

// A sample ring that also knows when each of its samples was captured, so
// the processing loop can pair the microphone with the reference by time
// rather than by arrival. One producer (a stream's real-time callback), one
// consumer (the processing thread), no locks.
//
// Time is kept by counting in the stream's own samples: a buffer whose stamp
// lies within kTolerance of the previous buffer's stamp plus its length
// continues the count sample for sample, so clock rounding, a resampler's
// 170/171-sample cycles and a device clock a little off nominal never move
// the time of a sample. The test is from stamp to stamp, not from the run's
// start: a device 100 ppm off drifts 1 ms from the server's clock in 10 s,
// and that is no gap. Any other buffer (one after a lost cycle or a refused
// write) starts a new run; runs are recorded as anchors (ring index, time) in
// a small queue beside the samples. A new run continues the count by the
// time lost, measured on the stamps and converted at the stream's drift, so
// the offset between the count and the stamps that the previous run had built
// up is kept: a drifting clock is never snapped back (the reference lock
// follows that offset; see ClockLock), and the rounding of gaps to whole
// samples never adds up.
class TimedRing {
public:
    static constexpr SampleTime kNever = std::numeric_limits<SampleTime>::min();
    // 1 ms: above the clock's rounding and a resampler's jitter (a sample or
    // two), below the shortest cycle an audio server runs (64 frames at 48 kHz
    // = 21 samples here), so a lost cycle is always seen as a gap.
    static constexpr SampleTime kTolerance = SAMPLE_RATE / 1000;
    // Gaps are rare (a lost cycle, a refused buffer): 64 of them still unread
    // within the ring's 2 s is far beyond any real stream. A buffer that would
    // need a 65th is refused like one that does not fit.
    static constexpr std::size_t kAnchors = 64;

    TimedRing() = default;
    // Each stored buffer notifies `wakeup` (which outlives the ring): the
    // consumer need not poll.
    explicit TimedRing(RingWakeup* wakeup) : waker(wakeup) {}
    TimedRing(const TimedRing&) = delete;
    TimedRing& operator=(const TimedRing&) = delete;

    // Producer. Stores `count` samples captured from graph time `time` on, all
    // or none. A refused buffer is added to the refused count and makes the
    // next buffer start a new run.
    // `cycle_ns`, the cycle's start to the nanosecond where the stream has
    // it, only tells two streams' cycles apart (see last_cycle_ns).
    bool push(const short* samples, std::uint32_t count, SampleTime time, std::int64_t cycle_ns = kNever);
    // Producer without a clock (tests, benchmarks): its samples follow the
    // previous ones in time, also after a refused buffer.
    bool push(const short* samples, std::uint32_t count);

    // What the producers notify; nullptr when none.
    [[nodiscard]] RingWakeup* wakeup() const { return waker; }

    // Consumer. available() first: it makes the anchors of the samples it
    // counts visible to the calls after it.
    [[nodiscard]] std::uint64_t available() const { return ring.available(); }
    // Time of the oldest unread sample; only with available() > 0.
    [[nodiscard]] SampleTime next_time();
    // Unread samples from the oldest on that belong to one run (no gap).
    [[nodiscard]] std::uint64_t run_length();
    // The time just past the first `n` unread samples (0 < n <= available()):
    // where a frame that spans a gap ends.
    [[nodiscard]] SampleTime time_after(std::uint64_t n);
    std::uint64_t read(short* dst, std::uint64_t max);
    void skip(std::uint64_t count);

    // Consumer. A gap's length is rounded to whole samples, so the count
    // after it stands that far (under half a sample) off the clock, and
    // clock_offset() moves by as much. The gaps still unread, oldest first
    // (at most `max`): where each run starts and by how much its count
    // stepped. The offset as it was at count t is clock_offset() less the
    // steps of the runs that start after t (and the drift since).
    struct Rounding {
        SampleTime time;
        double step;
    };
    std::size_t unread_roundings(Rounding* out, std::size_t max) const;

    // Either side: the time just past the newest sample written, kNever
    // before the first, and the size of the newest buffer.
    [[nodiscard]] SampleTime end_time() const { return end.load(std::memory_order_acquire); }
    [[nodiscard]] std::uint32_t last_count() const { return newest_count.load(std::memory_order_relaxed); }
    // Samples refused since the last call: the ring was full, or (rarer) a
    // gap found no free anchor slot.
    std::uint64_t take_refused() { return refused.exchange(0, std::memory_order_relaxed); }
    std::uint64_t take_refused_for_anchors() { return refused_anchors.exchange(0, std::memory_order_relaxed); }

    // Either side: the newest buffer's stamp (kNever before the first
    // stamped one) and its clock offset, the time the count gave its first
    // sample minus its stamp. The offset grows at the stream's drift against
    // the server's clock; two streams on one driver see the same stamps.
    // Each is atomic on its own: a reader may pair one buffer's stamp with
    // the next one's offset, which differ by a cycle's drift (far below a sample).
    [[nodiscard]] SampleTime last_stamp() const { return stamp.load(std::memory_order_relaxed); }
    [[nodiscard]] SampleTime clock_offset() const { return offset.load(std::memory_order_relaxed); }
    // The same offset against the cycle's start to the nanosecond, in
    // samples: free of the whole-sample rounding of the stamps, which the
    // reference lock would otherwise have to average out over seconds.
    [[nodiscard]] double precise_clock_offset() const {
        return static_cast<double>(precise_offset.load(std::memory_order_relaxed)) / kStampScale;
    }
    // The server's clock in ns of the sample at count t of the newest run:
    // the count less its offset from the clock. The one conversion from a
    // count to the server's time; a ring without a clock counts on it.
    [[nodiscard]] std::int64_t server_ns(SampleTime t) const {
        if (stamp.load(std::memory_order_relaxed) == kNever) return t * kNanosPerSample;
        return std::llround((static_cast<double>(t) - precise_clock_offset()) * static_cast<double>(kNanosPerSample));
    }
    // The steps of all gaps' roundings so far (see unread_roundings), which
    // the offsets include: the offset less this moves only with the clock.
    [[nodiscard]] double rounding_steps() const { return steps.load(std::memory_order_relaxed); }
    // The newest buffer's cycle start in ns, as pushed (kNever if none was
    // given): two streams under one driver see the very same value in a
    // cycle, streams under two drivers practically never do.
    [[nodiscard]] std::int64_t last_cycle_ns() const { return stamp_ns.load(std::memory_order_relaxed); }
    // The buffer's before it: one stream's callback may have run for the
    // next cycle while the other's has not yet.
    [[nodiscard]] std::int64_t previous_cycle_ns() const { return prev_stamp_ns.load(std::memory_order_relaxed); }
    // How long the stream's converter held its samples before they reached
    // us, in ns, as of the newest buffer (0 until the producer says): a
    // hint for the delay the clean microphone reports, never for alignment,
    // and alike on the two streams.
    void note_converter_ns(std::int64_t ns) { converter.store(ns, std::memory_order_relaxed); }
    [[nodiscard]] std::int64_t converter_ns() const { return converter.load(std::memory_order_relaxed); }
    // Runs begun so far (the first, and one after each gap).
    [[nodiscard]] std::uint64_t runs() const { return anchor_head.load(std::memory_order_acquire); }
    // Buffers pushed with a stamp so far: tells a reader a new one came.
    [[nodiscard]] std::uint64_t stamped_buffers() const { return stamped.load(std::memory_order_acquire); }

private:
    struct Anchor {
        std::uint64_t index = 0;  // ring index of the run's first sample
        SampleTime time = 0;
        double step = 0.0;  // see rounding_ahead
    };
    void refuse(std::uint32_t count, std::atomic<std::uint64_t>& counter);
    void advance_anchor();

    SampleRing ring;
    RingWakeup* const waker = nullptr;
    std::array<Anchor, kAnchors> anchors{};
    // The producer's release store of anchor_head comes before its release
    // store of the ring's head, so a consumer that has seen samples (acquire
    // in available()) sees their anchors when it loads anchor_head (acquire).
    alignas(64) std::atomic<std::uint64_t> anchor_head{0};
    // Pairs with the producer's acquire load: an anchor slot is reused only
    // after the consumer has moved past it.
    alignas(64) std::atomic<std::uint64_t> anchor_tail{0};
    alignas(64) std::atomic<SampleTime> end{kNever};
    std::atomic<std::uint32_t> newest_count{0};
    std::atomic<std::uint64_t> refused{0};
    std::atomic<std::uint64_t> refused_anchors{0};
    std::atomic<SampleTime> stamp{kNever};
    std::atomic<SampleTime> offset{0};
    std::atomic<SampleTime> precise_offset{0};  // in 1/kStampScale samples
    std::atomic<double> steps{0.0};
    std::atomic<std::int64_t> stamp_ns{kNever};
    std::atomic<std::int64_t> prev_stamp_ns{kNever};
    std::atomic<std::int64_t> converter{0};
    // Release after stamp and offset, so a reader that sees the count change
    // sees at least that buffer's values.
    std::atomic<std::uint64_t> stamped{0};

    // Producer only.
    alignas(64) std::uint64_t written = 0;
    SampleTime expected = 0;       // counted time of the next sample
    // Stamp the next buffer carries if no cycle is lost, in 1/256 samples.
    static constexpr SampleTime kStampScale = 256;
    SampleTime next_stamp = 0;
    SampleTime run_offset = 0;     // counted time minus stamp, for the drift
    SampleTime stored_stamp = 0;   // smoothed stamp just past the last sample stored, in 1/256
    double carry = 0.0;            // fraction of a sample the last gap's length was rounded by
    double step_sum = 0.0;         // published as steps
    bool continuing = false;  // false: the next buffer starts a new run
    bool clocked = false;     // a stamped buffer has been seen
    SampleTime first_time = 0;  // first and newest stamps, for the drift
    SampleTime last_time = 0;
    // Ten seconds of stamps before the drift is carried across a gap: less
    // measures a few ppm as tens.
    static constexpr SampleTime kRateSpan = 10 * SAMPLE_RATE;

    // Consumer only.
    alignas(64) std::uint64_t consumed = 0;
    Anchor current;
};
