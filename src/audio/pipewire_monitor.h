#pragma once

#include "audio/pipewire_stream.h"

// The echo reference: "olvarn-aec-monitor", the monitor of the default
// output, whatever microphone is chosen.
class PipeWireMonitor : public PipeWireStream {
public:
    explicit PipeWireMonitor(TimedRing& ring);
};
