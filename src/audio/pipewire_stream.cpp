#include "audio/pipewire_stream.h"

#include <pipewire/pipewire.h>

#include <cstdio>
#include <utility>

const pw_stream_events PipeWireStream::events = {
    .version = PW_VERSION_STREAM_EVENTS,
    .destroy = nullptr,
    .state_changed = PipeWireStream::on_state_changed,
    .control_info = nullptr,
    .io_changed = nullptr,
    .param_changed = nullptr,
    .add_buffer = nullptr,
    .remove_buffer = nullptr,
    .process = PipeWireStream::on_process,
    .drained = nullptr,
    .command = nullptr,
    .trigger_done = nullptr,
};

PipeWireStream::PipeWireStream(TimedRing& r, const StreamSetup& s, PropertyList p, std::string wanted)
    : ring(r), setup(s), properties(std::move(p)), links(s.tag, std::move(wanted)) {}

PipeWireStream::~PipeWireStream() { stop(); }

bool PipeWireStream::start() {
    return start_stream(setup, properties, &events, this, pw, false,
                        [this](StreamHandles& h) { (void)links.start(h.core, h.stream); });
}

void PipeWireStream::stop() {
    if (pw.stream == nullptr) return;
    // The watch's registry goes before the connection it lives on, once the
    // loop thread no longer delivers its events.
    pw_thread_loop_stop(pw.loop);
    links.stop();
    stop_stream(pw);
    std::printf("%s Stopped\n", setup.tag);
}

void PipeWireStream::on_process(void* data) {
    auto* self = static_cast<PipeWireStream*>(data);
    // Never blocks: a refused buffer is only counted, and the processing
    // thread reports the count (writing to a terminal or a journal can block).
    drain_buffers(self->pw.stream, self->ring);
}

void PipeWireStream::on_state_changed(void* data, pw_stream_state old, pw_stream_state state, const char* error) {
    auto* self = static_cast<PipeWireStream*>(data);
    log_state_change(self->setup.tag, old, state, error);
    report_failure(self->on_error, state, error);
}
