#include "audio/pipewire_monitor.h"

#include <pipewire/pipewire.h>

#include <cstdio>

#include "audio/stream_support.h"

namespace {
const pw_stream_events monitor_stream_events = {
    .version = PW_VERSION_STREAM_EVENTS,
    .destroy = nullptr,
    .state_changed = PipeWireMonitor::on_stream_state_changed,
    .control_info = nullptr,
    .io_changed = nullptr,
    .param_changed = nullptr,
    .add_buffer = nullptr,
    .remove_buffer = nullptr,
    .process = PipeWireMonitor::on_process,
    .drained = nullptr,
    .command = nullptr,
    .trigger_done = nullptr,
};
}  // namespace

// `device` is kept but never used: the monitor always follows the default
// output's monitor.
PipeWireMonitor::PipeWireMonitor(TimedRing& r, std::string d) : ring(r), device(std::move(d)) {}

PipeWireMonitor::~PipeWireMonitor() { stop(); }

bool PipeWireMonitor::start() {
    static constexpr StreamSetup setup{"[monitor]", "monitor", "olvarn-aec-monitor",
                                       "[monitor] Started (AEC render reference)"};
    if (!start_stream(setup, monitor_stream_properties(echo_group()), &monitor_stream_events, this, pw)) return false;
    running = true;
    return true;
}

void PipeWireMonitor::stop() {
    running = false;
    stop_stream(pw);
    std::printf("[monitor] Stopped\n");
}

void PipeWireMonitor::on_process(void* data) {
    auto* self = static_cast<PipeWireMonitor*>(data);
    // A full reference ring drops the buffer silently: the echo canceller
    // only misses some reference.
    drain_one_buffer(self->pw.stream, self->ring);
}

void PipeWireMonitor::on_stream_state_changed(void* data, pw_stream_state old, pw_stream_state state,
                                         const char* error) {
    log_state_change("[monitor]", old, state, error);
    report_failure(static_cast<PipeWireMonitor*>(data)->on_error, state, error);
}
