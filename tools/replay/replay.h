#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "processing/vad_detector.h"

// The daemon's processing, offline: the same APMProcessor and VadDetector,
// fed the same 10 ms frames, with a client that re-arms capture at once
// after each utterance.

using Samples = std::vector<std::int16_t>;

struct ReplayOptions {
    VadDetector::Config vad;
    bool apm = true;
};

struct Utterance {
    std::size_t start_frame = 0;  // the frame that started it
    std::size_t end_frame = 0;    // the frame that ended it
    float start_level = 0;        // level of the starting frame
    float start_limit = 0;        // threshold + noise floor it was above
    float noise_floor = 0;        // noise floor at the start
    bool discarded = false;       // too short
    bool max_length = false;      // ended by the maximum rather than silence
    double peak_dbfs = -120;
    double rms_dbfs = -120;
    double clipped_share = 0;     // samples at full scale, of the speech frames
    Samples audio;                // as the daemon would send it (empty when discarded)
};

struct FrameTrace {
    float level;
    float limit;  // threshold + noise floor in force for the frame
};

struct ReplayResult {
    std::vector<Utterance> utterances;
    std::vector<FrameTrace> trace;
    Samples processed;
};

// Reads any file libsndfile reads, mixed to mono and resampled to 16 kHz
// with libsoxr. False with a one-line reason in `error`.
bool load_audio(const std::string& path, Samples& out, std::string& error);

// `progress` (may be null) is called now and then with the share done.
ReplayResult replay(const Samples& mic, const Samples* reference, const ReplayOptions& options,
                    void (*progress)(double) = nullptr);
