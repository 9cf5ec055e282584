#pragma once

#include "processing/capture_frame.h"
#include "processing/echo_delay_estimator.h"
#include "processing/echo_guard.h"

class EchoAligner;

// Whether a speech start may come this frame:
//  - held while the cancellers have not yet been seen to take the echo out
//    (EchoGuard), and while the frame is muted;
//  - held while the far end is new to the cancellers and for its echo's
//    tail: a far end that sounds where they have not learned the room passes
//    them for its first frames;
//  - deferred while the aligner looks whether an echo the cancellers
//    suddenly left in has moved (a device whose delay changed by itself):
//    a moved echo is muted and measured again, a user talking over the far
//    end is heard from where their start came due.
//
// Reads mic, reference, cancelled, far_novel, far_in_signal; writes
// start_gate and echo_learned. One caller; nothing allocates.
class SpeechStartGate {
public:
    // Starts wait this long after the far end was last new: a 200 ms room's
    // tail, well under the detector's pre-roll, so a user who began a little
    // before the far end turned new is still heard from their first word.
    static constexpr int kNovelTailFrames = 20;
    // Once the cancellers have taken the echo out, a loud frame they leave
    // within kEscapeDb of the microphone while an echo may be arriving is a
    // user talking over the far end, or an echo that moved. Starts are
    // deferred while the aligner looks, kEscapeCheckFrames at most (well
    // under the pre-roll).
    static constexpr double kEscapeDb = 20.0;
    static constexpr int kEscapeCheckFrames = EchoDelayEstimator::kCheckFrames + 6;
    // Once per escape: a user talking on over the far end leaves every frame
    // within kEscapeDb. Another check needs this long without such a frame.
    static constexpr int kEscapeQuietFrames = 30;

    explicit SpeechStartGate(EchoAligner& aligner) : aligner(aligner) {}
    void process(CaptureFrame& f);
    // A new echo path: what the guard learned was the old one's.
    void reset();

    [[nodiscard]] const EchoGuard& echo_guard() const { return guard; }

private:
    EchoAligner& aligner;
    EchoGuard guard;
    bool learned = false;  // the guard has seen the cancellers take the echo out
    int novel_tail = 0;    // frames of start hold left since the far end was last new
    int escape_wait = 0;   // frames left to wait for the aligner's answer
    int since_escaped = kEscapeQuietFrames;  // frames since the cancellers last left the echo in
};
