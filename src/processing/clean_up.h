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
// until the library's own has risen to it; over the far end only a user heard
// over it does, as far as the residual echo allows.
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
// Reads echo_removed and its delay, reference, talking, expected_residual,
// echo_learned; writes far_in_signal, cleaned and its delay. One caller;
// allocates only in initialize.
class CleanUp {
public:
    // The gain is bounded from the far end playing until this long after it
    // went quiet (the longest path and a room's tail)...
    static constexpr int kGainHoldFrames = EchoAligner::kEchoSpanFrames;
    // ...to this (+6 dB): about what the gain control gives a user alone.
    static constexpr double kHeldGain = 2.0;
    // While a user talks over the far end it may rise further, as far as
    // keeps the linear stage's expected residual echo this far under the
    // detector's threshold: a quiet user over music is lifted to the
    // detector, and an echo taken for a user stays under it.
    static constexpr double kResidualUnderThresholdDb = 6.0;
    // A user is heard over the far end once kUserFrames of the first
    // kUserWithinFrames of their talk stood this far over that residual (an
    // echo taken for a user, a louder passage's tail, rarely does, and late).
    static constexpr double kUserOverResidualDb = 10.0;
    static constexpr int kUserFrames = 3;
    static constexpr int kUserWithinFrames = 30;
    // The noise suppressor's analysis window overlaps the frame before
    // (measured; the tests hold the library to it).
    static constexpr int kDelaySamples = 96;
    // A reference over this (-80 dBFS) is the far end playing.
    static constexpr double kFarEndPlayingEnergy = frame_energy_at(1e-8);

    CleanUp();
    ~CleanUp();
    CleanUp(const CleanUp&) = delete;
    CleanUp& operator=(const CleanUp&) = delete;

    [[nodiscard]] bool initialize(int& error);
    [[nodiscard]] bool ready() const { return suppressor != nullptr && gain_control != nullptr; }
    void process(CaptureFrame& f);
    // The detector's threshold (frame rms, of full scale) that the residual
    // echo must stay under; until told, the lowest the detector has.
    void set_detector_threshold(float rms);
    // Nothing here is the echo path's.
    void reset() {}

    [[nodiscard]] webrtc::AudioProcessing* suppressor_instance() const { return suppressor.get(); }
    [[nodiscard]] webrtc::AudioProcessing* gain_instance() const { return gain_control.get(); }

private:
    std::unique_ptr<webrtc::AudioProcessing> suppressor;
    std::unique_ptr<webrtc::AudioProcessing> gain_control;
    int since_far = kGainHoldFrames;  // frames since the reference last sounded
    double threshold_dbfs = -36.5;  // the lowest the detector has (0.015, aggressiveness 0)
    int talk_frames = 0;           // of this talk over the far end
    int frames_over_residual = 0;  // of its first kUserWithinFrames
    int level_now = 2;  // the suppressor's level, as the library numbers it (built high)
    StartingGain starting_gain;  // ahead of the gain control, until it has risen to a quiet voice
    std::int16_t denoised[kFrameSamples] = {};
    std::int16_t staged[kFrameSamples] = {};
};
