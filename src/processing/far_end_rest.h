#pragma once

#include "processing/capture_frame.h"
#include "processing/linear_echo_canceller.h"

// Whether the echo stages may rest: nothing has played for so long that
// their filters model no echo and would learn nothing, so running them only
// costs (most of an assistant's day, the monitor running or stopped).
//
// Without a reference the filters' history empties in the linear stage's
// span, and a reference that comes back after stopping comes with a new echo
// path, which resets them anyway. Over a reference of digital silence (a
// monitor that runs while nothing plays) their state still moves on for a
// while, towards where silence leaves it, and the rest waits until it has:
// resumed earlier, after an echo that moved in the pause, the echo's first
// frames came out otherwise than after running on, and the start gate did
// not look for the move before an utterance opened. A reference with any
// sample other than 0 is not silence.
//
// One caller; no allocation.
class FarEndRest {
public:
    // The linear stage's span.
    static constexpr int kAbsentFrames = LinearEchoCanceller::kFilterMs / FRAME_MS;
    // The library's canceller's suppression over silence still moves after
    // 10 s; speexdsp's statistics settle in a few.
    static constexpr int kSilentFrames = 1500;

    // Reads reference; writes far_resting.
    void process(CaptureFrame& f);
    // A new echo path: rest again only after the spans above.
    void reset() { absent = silent = 0; }

private:
    int absent = 0;  // frames without a reference in a row, to kAbsentFrames + 1
    int silent = 0;  // frames without a reference or of digital silence, to kSilentFrames + 1
};
