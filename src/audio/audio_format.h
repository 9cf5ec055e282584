#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/ring_buffer.h"

// 10 ms of 16 kHz mono: the unit every stage after the rings works in.
constexpr std::size_t FRAME_SAMPLES = 160;
constexpr int SAMPLE_RATE = 16000;

// 32768 samples hold 2.048 s, enough to ride out a stalled processing thread
// for two seconds before the newest audio is refused.
constexpr std::size_t RING_CAPACITY = 32768;
using SampleRing = RingBuffer<short, RING_CAPACITY>;
