#include "audio/timed_ring.h"

#include <algorithm>
#include <cmath>

bool TimedRing::push(const short* samples, std::uint32_t count, SampleTime time, std::int64_t cycle_ns) {
    if (count == 0) return true;
    // Half a sample over the tolerance: the prediction moves by a 64th of
    // each buffer's jitter.
    // The cycle's start in 1/kStampScale samples, from its nanoseconds where
    // the stream has them (split so a year of them never overflows the
    // product): a gap's length is then measured to a fraction of a sample,
    // not to the whole-sample rounding of `time`.
    constexpr std::int64_t kNs = kNanosPerSample;
    const SampleTime precise_stamp =
        cycle_ns == kNever ? time * kStampScale : cycle_ns / kNs * kStampScale + cycle_ns % kNs * kStampScale / kNs;
    const SampleTime jitter = precise_stamp - next_stamp;
    constexpr SampleTime kLimit = kTolerance * kStampScale + kStampScale / 2;
    const bool continues = continuing && jitter <= kLimit && jitter >= -kLimit;
    // The prediction follows a steady drift (a hundredth of a sample per
    // cycle at 100 ppm) but hardly one buffer's jitter; after a gap it
    // restarts at this stamp.
    next_stamp = continues ? next_stamp + jitter / 64 : precise_stamp;
    next_stamp += static_cast<SampleTime>(count) * kStampScale;
    if (ring.free_space() < count) {
        refuse(count, refused);
        return false;
    }
    SampleTime start = expected;
    double step = 0.0;
    if (!continues) {
        start = time;
        if (clocked) {
            // The time lost since the last sample stored, against the smoothed
            // stamps (refused buffers included), in the stream's own samples at
            // the drift its count has shown. The fraction left over goes to the
            // next gap, so gaps never add up to a slip against the stamps.
            const double lost = static_cast<double>(precise_stamp - stored_stamp) / kStampScale;
            const SampleTime lived = last_time - first_time;
            const double rate = lived >= kRateSpan ? static_cast<double>(run_offset) / static_cast<double>(lived) : 0.0;
            const double own = lost * (1.0 + rate) + carry;
            const SampleTime whole = std::llround(own);
            // The count jumps by `whole` for a time of own - carry.
            step = carry - (own - static_cast<double>(whole));
            carry = own - static_cast<double>(whole);
            start = expected + whole;
        }
        const std::uint64_t h = anchor_head.load(std::memory_order_relaxed);
        if (h - anchor_tail.load(std::memory_order_acquire) == kAnchors) {
            refuse(count, refused_anchors);
            return false;
        }
        anchors[h % kAnchors] = Anchor{written, start, step};
        step_sum += step;
        anchor_head.store(h + 1, std::memory_order_release);
    }
    // Cannot fail: the space was there and only this thread fills it.
    (void)ring.write(samples, count);
    written += count;
    expected = start + count;
    continuing = true;
    run_offset = start - time;
    stored_stamp = next_stamp;
    if (!clocked) first_time = time;
    last_time = time;
    clocked = true;
    stamp.store(time, std::memory_order_relaxed);
    prev_stamp_ns.store(stamp_ns.load(std::memory_order_relaxed), std::memory_order_relaxed);
    stamp_ns.store(cycle_ns == kNever ? time * kNanosPerSample : cycle_ns, std::memory_order_relaxed);
    offset.store(run_offset, std::memory_order_relaxed);
    precise_offset.store(start * kStampScale - precise_stamp, std::memory_order_relaxed);
    steps.store(step_sum, std::memory_order_relaxed);
    stamped.fetch_add(1, std::memory_order_release);
    newest_count.store(count, std::memory_order_relaxed);
    end.store(expected, std::memory_order_release);
    if (waker != nullptr) waker->notify();
    return true;
}

bool TimedRing::push(const short* samples, std::uint32_t count) {
    if (count == 0) return true;
    if (ring.free_space() < count) {
        refuse(count, refused);
        return false;
    }
    if (!continuing) {
        // A clockless stream's time only ever follows on: its first sample
        // starts the one run, and a refused buffer leaves no gap.
        const std::uint64_t h = anchor_head.load(std::memory_order_relaxed);
        if (h == 0) {
            anchors[0] = Anchor{written, expected};
            anchor_head.store(1, std::memory_order_release);
        }
    }
    (void)ring.write(samples, count);
    written += count;
    expected += count;
    continuing = true;
    newest_count.store(count, std::memory_order_relaxed);
    end.store(expected, std::memory_order_release);
    if (waker != nullptr) waker->notify();
    return true;
}

void TimedRing::refuse(std::uint32_t count, std::atomic<std::uint64_t>& counter) {
    counter.fetch_add(count, std::memory_order_relaxed);
    continuing = false;
}

void TimedRing::advance_anchor() {
    std::uint64_t t = anchor_tail.load(std::memory_order_relaxed);
    const std::uint64_t h = anchor_head.load(std::memory_order_acquire);
    bool moved = false;
    while (t != h && anchors[t % kAnchors].index <= consumed) {
        current = anchors[t % kAnchors];
        ++t;
        moved = true;
    }
    if (moved) anchor_tail.store(t, std::memory_order_release);
}

std::size_t TimedRing::unread_roundings(Rounding* out, std::size_t max) const {
    std::size_t n = 0;
    const std::uint64_t h = anchor_head.load(std::memory_order_acquire);
    for (std::uint64_t i = anchor_tail.load(std::memory_order_relaxed); i != h && n < max; ++i) {
        out[n++] = Rounding{anchors[i % kAnchors].time, anchors[i % kAnchors].step};
    }
    return n;
}

SampleTime TimedRing::next_time() {
    advance_anchor();
    return current.time + static_cast<SampleTime>(consumed - current.index);
}

std::uint64_t TimedRing::run_length() {
    const std::uint64_t avail = ring.available();
    advance_anchor();
    const std::uint64_t t = anchor_tail.load(std::memory_order_relaxed);
    if (t == anchor_head.load(std::memory_order_acquire)) return avail;
    return std::min(avail, anchors[t % kAnchors].index - consumed);
}

SampleTime TimedRing::time_after(std::uint64_t n) {
    advance_anchor();
    const std::uint64_t last = consumed + n - 1;
    Anchor a = current;
    const std::uint64_t h = anchor_head.load(std::memory_order_acquire);
    for (std::uint64_t t = anchor_tail.load(std::memory_order_relaxed); t != h && anchors[t % kAnchors].index <= last;
         ++t) {
        a = anchors[t % kAnchors];
    }
    return a.time + static_cast<SampleTime>(last - a.index) + 1;
}

std::uint64_t TimedRing::read(short* dst, std::uint64_t max) {
    const std::uint64_t n = ring.read(dst, max);
    consumed += n;
    return n;
}

void TimedRing::skip(std::uint64_t count) {
    short scratch[256];
    while (count > 0) {
        const std::uint64_t n = ring.read(scratch, std::min<std::uint64_t>(count, std::size(scratch)));
        if (n == 0) break;
        consumed += n;
        count -= n;
    }
}
