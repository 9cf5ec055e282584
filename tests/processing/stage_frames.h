#pragma once

#include <array>
#include <cmath>
#include <cstdint>

#include "processing/frame_dsp.h"

// Frames for the stages' tests, made from arrays.
using Frame = std::array<std::int16_t, FRAME_SAMPLES>;

// A 1 kHz tone at `dbfs` (its rms), in phase from frame to frame.
inline Frame tone_frame(double dbfs) {
    Frame f{};
    const double amplitude = 32768.0 * std::pow(10.0, dbfs / 20.0) * std::sqrt(2.0);
    for (std::size_t i = 0; i < f.size(); ++i) {
        f[i] = static_cast<std::int16_t>(std::lround(amplitude * std::sin(2.0 * 3.14159265358979 * 1000.0 * i / 16000.0)));
    }
    return f;
}

// Noise at about `dbfs` rms, different on every call.
inline Frame noise_frame(double dbfs, std::uint32_t& seed) {
    Frame f{};
    const double amplitude = 32768.0 * std::pow(10.0, dbfs / 20.0) * std::sqrt(3.0);
    for (auto& v : f) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<std::int16_t>(std::lround(amplitude * (static_cast<double>(seed >> 8) / 8388608.0 - 1.0)));
    }
    return f;
}

// A frame's level, dBFS.
inline double level_dbfs(const std::int16_t* f) { return 10.0 * std::log10(frame_energy(f) / frame_energy_at(1.0) + 1e-12); }

// Voice-like: a syllable of `on` frames in every `on + off`, each at a
// pitch of its own gliding up (so that a noise suppressor takes it for
// speech), at about `dbfs` at its peak, over a -70 dBFS floor; frame `n`.
inline Frame voiced_frame(double dbfs, int n, int on = 20, int off = 10) {
    Frame f{};
    std::uint32_t seed = static_cast<std::uint32_t>(n) * 2654435761u + 1u;
    const Frame floor = noise_frame(-70, seed);
    const int syllable = n / (on + off);
    const int at = n % (on + off);
    const double amplitude = 32768.0 * std::pow(10.0, dbfs / 20.0) * std::sqrt(2.0 / 12.0);
    for (std::size_t i = 0; i < f.size(); ++i) {
        double v = 0;
        if (at < on) {
            const double t = (static_cast<double>(at) * kFrameSamples + static_cast<double>(i)) / 16000.0;
            const double pitch = 110.0 + 12.0 * ((syllable * 7) % 11);
            const double phase = 2.0 * 3.14159265358979 * pitch * (t + 0.5 * t * t / (on * 0.01));
            const double envelope = std::sin(3.14159265358979 * t / (on * 0.01));
            for (int h = 1; h <= 12; ++h) v += std::sin(h * phase + h) / std::sqrt(static_cast<double>(h));
            v *= envelope;
        }
        f[i] = static_cast<std::int16_t>(std::lround(amplitude * v + floor[i]));
    }
    return f;
}
