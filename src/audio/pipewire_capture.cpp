#include "audio/pipewire_capture.h"

#include <pipewire/pipewire.h>

#include <cstdio>

#include "audio/stream_support.h"

namespace {
const pw_stream_events stream_events = {
    .version = PW_VERSION_STREAM_EVENTS,
    .destroy = nullptr,
    .state_changed = PipeWireCapture::on_stream_state_changed,
    .control_info = nullptr,
    .io_changed = nullptr,
    .param_changed = nullptr,
    .add_buffer = nullptr,
    .remove_buffer = nullptr,
    .process = PipeWireCapture::on_process,
    .drained = nullptr,
    .command = nullptr,
    .trigger_done = nullptr,
};
}  // namespace

PipeWireCapture::PipeWireCapture(TimedRing& r, std::string d) : ring(r), device(std::move(d)) {}

PipeWireCapture::~PipeWireCapture() { stop(); }

bool PipeWireCapture::start() {
    static constexpr StreamSetup setup{"[capture]", "capture", "olvarn-mic-capture",
                                       "[capture] Started (16kHz mono S16LE)"};
    if (!start_stream(setup, capture_stream_properties(device, echo_group()), &stream_events, this, pw)) return false;
    running = true;
    return true;
}

void PipeWireCapture::stop() {
    running = false;
    stop_stream(pw);
    std::printf("[capture] Stopped\n");
}

void PipeWireCapture::on_process(void* data) {
    auto* self = static_cast<PipeWireCapture*>(data);
    // Never blocks: a refused buffer is only counted, and the processing
    // thread reports the count (writing to a terminal or a journal can block).
    drain_one_buffer(self->pw.stream, self->ring);
}

void PipeWireCapture::on_stream_state_changed(void* data, pw_stream_state old, pw_stream_state state,
                                         const char* error) {
    log_state_change("[capture]", old, state, error);
    report_failure(static_cast<PipeWireCapture*>(data)->on_error, state, error);
}
