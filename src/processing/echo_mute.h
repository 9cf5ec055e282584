#pragma once

#include "processing/capture_frame.h"

class EchoAligner;

// Silences the frame while an echo may be arriving that the cancellers have
// not been shown yet: the aligner judges what they left in, and says when to
// mute. Fades over one frame each way, so it never clicks.
//
// Reads mic, cancelled and canceller_delay_samples; writes echo_removed and
// its delay. One caller; nothing allocates.
class EchoMute {
public:
    explicit EchoMute(EchoAligner& aligner) : aligner(aligner) {}
    void process(CaptureFrame& f);
    // The aligner measures a new path itself; the fade carries on.
    void reset() {}

private:
    EchoAligner& aligner;
    float gain = 1.0f;  // at the end of the last frame
};
