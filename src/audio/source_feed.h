#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "audio/audio_format.h"
#include "audio/ring_buffer.h"

// The hand-off from the processing thread to the clean source's real-time
// callback: processed frames, each with the graph time of its first
// microphone sample, through a lock-free ring.
//
// The producer only writes while a consumer has read recently: with nobody
// recording the node, frames are dropped unseen and nothing is counted. The
// consumer starts (and starts again after an underrun) from the sample that
// is one read and a cushion old, so the frames' arrival in whole 10 ms steps
// never runs it dry and the delay is the same every time; it trims a backlog
// that grows past a second read, so the delay stays bounded whatever the
// consumer's clock. Underruns widen the cushion, up to one read more.
//
// Threads: push on the processing thread (the only producer); fill on the
// source's data thread (the only consumer, never blocks, allocates or logs);
// the take_ and report calls on the processing thread, reading atomics only.
class SourceFeed {
public:
    // A consumer that has not read for this long is gone: the producer stops
    // writing, and a consumer that comes back drops what was left. Above the
    // longest quantum the server uses (8192 at 48 kHz, 171 ms).
    static constexpr std::int64_t kGoneNs = 500000000;
    // A producer that waits longer than this for samples has a stopped
    // microphone, not a wait to plan a delay for...
    static constexpr std::uint64_t kLongestWaitSamples = 500000000 / kNanosPerSample;
    // ...and a newest frame further behind a read than this is a stopped
    // microphone or a consumer just come, not a lag to plan for.
    static constexpr std::int64_t kLongestLagNs = 500000000;
    // A read starts from the sample that is the read's length, the
    // producer's lag and this margin old. The lag (how far the newest frame
    // ends behind the graph's clock at a read) is measured at every read and
    // its recent maximum kept: frames come 160 samples at a time, and each
    // waits for its echo reference, so it runs from nothing to a frame and
    // more; a processing thread held up, or a cycle the microphone lost,
    // adds to it once. The margin covers reads that differ by a sample or
    // two (the graph's rate conversion).
    static constexpr std::uint64_t kMargin = 16;
    // Never fewer than a read and this by count once aligned by the stamps.
    static constexpr std::uint64_t kCountFloor = 96;
    // Beyond a second read and this, a backlog is more than a late callback
    // can explain (a consumer on another clock): trimmed back.
    static constexpr std::uint64_t kTrimMargin = 2 * FRAME_SAMPLES;
    static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();
    // Lateness (the producer's lag, its longest wait) is planned for from
    // when it happens until between one and two of these have passed with
    // no more of it: long enough for a load that comes back every few
    // seconds (speech recognition on the other core), short enough that the
    // delay after one stall comes back within half a minute.
    static constexpr std::uint64_t kPlanMemorySamples = 10 * SAMPLE_RATE;  // consumer samples
    static constexpr std::uint32_t kPlanMemoryNotes = 20480;  // producer waits, about 10 s of them
    // A plan this much lower than the one the read position was set for
    // takes the position back down (dropping what is in between)...
    static constexpr std::uint64_t kReturnSlack = 15 * SAMPLE_RATE / 1000;
    // ...where the audio is quiet (mean magnitude below this, about
    // -50 dBFS), so the cut is not heard, or after this long without a
    // quiet spot.
    static constexpr std::uint32_t kQuietMagnitude = 100;
    static constexpr std::uint64_t kReturnWaitSamples = 10 * SAMPLE_RATE;
    // Latency histogram: quarter-millisecond buckets up to half a second.
    static constexpr std::int64_t kBucketNs = 250000;
    static constexpr std::size_t kBuckets = 2000;

    SourceFeed() = default;
    SourceFeed(const SourceFeed&) = delete;
    SourceFeed& operator=(const SourceFeed&) = delete;

    // Producer: one processed frame; `mic_ns` the graph time of its first
    // microphone sample (kNever if unknown), `now_ns` the monotonic clock,
    // `held_ns` how long before mic_ns the microphone heard that sample (the
    // capture stream's converter, the processing's own delay): reported in
    // the latency, never aligned by, as the graph times are what reads go by.
    void push(const std::int16_t* frame, std::int64_t mic_ns, std::int64_t now_ns, std::int64_t held_ns = 0);

