#include "audio/pipewire_monitor.h"

namespace {
constexpr StreamSetup kSetup{"[monitor]", "monitor", "olvarn-aec-monitor", "[monitor] Started (AEC render reference)"};
}  // namespace

PipeWireMonitor::PipeWireMonitor(TimedRing& ring) : PipeWireStream(ring, kSetup, monitor_stream_properties(echo_group())) {}
