#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "audio/audio_format.h"

// What the chain's stages share about a frame: its size in the units they
// count in, and the few measures every stage makes of one.

constexpr int kFrameSamples = static_cast<int>(FRAME_SAMPLES);

// Milliseconds as 16 kHz samples.
constexpr int samples_of_ms(int ms) { return ms * SAMPLE_RATE / 1000; }
// Samples as milliseconds, to the nearest.
constexpr int ms_of_samples(int samples) { return (samples + samples_of_ms(1) / 2) / samples_of_ms(1); }

// The energy (sum of squared samples) of a frame whose mean power is `power`
// of full scale's: 1e-5 is -50 dBFS.
constexpr double frame_energy_at(double power) { return power * 32768.0 * 32768.0 * FRAME_SAMPLES; }
// Far end above -50 dBFS sounds: far above a monitor's digital silence, below
// any sound a loudspeaker makes audible. The same level at the microphone is
// above a room's floor.
constexpr double kFarEndSoundingEnergy = frame_energy_at(1e-5);
constexpr double kMicHeardEnergy = frame_energy_at(1e-5);
// As loud as a near loudspeaker's echo or a user (-40 dBFS).
constexpr double kMicLoudEnergy = frame_energy_at(1e-4);

// A frame's energy: the sum of its squared samples.
inline double frame_energy(const std::int16_t* frame) {
    double sum = 0;
    for (std::size_t i = 0; i < FRAME_SAMPLES; ++i) sum += static_cast<double>(frame[i]) * frame[i];
    return sum;
}

// No sound at all: no frame, or every sample 0 (a monitor's digital silence).
inline bool digital_silence(const std::int16_t* frame, std::size_t samples = FRAME_SAMPLES) {
    return frame == nullptr || std::all_of(frame, frame + samples, [](std::int16_t s) { return s == 0; });
}

inline bool far_end_sounds(const std::int16_t* reference) {
    return reference != nullptr && frame_energy(reference) > kFarEndSoundingEnergy;
}

// From `from` to `to` over one frame, into `out`: a change of source never
// clicks. The same source twice is copied.
inline void crossfade_frame(const std::int16_t* from, const std::int16_t* to, std::int16_t* out) {
    if (from == to) {
        std::memcpy(out, to, FRAME_SAMPLES * sizeof(std::int16_t));
        return;
    }
    for (std::size_t i = 0; i < FRAME_SAMPLES; ++i) {
        const float w = static_cast<float>(i + 1) / static_cast<float>(FRAME_SAMPLES);
        out[i] = static_cast<std::int16_t>(
            std::lround(static_cast<float>(from[i]) * (1.0f - w) + static_cast<float>(to[i]) * w));
    }
}
