#pragma once

#include "audio/audio_format.h"

// Process-wide rings: microphone samples and the render reference. Static
// storage, so they exist, empty, before main runs and outlive every stream.
extern SampleRing ring_buf_raw;
extern SampleRing ring_buf_ref;
