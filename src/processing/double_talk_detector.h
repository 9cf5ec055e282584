#pragma once

// Tells, frame by frame, whether a user is talking over the far end. The
// library's suppressor has none: with a user 10 dB under the echo it takes
// them for echo and removes them with it. The chain takes its frame from the
// linear stage instead while this says a user talks.
//
// The linear stage's output holds what it could not model: its residual echo,
// and a user. Alone with the echo it falls 20-30 dB under the microphone once
// converged; a user 10-15 dB under the echo lifts it to within a few dB, and
// well over where it has lately been. The library's canceller on the
// microphone confirms it: with the echo alone its output is some 30 dB under
// the microphone, with a user it keeps part of them. All must hold for a few
// frames in a row, which lets through none of the echo's brief peaks (an
// onset the filters have not seen) and costs a word only its first 30 ms;
// the decision then stays for half a second, the gaps between a user's
// syllables, and goes on while the user keeps the output up. Nothing counts
// until the linear stage has shown a room's depth: a young filter's residue
// peaks as high as a user.
//
// Energies are frame energies (sums of squared samples). One caller;
// nothing allocates.
class DoubleTalkDetector {
public:
    struct Frame {
        double mic = 0;     // the microphone
        double linear = 0;  // the linear stage's output
        double direct = 0;  // the library's canceller on the microphone
        bool far_end = false;         // the reference sounds this frame
        bool linear_trusted = false;  // the linear stage has converged
    };

    // True while a user talks over the far end (and for the hold after).
    bool detect(const Frame& f);
    void reset();


    static constexpr double kLinearWithinDb = -11.0;   // linear output against the microphone
    static constexpr double kDirectWithinDb = -32.0;   // the library's output against the microphone
    static constexpr double kMinLevelDbfs = -62.0;     // the linear output's level: a quiet syllable's
    static constexpr double kMicHeardDbfs = -50.0;     // the microphone's: above a room's floor
    static constexpr int kFramesInARow = 3;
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
    int hold = 0;
    bool deep_ = false;
    int window = 0;
    double window_mic = 0.0;
    double window_linear = 0.0;
    double baseline[kBaselineFrames] = {};  // the linear output against the microphone, dB
    double baseline_sum = 0.0;
    double level[kBaselineFrames] = {};  // the linear output's level, dB
    double level_sum = 0.0;
    int baseline_next = 0;
    int baseline_count = 0;
};
