#pragma once

#include "processing/capture_frame.h"

// Tells, frame by frame, whether a user is talking over the far end. The
// library's suppressor has none: with a user 10 dB under the echo it takes
// them for echo and removes them with it. The chain takes its frame from the
// linear stage instead while this says a user talks.
//
// The linear stage's output holds what it could not model: its residual echo,
// and a user. Alone with the echo it falls 20-40 dB under the microphone once
// converged; a user 10-15 dB under the echo lifts it to within 10-18 dB, and
// well over where it has lately been. Whether that rise is a user or echo the
// filter has not learned (a loud sound the far end had not played before) is
// told by the library's canceller behind the linear stage: its suppressor
// measures how alike its input and the reference are, keeps a user within a
// few dB and takes a far end's novelty 30-40 dB down once it has seen a frame
// or two of it. (The library's canceller on the microphone says nothing:
// against an echo 10 dB louder it removes a user entirely.) All must hold
// for four frames in a row, which lets through none of the echo's brief
// peaks and costs a word only its first 40 ms; the decision then stays for
// half a second, the gaps between a user's syllables, and goes on while the
// user keeps the output up, unless the canceller behind the linear stage
// calls a loud residual echo for two frames. Nothing counts until the linear
// stage has shown a room's depth: a young filter's residue peaks as high as
// a user.
//
// Energies are frame energies (sums of squared samples). One caller;
// nothing allocates.
class DoubleTalkDetector {
public:
    struct Frame {
        double mic = 0;     // the microphone
        double linear = 0;  // the linear stage's output
        // The library's canceller behind the linear stage, and the linear
        // output lined up with it (the library lags its input).
        double behind = 0;
        double linear_lined = 0;
        bool far_end = false;         // the reference sounds this frame
        // The far end sounds where the linear stage has not learned the
        // room (FarEndNovelty): a rise in its output then is the echo's.
        bool far_end_novel = false;
        bool linear_trusted = false;  // the linear stage has converged
    };

    // True while a user talks over the far end (and for the hold after).
    bool detect(const Frame& f);
    // The loudest the linear stage's residual echo is expected to be now
    // (a frame energy): the microphone's loudest of the last kPeakFrames
    // frames of far end, less the stage's depth of late; the microphone's
    // loudest itself until that depth is known.
    [[nodiscard]] double expected_residual() const;
    void reset();

    // The chain's stage: reads mic, reference, linear, behind, linear_lined,
    // far_novel, linear_trusted and far_alone; writes talking,
    // expected_residual and cancelled,
    // the linear output while a user talks, else far_alone. It comes in at
    // once and leaves over kReleaseFrames, so the end of a word is not cut
    // and neither change clicks; the fade carries on across a new echo path.
    void process(CaptureFrame& f);
    static constexpr int kReleaseFrames = 4;


    static constexpr double kLinearWithinDb = -18.0;  // linear output against the microphone
    // A user down to this far under the echo is told too, when the linear
    // output also stands kOverPeakDb over the residual expected of the far
    // end's loudest of the last kPeakFrames (a room's tail): a louder
    // passage's tail, lingering as the far end falls quiet, lifts the output
    // as such a user does.
    static constexpr double kQuietUserWithinDb = -24.0;
    static constexpr double kOverPeakDb = 8.0;
    static constexpr int kPeakFrames = 40;
    // The canceller behind the linear stage against its input: a user is kept within this...
    static constexpr double kBehindWithinDb = -18.0;
    // ...and a residual it takes this far down, while the linear output is
    // still within kLinearWithinDb of the microphone, for kEchoSaidFrames
    // frames, was echo: the hold ends.
    static constexpr double kEchoSaidDb = -30.0;
    static constexpr int kEchoSaidFrames = 2;
    static constexpr double kMinLevelDbfs = -62.0;     // the linear output's level: a quiet syllable's
    static constexpr double kMicHeardDbfs = -50.0;     // the microphone's: above a room's floor
    static constexpr int kFramesInARow = 4;
    static constexpr int kHoldFrames = 50;
    // The linear stage's depth over a window of far end the microphone
    // hears, before any frame counts as a user.
    static constexpr double kConvergedDb = 20.0;
    static constexpr int kWindowFrames = 100;
    // A user's start lifts the linear output this far over its mean of the
    // last kBaselineFrames frames of far end alone.
    static constexpr double kRiseDb = 8.0;
    static constexpr int kBaselineFrames = 30;

private:
    int run = 0;
    int echo_run = 0;  // frames in a row the canceller behind called echo
    int hold = 0;
    bool deep_ = false;
    int window = 0;
    double window_mic = 0.0;
    double window_linear = 0.0;
    double baseline[kBaselineFrames] = {};  // the linear output against the microphone, dB
    double baseline_sum = 0.0;
    double level[kBaselineFrames] = {};  // the linear output's level, dB
    double level_sum = 0.0;
    double mic_recent[kPeakFrames] = {};  // the microphone's level over the far end, dB (0: not heard)
    int mic_next = 0;
    double mic_peak_db = 0.0;  // the loudest of them, before this frame
    int baseline_next = 0;
    int baseline_count = 0;
    float weight = 0.0f;  // of the linear output in the frame, at the end of the last
};