    // Producer, whenever it waits for samples to make the next frame from:
    // how many microphone samples it holds that are not yet in a frame (the
    // part of a frame, or a whole cycle waiting for its echo reference).
    // Measured whether or not anyone records, so the first consumer already
    // plans for it.
    void note_waiting(std::uint64_t samples);

    // Consumer: `n` samples into `out`, silence where no frame is ready.
    // `cycle_ns` is the graph time at which they leave (kNever if unknown),
    // `after_ns` how long the node's converter holds them after that
    // (reported in the latency only).
    void fill(std::int16_t* out, std::size_t n, std::int64_t cycle_ns, std::int64_t now_ns,
              std::int64_t after_ns = 0);

    // Consumer: nobody is recording now (the node lost its last link). The
    // producer stops writing at once, and the next fill starts afresh.
    void away();

    // Whether a consumer has read within kGoneNs of `now_ns`.
    [[nodiscard]] bool recorded(std::int64_t now_ns) const;

    // Counts since the last take: silence given for want of a frame (not the
    // first cushion after a consumer comes), samples trimmed from a backlog,
    // frames refused by a full ring.
    std::uint64_t take_underrun_samples() { return underrun.exchange(0, std::memory_order_relaxed); }
    std::uint64_t take_trimmed_samples() { return trimmed.exchange(0, std::memory_order_relaxed); }
    std::uint64_t take_overflow_frames() { return overflow.exchange(0, std::memory_order_relaxed); }
    // Silence given for time the microphone itself lost (cycles its stream
    // missed): not counted as underruns.
    [[nodiscard]] std::uint64_t microphone_gap_samples() const { return gaps.load(std::memory_order_relaxed); }

    // Samples handed to consumers so far, and the latency from a microphone
    // sample's capture to its leaving, as the q-quantile (0..1) over every
    // read so far in ns; kNever before any.
    [[nodiscard]] std::uint64_t served_samples() const { return served.load(std::memory_order_relaxed); }
    // The length of the latest read: the graph's quantum at our rate.
    [[nodiscard]] std::size_t last_read() const { return last_n.load(std::memory_order_relaxed); }
    [[nodiscard]] std::int64_t latency_quantile_ns(double q) const;
    // Reads per latency bucket, for a figure over a span (the log's
    // minute): `out` gets the reads since `mark`, and `mark` becomes the
    // counts as they stand.
    using LatencyCounts = std::array<std::uint64_t, kBuckets>;
    void latency_since(LatencyCounts& mark, LatencyCounts& out) const;
    // The q-quantile (0..1) of such counts in ns; kNever when they are empty.
    [[nodiscard]] static std::int64_t quantile_ns(const LatencyCounts& counts, double q);

private:
    struct Frame {
        std::int64_t mic_ns;
        std::int64_t held_ns;
        std::int16_t samples[FRAME_SAMPLES];
    };
    enum class State { Idle, Priming, Running };

