#pragma once

#include <time.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The unit every stage after the streams works in: 10 ms frames of 16 kHz
// mono signed 16-bit samples. The streams ask the server for this format,
// the processor and the detector take one frame per call, the tools write it.
constexpr int SAMPLE_RATE = 16000;
constexpr int FRAME_MS = 10;
constexpr std::size_t FRAME_SAMPLES = SAMPLE_RATE / 1000 * FRAME_MS;
static_assert(FRAME_SAMPLES == 160);

// Two time bases meet here and are never mixed: a stream's sample count
// (SampleTime, samples of that device's crystal) and the server's clock
// (CLOCK_MONOTONIC, in ns, what cycle stamps are given in). A count becomes
// the server's time only through its ring (TimedRing::server_ns), which
// knows how far that count has drifted from the clock.
// 10^9 / 16000: a whole number of nanoseconds per sample of the server's clock.
constexpr std::int64_t kNanosPerSample = 1000000000 / SAMPLE_RATE;
static_assert(kNanosPerSample * SAMPLE_RATE == 1000000000);

// The server's clock now, in ns.
inline std::int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// A frame's energy: the sum of its squared samples.
inline double frame_energy(const std::int16_t* frame) {
    double sum = 0;
    for (std::size_t i = 0; i < FRAME_SAMPLES; ++i) sum += static_cast<double>(frame[i]) * frame[i];
    return sum;
}

// A reference frame above -50 dBFS is far end that sounds: far above a
// monitor's digital silence, below any sound a loudspeaker makes audible.
constexpr double kFarEndSoundingEnergy = 1e-5 * 32768.0 * 32768.0 * FRAME_SAMPLES;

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
