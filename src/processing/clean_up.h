#pragma once

#include <cstdint>
#include <memory>

#include "processing/capture_frame.h"
#include "processing/echo_aligner.h"
#include "processing/starting_gain.h"

namespace webrtc {
class AudioProcessing;
}

// The library's clean-up, on the echo-free signal only: the high-pass filter
// and the noise suppressor in one instance, then the adaptive digital gain in
// another, so that its gain can be bounded while the far end may be in the
// signal (alone, the gain control raised the residual echo through a long
// far end). A quiet voice gets a starting gain ahead of the gain control
// until the library's own has risen to it.
//
// The suppressor's level follows who may be in the signal:
//  - low while a user talks over the far end: higher, it takes the echo's
//    residual under them for noise and the user with it;
//  - moderate while the far end may be in the signal, once the cancellers
//    have first taken the echo out: high takes a user's first frames and the
//    quiet ends of their words. Not before: no user can be told then, and
//    the unlearned echo's residual would reach the clean microphone loud
//    enough for a listener's own detector to open on it;
//  - high otherwise.
//
// Reads echo_removed and its delay, reference, talking, echo_learned; writes
// far_in_signal, cleaned and its delay. One caller; allocates only in
// initialize.
class CleanUp {
public:
    // The gain is bounded from the far end sounding until this long after
    // it went quiet (the longest path and a room's tail)...
    static constexpr int kGainHoldFrames = EchoAligner::kEchoSpanFrames;
    // ...to this (+6 dB): about what the gain control gives a user alone.
    static constexpr double kHeldGain = 2.0;
    // The noise suppressor's analysis window overlaps the frame before
    // (measured; the tests hold the library to it).
    static constexpr int kDelaySamples = 96;

    CleanUp();
    ~CleanUp();
    CleanUp(const CleanUp&) = delete;
    CleanUp& operator=(const CleanUp&) = delete;

    [[nodiscard]] bool initialize(int& error);
    [[nodiscard]] bool ready() const { return suppressor != nullptr && gain_control != nullptr; }
    void process(CaptureFrame& f);
    // Nothing here is the echo path's.
    void reset() {}

    [[nodiscard]] webrtc::AudioProcessing* suppressor_instance() const { return suppressor.get(); }
    [[nodiscard]] webrtc::AudioProcessing* gain_instance() const { return gain_control.get(); }

private:
    std::unique_ptr<webrtc::AudioProcessing> suppressor;
    std::unique_ptr<webrtc::AudioProcessing> gain_control;
    int since_far = kGainHoldFrames;  // frames since the reference last sounded
    int level_now = 2;  // the suppressor's level, as the library numbers it (built high)
    StartingGain starting_gain;  // ahead of the gain control, until it has risen to a quiet voice
    std::int16_t denoised[kFrameSamples] = {};
    std::int16_t staged[kFrameSamples] = {};
};
