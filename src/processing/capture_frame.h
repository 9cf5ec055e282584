#pragma once

#include <cstdint>
#include <optional>

#include "processing/frame_dsp.h"
#include "processing/vad_detector.h"

// One microphone frame on its way through the capture chain: what it came
// with, then what each stage made of it, in the order the stages run. Each
// signal keeps one name from here to the socket and the sources: `mic`, the
// `reference` (lined up with the echo), `echo_removed`, `cleaned`. The chain
// owns one record and reuses it frame after frame; a field holds this frame's
// value once the stage that writes it has run.
struct CaptureFrame {
    // The microphone, and the reference paired with it by time (nullptr: no
    // render call this frame).
    const std::int16_t* mic = nullptr;
    const std::int16_t* paired_reference = nullptr;

    // EchoAligner: the reference delayed to where the echo is (nullptr:
    // none), whether it sounds, and whether it just moved to a new
    // measurement of the echo's delay (in samples; empty before the first).
    const std::int16_t* reference = nullptr;
    bool far_sounding = false;
    bool echo_moved = false;
    std::optional<int> echo_delay_samples;

    // FarEndRest: nothing has played for long enough that the echo stages
    // rest (their input passes through, lagging as their output would).
    bool far_resting = false;

    // LinearEchoCanceller: the microphone less the echo it models, and
    // whether it has been seen to take a room's echo out.
    std::int16_t linear[kFrameSamples] = {};
    bool linear_trusted = false;

    // CancellerPair: the library's canceller behind the linear stage, the
    // frame to take while the far end plays alone, the linear output lagging
    // as the library's does, and that lag.
    std::int16_t behind[kFrameSamples] = {};
    std::int16_t far_alone[kFrameSamples] = {};
    const std::int16_t* linear_lined = nullptr;
    int canceller_delay_samples = 0;

    // FarEndNovelty: the far end sounds where the cancellers have not
    // learned the room.
    bool far_novel = false;

    // DoubleTalkDetector: a user talks over the far end, how loud the linear
    // stage's residual echo may be, and the frame taken (the linear output
    // while they do, else `far_alone`).
    bool talking = false;
    double expected_residual = 0.0;  // the linear stage's residual echo to expect now, a frame energy
    std::int16_t cancelled[kFrameSamples] = {};

    // EchoMute: that, silenced while an echo may arrive whose place is
    // unknown. What olvarn-aec-mic carries.
    std::int16_t echo_removed[kFrameSamples] = {};
    int echo_removed_delay_samples = 0;

    // CleanUp: whether the far end may be in the signal (anything played
    // within the longest path and a room's tail), and the frame high-passed, noise
    // suppressed and gain controlled: what the level, the detector, the
    // client and the clean microphone get.
    bool far_in_signal = false;
    std::int16_t cleaned[kFrameSamples] = {};
    int cleaned_delay_samples = 0;

    // SpeechStartGate: whether a speech start may come, and whether the
    // cancellers have been seen to take the echo out. The latter is carried
    // to the next frame: the stages before the gate read the last frame's.
    VadDetector::StartGate start_gate = VadDetector::StartGate::kOpen;
    bool echo_learned = false;
};
