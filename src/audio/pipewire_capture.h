#pragma once

#include <string>

#include "audio/pipewire_stream.h"

// The microphone: "olvarn-mic-capture", on the named device or, for
// "default", wherever the server links it.
class PipeWireCapture : public PipeWireStream {
public:
    PipeWireCapture(TimedRing& ring, const std::string& device);
};
