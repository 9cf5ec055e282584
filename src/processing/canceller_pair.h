#pragma once

#include <cstdint>
#include <memory>

#include "processing/capture_frame.h"

namespace webrtc {
class AudioProcessing;
}

// The library's canceller (the canceller of record), twice: on the
// microphone, and behind the linear stage, where its suppressor takes what
// is not linear. With the far end alone the frame comes from the quieter of
// the two: behind the linear stage in most rooms, on the microphone in a
// long reverberation or while the linear stage lags a change in the far end,
// and on the microphone until the linear stage is trusted (it cancels the
// first sentence after a start as well as any). Both run on every frame:
// left to rest, one came back after a new echo path with the old one's
// state.
//
// Also lines the linear output up with the library's, which lags its input
// by kDelaySamples once it has had a reference. One caller; allocates only
// in initialize.
//
// While the far end rests (FarEndRest) neither instance runs: with a silent
// or no reference they pass their input (the library's own cost over
// silence is most of an idle chain's).
class CancellerPair {
public:
    // The lag of the library's canceller (measured; the tests hold the
    // library to it): it works in 64-sample blocks behind a buffer of its own.
    static constexpr int kDelaySamples = 112;

    CancellerPair();
    ~CancellerPair();
    CancellerPair(const CancellerPair&) = delete;
    CancellerPair& operator=(const CancellerPair&) = delete;

    // Creates (or replaces) both instances; false with the library's error
    // (-1: an instance could not be created).
    [[nodiscard]] bool initialize(int& error);
    [[nodiscard]] bool ready() const { return direct != nullptr && residual != nullptr; }

    // Reads mic, reference, far_resting, linear, linear_trusted; writes
    // behind, far_alone, linear_lined, canceller_delay_samples.
    void process(CaptureFrame& f);
    // The library's instances learn a new echo path themselves.
    void reset() {}

    [[nodiscard]] webrtc::AudioProcessing* direct_instance() const { return direct.get(); }
    [[nodiscard]] webrtc::AudioProcessing* residual_instance() const { return residual.get(); }

private:
    void resume();

    std::unique_ptr<webrtc::AudioProcessing> direct;    // on the microphone
    std::unique_ptr<webrtc::AudioProcessing> residual;  // on the linear stage's output
    bool referenced = false;  // the instances have had a reference frame
    // The frame with the far end alone came from behind, the frame before
    // (never on the first: the linear stage is not trusted yet).
    bool took_behind = false;
    bool was_resting = false;     // the frame before rested
    bool last_referenced = false;  // the frame before had a reference
    std::int16_t on_mic[kFrameSamples] = {};
    const std::int16_t silence[kFrameSamples] = {};
    // The microphone and the linear output, each from kDelaySamples before
    // this frame.
    std::int16_t mic_history[kFrameSamples + kDelaySamples] = {};
    std::int16_t linear_history[kFrameSamples + kDelaySamples] = {};
};
