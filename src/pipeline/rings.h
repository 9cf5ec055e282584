#pragma once

#include "audio/timed_ring.h"

// Process-wide rings: microphone samples and the render reference, each with
// the graph time of its samples. Static storage, so they exist, empty, before
// main runs and outlive every stream.
extern RingWakeup ring_wakeup;
extern TimedRing ring_buf_raw;
extern TimedRing ring_buf_ref;
