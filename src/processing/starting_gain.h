#pragma once

#include <cstdint>

#include "processing/frame_dsp.h"

// The gain a quiet voice needs before the gain control has risen to it. The
// library's adaptive gain starts near +6 dB and rises about 0.3 dB a second,
// only while it hears speech: a voice from across the room (-36 to -46 dBFS
// at the microphone) stayed under the detector's threshold for its first
// 10-30 s of speech after every start. This one makes up the difference at
// once, ahead of the gain control: never less than unity, never more than
// kMaxGainDb, and it falls away as the library's own gain rises to the voice.
//
// It works on the gain control's output: over a voice's frames it moves the
// voice's typical frame level there towards kWantedDb, fast over the first
// word (a few frames), slowly after, and never up while the gain control is
// already compressing. Speech-like frames are those well over the quiet
// frames' floor and near the loudest of late, a few in a row. Its caller says
// which frames it may learn from and how much of it may apply (over the far
// end: nothing unless a user is heard over it, and then only what keeps the
// residual echo under the detector); it eases to that over a few frames.
// Allocates nothing.
class StartingGain {
public:
    // The voice's typical frame level wanted at the gain control's output:
    // over the detector's threshold at every aggressiveness (0.06 of full
    // scale is -24.4 dBFS).
    static constexpr double kWantedDb = -20.0;
    static constexpr double kMaxGainDb = 20.0;
    // A speech-like frame is this far over the floor and within kVoiceRangeDb
    // of the loudest of late, kOnsetFrames in a row.
    static constexpr double kOverFloorDb = 20.0;
    static constexpr double kVoiceRangeDb = 12.0;
    static constexpr int kOnsetFrames = 3;
    // The first word's frames: the gain may move fast over them.
    static constexpr int kFirstWordFrames = 30;

    // Eased on or off over this many dB a frame.
    static constexpr double kEaseDbPerFrame = 2.0;

    // `out` is `in` at the gain now, at most `most_db` (saturating).
    void apply(const std::int16_t* in, std::int16_t* out, double most_db);
    // Once the frame went through the gain control: its energy before this
    // gain, and at the gain control's output; whether a voice in it may be
    // learned from.
    void observe(double in_energy, double out_energy, bool may_learn);
    // What it would give a voice, and what it gave the last frame.
    [[nodiscard]] double gain_db() const { return gain_db_; }
    [[nodiscard]] double applied_db() const { return applied_db_; }

private:
    double floor_db = 0;      // the quiet frames' level (dB of frame energy)
    double loudest_db = 0;    // the loudest frame of late
    bool levels_known = false;
    int onset = 0;            // speech-like frames in a row
    double voice_out_db = 0;  // the voice's typical frame level at the gain control's output
    int voice_frames = 0;
    double gain_db_ = 0;
    double applied_db_ = 0;
};
