#include "doctor_streams.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr StreamSetup kMicSetup{"[doctor-mic]", "doctor-mic", "olvarn-doctor-mic", "[doctor-mic] Started"};
constexpr StreamSetup kMonitorSetup{"[doctor-monitor]", "doctor-monitor", "olvarn-doctor-monitor",
                                    "[doctor-monitor] Started"};

constexpr StreamSetup kCleanSetup{"[doctor-clean]", "doctor-clean", "olvarn-doctor-clean", "[doctor-clean] Started"};

const StreamSetup& setup_of(DoctorCapture::Source source) {
    switch (source) {
        case DoctorCapture::Source::Microphone:
            return kMicSetup;
        case DoctorCapture::Source::Monitor:
            return kMonitorSetup;
        case DoctorCapture::Source::CleanMicrophone:
            break;
    }
    return kCleanSetup;
}

PropertyList properties_of(DoctorCapture::Source source, const std::string& device) {
    // No group: each stream follows its own device's clock.
    return source == DoctorCapture::Source::Monitor ? monitor_stream_properties("")
                                                    : capture_stream_properties(device, "");
}

struct NodeLookup {
    const std::string& name;
    const std::string& media_class;
    pw_main_loop* loop;
    int pending = 0;
    bool found = false;
};

void on_global(void* data, uint32_t, uint32_t, const char* type, uint32_t, const spa_dict* props) {
    auto* lookup = static_cast<NodeLookup*>(data);
    if (props == nullptr || std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0) return;
    const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
    const char* media_class = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
    if (name != nullptr && media_class != nullptr && lookup->name == name && lookup->media_class == media_class) {
        lookup->found = true;
    }
}

void on_core_done(void* data, uint32_t id, int seq) {
    auto* lookup = static_cast<NodeLookup*>(data);
    if (id == PW_ID_CORE && seq == lookup->pending) pw_main_loop_quit(lookup->loop);
}

void on_core_error(void* data, uint32_t id, int, int, const char*) {
    if (id == PW_ID_CORE) pw_main_loop_quit(static_cast<NodeLookup*>(data)->loop);
}

const pw_stream_events kPlayerEvents = {
    .version = PW_VERSION_STREAM_EVENTS,
    .destroy = nullptr,
    .state_changed = nullptr,
    .control_info = nullptr,
    .io_changed = nullptr,
    .param_changed = nullptr,
    .add_buffer = nullptr,
    .remove_buffer = nullptr,
    .process = nullptr,
    .drained = nullptr,
    .command = nullptr,
    .trigger_done = nullptr,
};

}  // namespace

DoctorCapture::DoctorCapture(TimedRing& ring, Source source, const std::string& device)
    : PipeWireStream(ring, setup_of(source), properties_of(source, device)) {}

