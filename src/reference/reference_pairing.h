#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/timed_ring.h"

// Pairs each microphone sample with the reference captured at the same time.
// The canceller is told a fixed delay between a reference frame and its
// echo, and it counts render calls to line each one up with a capture call,
// so the rule, for the reference counts a frame needs:
//  - all there: render them;
//  - the reference stream ran before and has moved past them, but lost some
//    of its time (a lost cycle, a refused buffer): render them with silence
//    where it was lost. A skipped render call would shift every later
//    reference by a frame against the echo; silence only says nothing was
//    played then, and nothing is shifted to fill in;
//  - the reference has not begun yet, or has stopped (nothing plays, the
//    monitor failed): no render call.
// Reference older than needed is dropped (its microphone samples have
// passed, or were lost in a gap of the microphone stream).
//
// Counts are the reference stream's own (SampleTime); the server's clock is
// read only to tell a stopped stream from one still on its way.
class ReferencePairing {
public:
    explicit ReferencePairing(TimedRing& reference) : ref(reference) {}

    // The reference up to count `needed` is still on its way: the callbacks
    // of one cycle run in either order, and a lost cycle shows only once the
    // next one comes. A reference stream whose newest buffer is more than two
    // of its buffers behind the microphone's, on the server's clock, has
    // stopped and is not waited for.
    [[nodiscard]] bool pending(const TimedRing& mic, SampleTime needed) const;

    // The reference of counts [t, t + n) into `out`, silence where there is
    // none; false when by the rule above it gets no render call.
    bool take(SampleTime t, std::size_t n, std::int16_t* out);

    // True once after the reference lost some of its time: a stream that
    // moved to another output resumes that way, with another echo path.
    bool take_gap();

private:
    TimedRing& ref;
    bool began = false;  // reference has come for a time at or before one asked for
    bool gap = false;
};
