#include "audio/pipewire_source.h"

#include <pipewire/pipewire.h>

#include <time.h>

#include <cstdio>

namespace {
// Its start line names the node, so it is printed here.
constexpr StreamSetup kSetup{"[source]", "source", "olvarn-clean-mic", nullptr};

std::int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}
}  // namespace

const pw_stream_events PipeWireSource::events = {
    .version = PW_VERSION_STREAM_EVENTS,
    .destroy = nullptr,
    .state_changed = PipeWireSource::on_state_changed,
    .control_info = nullptr,
    .io_changed = nullptr,
    .param_changed = nullptr,
    .add_buffer = nullptr,
    .remove_buffer = nullptr,
    .process = PipeWireSource::on_process,
    .drained = nullptr,
    .command = nullptr,
    .trigger_done = nullptr,
};

PipeWireSource::PipeWireSource(SourceFeed& f, std::string name, std::string group)
    : feed(f), node_name(std::move(name)), link_group(std::move(group)) {}

PipeWireSource::~PipeWireSource() { stop(); }

bool PipeWireSource::start() {
    if (!start_stream(kSetup, clean_source_properties(node_name, echo_group(), link_group), &events, this, pw,
                      true)) {
        return false;
    }
    std::printf("[source] Publishing the clean microphone as \"%s\"\n", node_name.c_str());
    return true;
}

void PipeWireSource::stop() {
    if (pw.loop == nullptr && pw.stream == nullptr) return;
    stop_stream(pw);
    std::printf("[source] Stopped\n");
}

void PipeWireSource::on_process(void* data) {
    auto* self = static_cast<PipeWireSource*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(self->pw.stream);
    if (buffer == nullptr) return;
    spa_buffer* spa = buffer->buffer;
    if (spa != nullptr && spa->n_datas > 0 && spa->datas[0].data != nullptr && spa->datas[0].chunk != nullptr) {
        spa_data& plane = spa->datas[0];
        std::uint64_t n = plane.maxsize / sizeof(std::int16_t);
        // What the graph asks of this cycle at our rate; the whole buffer
        // only from a server that does not say.
        if (buffer->requested > 0 && buffer->requested < n) n = buffer->requested;
        self->feed.fill(static_cast<std::int16_t*>(plane.data), static_cast<std::size_t>(n), cycle_ns(self->pw.stream),
                        monotonic_ns());
        plane.chunk->offset = 0;
        plane.chunk->stride = sizeof(std::int16_t);
        plane.chunk->size = static_cast<std::uint32_t>(n * sizeof(std::int16_t));
    }
    pw_stream_queue_buffer(self->pw.stream, buffer);
}

void PipeWireSource::on_state_changed(void*, pw_stream_state old, pw_stream_state state, const char* error) {
    // Consumers coming and going move it between paused and streaming: not
    // news. A failure is.
    if (state == PW_STREAM_STATE_ERROR || error != nullptr) log_state_change(kSetup.tag, old, state, error);
}