bool node_exists(const std::string& name, const std::string& media_class) {
    pw_main_loop* loop = pw_main_loop_new(nullptr);
    if (loop == nullptr) return false;
    NodeLookup lookup{name, media_class, loop};
    pw_context* context = pw_context_new(pw_main_loop_get_loop(loop), nullptr, 0);
    pw_core* core = context != nullptr ? pw_context_connect(context, nullptr, 0) : nullptr;
    if (core != nullptr) {
        static const pw_registry_events registry_events = {
            .version = PW_VERSION_REGISTRY_EVENTS, .global = on_global, .global_remove = nullptr};
        static const pw_core_events core_events = {.version = PW_VERSION_CORE_EVENTS,
                                                   .info = nullptr,
                                                   .done = on_core_done,
                                                   .ping = nullptr,
                                                   .error = on_core_error,
                                                   .remove_id = nullptr,
                                                   .bound_id = nullptr,
                                                   .add_mem = nullptr,
                                                   .remove_mem = nullptr};
        pw_registry* registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
        spa_hook registry_listener{};
        spa_hook core_listener{};
        pw_registry_add_listener(registry, &registry_listener, &registry_events, &lookup);
        pw_core_add_listener(core, &core_listener, &core_events, &lookup);
        // Every global is announced before the answer to this sync.
        lookup.pending = pw_core_sync(core, PW_ID_CORE, 0);
        pw_main_loop_run(loop);
        spa_hook_remove(&core_listener);
        spa_hook_remove(&registry_listener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
        pw_core_disconnect(core);
    }
    if (context != nullptr) pw_context_destroy(context);
    pw_main_loop_destroy(loop);
    return lookup.found;
}

void drain_in_time(TimedRing& ring, std::vector<std::int16_t>& into, SampleTime& start) {
    constexpr SampleTime kMaxGap = SAMPLE_RATE;
    short buf[4096];
    while (ring.available() > 0) {
        const SampleTime t = ring.next_time();
        if (start == TimedRing::kNever) start = t;
        const SampleTime at = t - start;
        const auto have = static_cast<SampleTime>(into.size());
        if (at > have && at - have <= kMaxGap) into.resize(static_cast<std::size_t>(at), 0);
        const std::uint64_t n = ring.read(buf, std::min<std::uint64_t>(ring.run_length(), std::size(buf)));
        if (n == 0) break;
        into.insert(into.end(), buf, buf + n);
    }
}

SignalPlayer::~SignalPlayer() { stop(); }

bool SignalPlayer::start(std::vector<std::int16_t> s) {
    signal = std::move(s);
    position.store(0);
    muted.store(false);
    static pw_stream_events events = kPlayerEvents;
    events.process = &SignalPlayer::on_process;

    pw.loop = pw_thread_loop_new("doctor-player", nullptr);
    if (pw.loop == nullptr) return false;
    pw.context = pw_context_new(pw_thread_loop_get_loop(pw.loop), nullptr, 0);
    if (pw.context == nullptr) {
        stop();
        return false;
    }
    pw.core = pw_context_connect(pw.context, nullptr, 0);
    if (pw.core == nullptr) {
        std::fprintf(stderr, "[doctor-player] Failed to connect: %s\n", std::strerror(errno));
        stop();
        return false;
    }
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                                             PW_KEY_MEDIA_ROLE, "Test", nullptr);
    pw.stream = pw_stream_new(pw.core, "olvarn-doctor-signal", props);
    if (pw.stream == nullptr) {
        stop();
        return false;
    }
    pw_stream_add_listener(pw.stream, &pw.listener, &events, this);
    std::uint8_t pod_buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(pod_buffer, sizeof(pod_buffer));
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_S16_LE;
    info.rate = SAMPLE_RATE;
    info.channels = 1;
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    const int r = pw_stream_connect(pw.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                                    static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT |
                                                                 PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS),
                                    params, 1);
    if (r < 0) {
        std::fprintf(stderr, "[doctor-player] Failed to connect: %s\n", std::strerror(-r));
        stop();
        return false;
    }
    pw_thread_loop_start(pw.loop);
    return true;
}

void SignalPlayer::stop() { stop_stream(pw); }

void SignalPlayer::on_process(void* data) {
    auto* self = static_cast<SignalPlayer*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(self->pw.stream);
    if (buffer == nullptr) return;
    spa_data& plane = buffer->buffer->datas[0];
    if (plane.data == nullptr) {
        pw_stream_queue_buffer(self->pw.stream, buffer);
        return;
    }
    std::size_t frames = plane.maxsize / sizeof(std::int16_t);
    if (buffer->requested != 0) frames = std::min<std::size_t>(frames, buffer->requested);
    auto* out = static_cast<std::int16_t*>(plane.data);
    const std::size_t at = self->position.load(std::memory_order_relaxed);
    const std::size_t left = self->muted.load(std::memory_order_relaxed) || at >= self->signal.size()
                                 ? 0
                                 : std::min(frames, self->signal.size() - at);
    std::copy_n(self->signal.data() + at, left, out);
    std::fill(out + left, out + frames, std::int16_t{0});
    self->position.store(at + left, std::memory_order_relaxed);
    plane.chunk->offset = 0;
    plane.chunk->stride = sizeof(std::int16_t);
    plane.chunk->size = static_cast<std::uint32_t>(frames * sizeof(std::int16_t));
    pw_stream_queue_buffer(self->pw.stream, buffer);
}
