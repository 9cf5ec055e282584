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
    static constexpr std::int64_t kIdleNs = 500000000;
    // How much older than a read's length its first sample is: frames arrive
    // 160 samples at a time, so up to 159 microphone samples wait for the
    // next frame; the margin covers reads that differ by a sample or two
    // (the graph's rate conversion).
    static constexpr std::uint64_t kCushion = FRAME_SAMPLES + 32;
    // Beyond a second read and this, a backlog is more than a late callback
    // can explain (a consumer on another clock, a quantum that shrank):
    // trimmed back to the cushion.
    static constexpr std::uint64_t kTrimMargin = 2 * FRAME_SAMPLES;
    static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();
    // Latency histogram: quarter-millisecond buckets up to half a second.
    static constexpr std::int64_t kBucketNs = 250000;
    static constexpr std::size_t kBuckets = 2000;

    SourceFeed() = default;
    SourceFeed(const SourceFeed&) = delete;
    SourceFeed& operator=(const SourceFeed&) = delete;

    // Producer: one processed frame; `mic_ns` the graph time of its first
    // microphone sample (kNever if unknown), `now_ns` the monotonic clock.
    void push(const std::int16_t* frame, std::int64_t mic_ns, std::int64_t now_ns);

    // Consumer: `n` samples into `out`, silence where no frame is ready.
    // `cycle_ns` is the graph time at which they leave (kNever if unknown).
    void fill(std::int16_t* out, std::size_t n, std::int64_t cycle_ns, std::int64_t now_ns);

    // Whether a consumer has read within kIdleNs of `now_ns`.
    [[nodiscard]] bool recorded(std::int64_t now_ns) const;

    // Counts since the last take: silence given for want of a frame (not the
    // first cushion after a consumer comes), samples trimmed from a backlog,
    // frames refused by a full ring.
    std::uint64_t take_underrun_samples() { return underrun.exchange(0, std::memory_order_relaxed); }
    std::uint64_t take_trimmed_samples() { return trimmed.exchange(0, std::memory_order_relaxed); }
    std::uint64_t take_overflow_frames() { return overflow.exchange(0, std::memory_order_relaxed); }

    // Samples handed to consumers so far, and the latency from a microphone
    // sample's capture to its leaving, as the q-quantile (0..1) over every
    // read so far in ns; kNever before any.
    [[nodiscard]] std::uint64_t served_samples() const { return served.load(std::memory_order_relaxed); }
    // The length of the latest read: the graph's quantum at our rate.
    [[nodiscard]] std::size_t last_read() const { return last_n.load(std::memory_order_relaxed); }
    [[nodiscard]] std::int64_t latency_quantile_ns(double q) const;

private:
    struct Frame {
        std::int64_t mic_ns;
        std::int16_t samples[FRAME_SAMPLES];
    };
    enum class State { Idle, Priming, Running };

    [[nodiscard]] std::uint64_t samples_ready() const;
    void drop(std::uint64_t samples);
    // Drops what is older than a read of `n` and the cushion, by the stamps
    // when both ends have them (else by count), never below `n` samples
    // ready; returns how many.
    std::uint64_t align(std::uint64_t ready, std::size_t n, std::int64_t cycle_ns);
    // Copies up to n samples; returns how many. Records the latency of the first.
    std::size_t take(std::int16_t* out, std::size_t n, std::int64_t cycle_ns);

    RingBuffer<Frame, 128> ring;  // 1.28 s: far more than the cushion at any quantum

    // The consumer's heartbeat, read by the producer: a hint only, so relaxed.
    std::atomic<std::int64_t> seen_ns{kNever};
    std::atomic<std::uint64_t> underrun{0};
    std::atomic<std::uint64_t> trimmed{0};
    std::atomic<std::uint64_t> overflow{0};
    std::atomic<std::uint64_t> served{0};
    std::atomic<std::size_t> last_n{0};
    std::array<std::atomic<std::uint32_t>, kBuckets> latency{};

    // Consumer only.
    State state = State::Idle;
    Frame current{};
    std::size_t used = FRAME_SAMPLES;  // samples of `current` already read
    std::int64_t last_fill_ns = kNever;
    std::size_t aligned_n = 0;  // read length when last aligned
    std::uint64_t extra_cushion = 0;  // grown by underruns since the consumer came
    // Reads differ by a sample or two at one quantum (the graph's rate
    // conversion); beyond that the quantum has changed.
    static constexpr std::size_t kReadSlack = 4;
};
