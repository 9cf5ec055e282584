#include "audio/timed_ring.h"

#include <algorithm>

bool TimedRing::push(const short* samples, std::uint32_t count, SampleTime time) {
    if (count == 0) return true;
    const SampleTime drift = time - expected;
    const bool continues = continuing && drift <= kTolerance && drift >= -kTolerance;
    if (ring.free_space() < count) {
        refuse(count);
        return false;
    }
    const SampleTime start = continues ? expected : time;
    if (!continues) {
        const std::uint64_t h = anchor_head.load(std::memory_order_relaxed);
        if (h - anchor_tail.load(std::memory_order_acquire) == kAnchors) {
            refuse(count);
            return false;
        }
        anchors[h % kAnchors] = Anchor{written, start};
        anchor_head.store(h + 1, std::memory_order_release);
    }
    // Cannot fail: the space was there and only this thread fills it.
    (void)ring.write(samples, count);
    written += count;
    expected = start + count;
    continuing = true;
    newest_count.store(count, std::memory_order_relaxed);
    end.store(expected, std::memory_order_release);
    return true;
}

bool TimedRing::push(const short* samples, std::uint32_t count) {
    return push(samples, count, expected);
}

void TimedRing::refuse(std::uint32_t count) {
    refused.fetch_add(count, std::memory_order_relaxed);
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