    [[nodiscard]] std::uint64_t samples_ready() const;
    void drop(std::uint64_t samples);
    // Moves the next frame into `current`; false when none is ready.
    bool next_frame();
    // Age in samples of the oldest sample ready, by its stamp (by count
    // without one); 0 when none is.
    std::uint64_t oldest_age(std::int64_t cycle_ns, std::uint64_t ready);
    // Counts the silence since a shortfall (for reads of `n`), once a frame
    // has shown whose it is.
    void tell_silence(std::size_t n);
    // The age a read of `n` starts from (in samples), planning for `lag`.
    [[nodiscard]] std::uint64_t wanted_age(std::size_t n, std::uint64_t lag) const {
        return n + lag + kMargin + extra_cushion;
    }
    // Drops what is older than wanted_age(n), frame by frame by the stamps
    // when both ends have them (else by count), never below `n` samples
    // ready; returns how many.
    std::uint64_t align(std::uint64_t ready, std::size_t n, std::uint64_t lag, std::int64_t cycle_ns);
    // Copies up to n samples; returns how many. Records the latency of the first.
    std::size_t take(std::int16_t* out, std::size_t n, std::int64_t cycle_ns, std::int64_t after_ns);
    // The lag to plan for now: the largest of this block and the last.
    std::uint64_t plan_lag(std::int64_t cycle_ns, std::size_t n);
    // The jobs of a read, in order. A consumer back after kGoneNs, or a
    // read of another length (the quantum changed), starts afresh.
    void begin_read(std::size_t n, std::int64_t now_ns);
    // Not yet reading: false (the read is silence) until the oldest sample
    // ready is old enough for the plan, then aligned to it.
    bool start_reading(std::int16_t* out, std::size_t n, std::uint64_t ready, std::uint64_t oldest,
                       std::uint64_t lag, std::int64_t cycle_ns);
    // Reading: a backlog trimmed, or the delay taken back down to a plan
    // that fell, at a quiet spot.
    void keep_aligned(std::size_t n, std::uint64_t ready, std::uint64_t oldest, std::uint64_t lag,
                      std::int64_t cycle_ns);
    // A read that came out short: silence for the rest, and the cushion
    // built again before reading on.
    void fell_short(std::int16_t* out, std::size_t n, std::size_t got, std::uint64_t lag);
    // Whether the next samples to be read are quiet (a cut there is not heard).
    bool quiet_here();

    RingBuffer<Frame, 128> ring;  // 1.28 s: far more than the cushion at any quantum

    // The consumer's heartbeat, read by the producer: a hint only, so relaxed.
    std::atomic<std::int64_t> seen_ns{kNever};
    // Graph time just past the newest frame pushed. Written by the
    // producer, a hint for the consumer's measure of its lag: relaxed.
    std::atomic<std::int64_t> newest_end_ns{kNever};
    // The producer's largest wait (note_waiting) over this block of notes
    // and the last (kPlanMemoryNotes each); a hint, relaxed.
    std::atomic<std::uint64_t> waiting_max{FRAME_SAMPLES};
    std::uint64_t waiting_block = FRAME_SAMPLES;  // producer only
    std::uint64_t waiting_prev = FRAME_SAMPLES;   // producer only
    std::uint32_t notes_in_block = 0;             // producer only
    std::atomic<std::uint64_t> underrun{0};
    std::atomic<std::uint64_t> gaps{0};
    std::atomic<std::uint64_t> trimmed{0};
    std::atomic<std::uint64_t> overflow{0};
    std::atomic<std::uint64_t> served{0};
    std::atomic<std::size_t> last_n{0};
    // 64-bit: a read a cycle at quantum 64 (750 a second) wraps 32 bits in 66 days.
    std::array<std::atomic<std::uint64_t>, kBuckets> latency{};

    // Consumer only.
    State state = State::Idle;
    Frame current{};
    std::size_t used = FRAME_SAMPLES;  // samples of `current` already read
    std::int64_t last_fill_ns = kNever;
    std::size_t aligned_n = 0;  // read length when last aligned
    std::uint64_t extra_cushion = 0;  // grown by underruns since the consumer came
    std::uint64_t aligned_lag = 0;  // the producer's lag planned for when last aligned
    // The producer's largest lag in samples, from a frame's worth up, over
    // this block of reads and the last (kPlanMemorySamples each).
    std::uint64_t lag_block = FRAME_SAMPLES;
    std::uint64_t lag_prev = FRAME_SAMPLES;
    std::uint64_t block_read = 0;   // samples read in this block
    std::uint64_t return_wait = 0;  // samples read since the plan fell, waiting for a quiet spot
    std::int64_t expect_ns = kNever;   // stamp the next frame has if the microphone lost nothing
    bool mic_gap = false;  // the microphone's time jumped at a frame since the last alignment
    // Whose the silence since the last shortfall is: told once a frame
    // shows whether the microphone's time jumped; counted until then.
    enum class Silence { Unknown, Underrun, MicrophoneGap };
    Silence cause = Silence::Unknown;
    std::uint64_t pending_silence = 0;
    bool widen_on_underrun = false;
    // Reads differ by a sample or two at one quantum (the graph's rate
    // conversion); beyond that the quantum has changed.
    static constexpr std::size_t kReadSlack = 4;
};
