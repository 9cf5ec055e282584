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

const StreamSetup& setup_of(DoctorCapture::Source source) {
    return source == DoctorCapture::Source::Microphone ? kMicSetup : kMonitorSetup;
}

PropertyList properties_of(DoctorCapture::Source source, const std::string& device) {
    // No group: each stream follows its own device's clock.
    return source == DoctorCapture::Source::Microphone ? capture_stream_properties(device, "")
                                                      : monitor_stream_properties("");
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
