#include "audio/source_feed.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr std::int64_t kNanosPerSample = 1000000000 / SAMPLE_RATE;
}  // namespace

void SourceFeed::push(const std::int16_t* frame, std::int64_t mic_ns, std::int64_t now_ns) {
    // Nobody recording: nothing to keep, and nothing to report.
    if (!recorded(now_ns)) return;
    Frame f;
    f.mic_ns = mic_ns;
    std::memcpy(f.samples, frame, sizeof(f.samples));
    if (!ring.write(&f, 1)) overflow.fetch_add(1, std::memory_order_relaxed);
}

bool SourceFeed::recorded(std::int64_t now_ns) const {
    const std::int64_t seen = seen_ns.load(std::memory_order_relaxed);
    return seen != kNever && now_ns - seen <= kIdleNs;
}

std::uint64_t SourceFeed::samples_ready() const { return ring.available() * FRAME_SAMPLES + (FRAME_SAMPLES - used); }

void SourceFeed::drop(std::uint64_t samples) {
    const std::uint64_t from_current = std::min<std::uint64_t>(samples, FRAME_SAMPLES - used);
    used += from_current;
    samples -= from_current;
    // Whole frames, then part of the next one.
    (void)ring.discard(samples / FRAME_SAMPLES);
    if (samples % FRAME_SAMPLES != 0 && ring.read(&current, 1) == 1) used = samples % FRAME_SAMPLES;
}

std::uint64_t SourceFeed::align(std::uint64_t ready, std::size_t n, std::int64_t cycle_ns) {
    const std::uint64_t want = n + kCushion + extra_cushion;
    std::uint64_t excess = ready > want ? ready - want : 0;
    if (used == FRAME_SAMPLES && ring.read(&current, 1) == 1) used = 0;
    if (cycle_ns != kNever && current.mic_ns != kNever && used < FRAME_SAMPLES) {
        const std::int64_t oldest_ns = current.mic_ns + static_cast<std::int64_t>(used) * kNanosPerSample;
        const std::int64_t age = (cycle_ns - oldest_ns) / kNanosPerSample;
        excess = age > static_cast<std::int64_t>(want) ? static_cast<std::uint64_t>(age) - want : 0;
        excess = std::min<std::uint64_t>(excess, ready - n);
    }
    drop(excess);
    return excess;
}

std::size_t SourceFeed::take(std::int16_t* out, std::size_t n, std::int64_t cycle_ns) {
    std::size_t got = 0;
    while (got < n) {
        if (used == FRAME_SAMPLES) {
            if (ring.read(&current, 1) != 1) break;
            used = 0;
        }
        if (got == 0 && cycle_ns != kNever && current.mic_ns != kNever) {
            const std::int64_t ns = cycle_ns - (current.mic_ns + static_cast<std::int64_t>(used) * kNanosPerSample);
            const auto bucket = static_cast<std::size_t>(std::clamp<std::int64_t>(ns / kBucketNs, 0, kBuckets - 1));
            latency[bucket].fetch_add(1, std::memory_order_relaxed);
        }
        const std::size_t k = std::min(n - got, FRAME_SAMPLES - used);
        std::memcpy(out + got, current.samples + used, k * sizeof(std::int16_t));
        used += k;
        got += k;
    }
    return got;
}

void SourceFeed::fill(std::int16_t* out, std::size_t n, std::int64_t cycle_ns, std::int64_t now_ns) {
    seen_ns.store(now_ns, std::memory_order_relaxed);
    last_n.store(n, std::memory_order_relaxed);
    const bool returning = last_fill_ns == kNever || now_ns - last_fill_ns > kIdleNs;
    last_fill_ns = now_ns;
    if (returning) {
        // Whatever waits was written for an earlier consumer (or before the
        // producer saw it go): stale. The first cushion is not an underrun.
        drop(samples_ready());
        state = State::Idle;
        extra_cushion = 0;
    } else if (state == State::Running && (n > aligned_n + kReadSlack || n + kReadSlack < aligned_n)) {
        // The quantum changed (a consumer with other latency needs came or
        // went): start again at the delay of the new one. Neither an
        // underrun nor a backlog.
        state = State::Idle;
    }

    const std::uint64_t ready = samples_ready();
    if (state != State::Running) {
        if (ready < n + kCushion + extra_cushion) {
            std::fill(out, out + n, std::int16_t{0});
            if (state == State::Priming) underrun.fetch_add(n, std::memory_order_relaxed);
            return;
        }
        (void)align(ready, n, cycle_ns);
        state = State::Running;
        aligned_n = n;
    } else if (ready > 2 * n + kCushion + extra_cushion + kTrimMargin) {
        trimmed.fetch_add(align(ready, n, cycle_ns), std::memory_order_relaxed);
    }

    const std::size_t got = take(out, n, cycle_ns);
    served.fetch_add(got, std::memory_order_relaxed);
    if (got < n) {
        // Silence for the time no frame was ready; the cushion is built
        // again before reading on, so one late frame is one gap, not many.
        // Each underrun widens it by a frame, up to a read more: a consumer
        // on a faster clock then runs dry minutes apart instead of every
        // few seconds, and a loaded machine gets the slack it needs.
        std::fill(out + got, out + n, std::int16_t{0});
        underrun.fetch_add(n - got, std::memory_order_relaxed);
        state = State::Priming;
        extra_cushion = std::min<std::uint64_t>(extra_cushion + FRAME_SAMPLES, n + FRAME_SAMPLES);
    }
}

std::int64_t SourceFeed::latency_quantile_ns(double q) const {
    std::uint64_t total = 0;
    std::array<std::uint32_t, kBuckets> counts{};
    for (std::size_t i = 0; i < kBuckets; ++i) {
        counts[i] = latency[i].load(std::memory_order_relaxed);
        total += counts[i];
    }
    if (total == 0) return kNever;
    const auto rank = static_cast<std::uint64_t>(q * static_cast<double>(total - 1));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < kBuckets; ++i) {
        seen += counts[i];
        // The bucket's middle.
        if (seen > rank) return static_cast<std::int64_t>(i) * kBucketNs + kBucketNs / 2;
    }
    return static_cast<std::int64_t>(kBuckets) * kBucketNs;
}
