#pragma once

#include <string>

#include "audio/pipewire_stream.h"

// The microphone: "olvarn-mic-capture", on the named device or, for
// "default", wherever the server links it; never on a node of `link_group`
// (the daemon's own clean source) when one is given.
class PipeWireCapture : public PipeWireStream {
public:
    PipeWireCapture(TimedRing& ring, const std::string& device, const std::string& link_group = {});
};
