#pragma once

#include <cstdint>

#include "processing/capture_frame.h"

struct kiss_fftr_state;

// Tells whether the far end has just sounded where the linear stage has not
// learned the room yet. Its filter learns each frequency only from the far
// end's own sound there: after an intro with nothing above 500 Hz, the
// first broadband bar came through the converged filter 2-10 dB down for
// most of a second, rose well over the linear output's recent level and
// passed for a user talking over the far end. Only the reference is looked
// at, so a user cannot move it.
//
// Per band, a trained level follows the band's level up at the pace the
// filter learns and stays where it reached (the filter keeps what it
// learned). The far end is novel while the bands sounding more than
// kNovelDb over their trained level hold more than kNovelShareDb of the
// frame's energy. One caller; allocates only in its constructor.
class FarEndNovelty {
public:
    static constexpr int kBands = 12;
    static constexpr double kNovelDb = 20.0;
    static constexpr double kNovelShareDb = -24.0;
    // How fast a band's trained level rises while the band sounds over it:
    // a band new by 60 dB is learned in about a second.
    static constexpr double kLearnDbPerFrame = 0.5;
    // Where every band starts: under any far end the microphone can hear.
    static constexpr double kUntrainedDbfs = -90.0;

    FarEndNovelty();
    ~FarEndNovelty();
    FarEndNovelty(const FarEndNovelty&) = delete;
    FarEndNovelty& operator=(const FarEndNovelty&) = delete;

    // One 160-sample frame of the aligned reference (nullptr: nothing
    // played, which teaches nothing and is not novel).
    bool observe(const std::int16_t* reference);
    // The cancellers have been seen to take the echo out: what the far end
    // has lately played counts as learned (the first sentence after a start
    // would otherwise stay new for a second or more, and hold a user who
    // spoke over it).
    void take_as_learned();
    // The echo path changed: the filter starts over.
    void reset();

    // The chain's stage: reads reference and echo_learned, writes
    // far_novel. Until the cancellers have been seen to take the echo out
    // every band is new: the start gate holds starts itself then, and the
    // double-talk detector waits for the linear stage's depth; what played
    // up to then counts as learned.
    void process(CaptureFrame& f);

private:
    kiss_fftr_state* fft = nullptr;
    float window[160] = {};
    float frame[160] = {};
    float spectrum[2 * 81] = {};
    double trained[kBands] = {};
    double recent[kBands] = {};
    bool learned_seen = false;  // echo_learned, the frame before  // each band's recent peak, falling at kLearnDbPerFrame
};
