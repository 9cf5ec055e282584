#pragma once

#include <cstddef>

// The unit every stage after the streams works in: 10 ms frames of 16 kHz
// mono signed 16-bit samples. The streams ask the server for this format,
// the processor and the detector take one frame per call, the tools write it.
constexpr int SAMPLE_RATE = 16000;
constexpr int FRAME_MS = 10;
constexpr std::size_t FRAME_SAMPLES = SAMPLE_RATE / 1000 * FRAME_MS;
static_assert(FRAME_SAMPLES == 160);
