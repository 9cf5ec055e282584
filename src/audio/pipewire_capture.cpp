#include "audio/pipewire_capture.h"

namespace {
constexpr StreamSetup kSetup{"[capture]", "capture", "olvarn-mic-capture", "[capture] Started (16kHz mono S16LE)"};
}  // namespace

PipeWireCapture::PipeWireCapture(TimedRing& ring, const std::string& device, const std::string& link_group)
    : PipeWireStream(ring, kSetup, capture_stream_properties(device, echo_group(), link_group),
                     device == "default" ? std::string() : device) {}
