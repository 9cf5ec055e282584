#include "audio/pipewire_source.h"

#include <pipewire/pipewire.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

const pw_registry_events PipeWireSource::registry_events = {
    .version = PW_VERSION_REGISTRY_EVENTS,
    .global = PipeWireSource::on_global,
    .global_remove = PipeWireSource::on_global_remove,
};

PipeWireSource::PipeWireSource(SourceFeed& f, std::string name, std::string group, const SourceLabels& l)
    : feed(f), labels(l), node_name(std::move(name)), link_group(std::move(group)) {}

PipeWireSource::~PipeWireSource() { stop(); }

bool PipeWireSource::start() {
    // Its start line names the node, so it is printed here.
    const StreamSetup setup{labels.tag, "source", labels.stream_name, nullptr};
    if (!start_stream(setup, clean_source_properties(node_name, echo_group(), link_group, labels.description), &events,
                      this, pw, true)) {
        return false;
    }
    // The loop thread runs already: its objects are touched under its lock.
    pw_thread_loop_lock(pw.loop);
    registry = pw_core_get_registry(pw.core, PW_VERSION_REGISTRY, 0);
    if (registry != nullptr) pw_registry_add_listener(registry, &registry_listener, &registry_events, this);
    pw_thread_loop_unlock(pw.loop);
    if (registry == nullptr) {
        std::fprintf(stderr, "%s Failed to watch the links to the node\n", labels.tag);
        stop();
        return false;
    }
    std::printf("%s Publishing %s as \"%s\"\n", labels.tag, labels.what, node_name.c_str());
    return true;
}

void PipeWireSource::stop() {
    if (pw.loop == nullptr && pw.stream == nullptr) return;
    if (pw.loop != nullptr) pw_thread_loop_stop(pw.loop);
    if (registry != nullptr) {
        spa_hook_remove(&registry_listener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
        registry = nullptr;
    }
    stop_stream(pw);
    std::printf("%s Stopped\n", labels.tag);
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
        auto* out = static_cast<std::int16_t*>(plane.data);
        if (self->linked.load(std::memory_order_relaxed)) {
            const StreamTime time = stream_time(self->pw.stream);
            self->feed.fill(out, static_cast<std::size_t>(n), time.cycle_ns, monotonic_ns(),
                            converter_ns(time.buffered, SAMPLE_RATE));
        } else {
            self->feed.away();
            std::fill(out, out + n, std::int16_t{0});
        }
        plane.chunk->offset = 0;
        plane.chunk->stride = sizeof(std::int16_t);
        plane.chunk->size = static_cast<std::uint32_t>(n * sizeof(std::int16_t));
    }
    pw_stream_queue_buffer(self->pw.stream, buffer);
}

void PipeWireSource::count_links() {
    const std::uint32_t node = pw_stream_get_node_id(pw.stream);
    bool any = false;
    for (const auto& [link, output_node] : links) any = any || (node != SPA_ID_INVALID && output_node == node);
    if (any == linked.load(std::memory_order_relaxed)) return;
    linked.store(any, std::memory_order_relaxed);
    // Unlinked, the node is paused: in the microphone's group the server
    // would otherwise run it every cycle for nobody.
    (void)pw_stream_set_active(pw.stream, any);
}

void PipeWireSource::on_global(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                               const spa_dict* props) {
    auto* self = static_cast<PipeWireSource*>(data);
    if (props == nullptr || std::strcmp(type, PW_TYPE_INTERFACE_Link) != 0) return;
    const char* output_node = spa_dict_lookup(props, PW_KEY_LINK_OUTPUT_NODE);
    if (output_node == nullptr) return;
    self->links.emplace_back(id, static_cast<std::uint32_t>(std::strtoul(output_node, nullptr, 10)));
    self->count_links();
}

void PipeWireSource::on_global_remove(void* data, std::uint32_t id) {
    auto* self = static_cast<PipeWireSource*>(data);
    std::erase_if(self->links, [id](const auto& l) { return l.first == id; });
    self->count_links();
}

void PipeWireSource::on_state_changed(void* data, pw_stream_state old, pw_stream_state state, const char* error) {
    auto* self = static_cast<PipeWireSource*>(data);
    // The node's id is known from the first state change on.
    self->count_links();
    // Consumers coming and going move it between paused and streaming: not
    // news. A failure is.
    if (state == PW_STREAM_STATE_ERROR || error != nullptr) log_state_change(self->labels.tag, old, state, error);
    report_failure(self->on_error, state, error);
}
