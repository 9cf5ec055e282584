#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>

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
