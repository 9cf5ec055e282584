#pragma once

#include <atomic>
#include <cstdint>

// Wakes the processing thread when a ring it reads gets samples, so a frame
// is processed as soon as it is whole instead of at the thread's next poll
// (half a millisecond later at worst, most of the frame's latency at p99).
// A futex: the producer's side is one atomic increment, and a wake-up call
// only while the consumer sleeps; it never blocks, so an audio callback may
// call it. The consumer still sleeps with a timeout, so a producer that
// never notifies costs only latency.
//
// Any number of producers, one consumer.
class RingWakeup {
public:
    // Producer: something new to read.
    void notify();
    // Consumer: the count to pass to wait, read before looking at the rings.
    [[nodiscard]] std::uint32_t sequence() const { return seq.load(); }
    // Sleeps until a notify after `seen` was read, or `timeout_ns` passes (or
    // a signal comes); returns at once if one already came.
    void wait(std::uint32_t seen, std::int64_t timeout_ns);

private:
    std::atomic<std::uint32_t> seq{0};
    std::atomic<std::uint32_t> sleepers{0};
};
