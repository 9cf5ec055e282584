#include "audio/stream_support.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstdio>
#include <cstring>

std::string echo_group() {
    // Off only for tests that show what two unlocked clocks do.
    if (std::getenv("OLVARN_TEST_NO_GROUP") != nullptr) return {};
    return "olvarn-aec-" + std::to_string(getpid());
}

std::string clean_source_link_group() { return "olvarn-clean-" + std::to_string(getpid()); }

PropertyList capture_stream_properties(const std::string& device, const std::string& group,
                                       const std::string& link_group) {
    PropertyList props = {
        {PW_KEY_MEDIA_TYPE, "Audio"},
        {PW_KEY_MEDIA_CATEGORY, "Capture"},
        {PW_KEY_MEDIA_ROLE, "Communication"},
    };
    if (device != "default") props.emplace_back(PW_KEY_TARGET_OBJECT, device);
    if (!group.empty()) props.emplace_back(PW_KEY_NODE_GROUP, group);
    if (!link_group.empty()) props.emplace_back(PW_KEY_NODE_LINK_GROUP, link_group);
    return props;
}

PropertyList clean_source_properties(const std::string& node_name, const std::string& group,
                                     const std::string& link_group, const std::string& description) {
    PropertyList props = {
        {PW_KEY_MEDIA_CLASS, "Audio/Source"},
        {PW_KEY_NODE_NAME, node_name},
        {PW_KEY_NODE_DESCRIPTION, description},
        {PW_KEY_MEDIA_NAME, description},
        {PW_KEY_NODE_LINK_GROUP, link_group},
    };
    if (!group.empty()) props.emplace_back(PW_KEY_NODE_GROUP, group);
    return props;
}

PropertyList monitor_stream_properties(const std::string& group) {
    PropertyList props = {
        {PW_KEY_MEDIA_TYPE, "Audio"},
        {PW_KEY_MEDIA_CATEGORY, "Capture"},
        {PW_KEY_MEDIA_ROLE, "Communication"},
        {PW_KEY_STREAM_CAPTURE_SINK, "true"},
    };
    if (!group.empty()) props.emplace_back(PW_KEY_NODE_GROUP, group);
    return props;
}

ChunkSamples chunk_samples(std::uint32_t maxsize, std::uint32_t offset, std::uint32_t size) {
    if (maxsize == 0) return {0, 0};
    const std::uint32_t start = offset % maxsize;
    const std::uint32_t bytes = size < maxsize - start ? size : maxsize - start;
    return {start, bytes / 2};
}

namespace {

// The real-time client configuration loads PipeWire's real-time module, which
// raises the context's data thread (where the process callbacks run) to
// SCHED_FIFO, directly or through RealtimeKit; where the system refuses, the
// module gives up without failing and the thread keeps its normal priority.
pw_context* new_context(pw_loop* loop) {
    pw_context* context = pw_context_new(loop, pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    // An installation without that file still gets the default client setup.
    if (context == nullptr) context = pw_context_new(loop, nullptr, 0);
    return context;
}

// More than a stream ever holds (the library gives a stream at most 64 and
// audio streams far fewer); any beyond wait for the next callback.
constexpr std::size_t kMaxHeldBuffers = 64;

}  // namespace

bool start_stream(const StreamSetup& setup, const PropertyList& properties, const pw_stream_events* events,
                  void* user_data, StreamHandles& h, bool output,
                  const std::function<void(StreamHandles&)>& before_run) {
    h.loop = pw_thread_loop_new(setup.loop_name, nullptr);
    if (h.loop == nullptr) {
        std::fprintf(stderr, "%s Failed to create PipeWire thread loop\n", setup.tag);
        return false;
    }
    h.context = new_context(pw_thread_loop_get_loop(h.loop));
    if (h.context == nullptr) {
        std::fprintf(stderr, "%s Failed to create PipeWire stream\n", setup.tag);
        stop_stream(h);
        return false;
    }
    h.core = pw_context_connect(h.context, nullptr, 0);
    if (h.core == nullptr) {
        std::fprintf(stderr, "%s Failed to connect stream: %s\n", setup.tag, std::strerror(errno));
        stop_stream(h);
        return false;
    }
    pw_properties* props = pw_properties_new(nullptr, nullptr);
    for (const auto& [key, value] : properties) pw_properties_set(props, key.c_str(), value.c_str());

    // Ownership of props passes to the library, also on failure.
    h.stream = pw_stream_new(h.core, setup.stream_name, props);
    if (h.stream == nullptr) {
        std::fprintf(stderr, "%s Failed to create PipeWire stream\n", setup.tag);
        stop_stream(h);
        return false;
    }
    pw_stream_add_listener(h.stream, &h.listener, events, user_data);

    // Only needs to live until pw_stream_connect returns.
    std::uint8_t pod_buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(pod_buffer, sizeof(pod_buffer));
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_S16_LE;
    info.flags = 0;
    info.rate = SAMPLE_RATE;
    info.channels = 1;
    if (output) info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};

    // A source starts paused: it runs once something links to it.
    const auto flags = static_cast<pw_stream_flags>((output ? PW_STREAM_FLAG_INACTIVE : PW_STREAM_FLAG_AUTOCONNECT) |
                                                    PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
    const int r = pw_stream_connect(h.stream, output ? PW_DIRECTION_OUTPUT : PW_DIRECTION_INPUT, PW_ID_ANY, flags,
                                    params, 1);
    if (r < 0) {
        std::fprintf(stderr, "%s Failed to connect stream: %s\n", setup.tag, std::strerror(-r));
        stop_stream(h);
        return false;
    }
    // Everything exists and is connected before the loop thread runs, so the
    // thread loop's lock is never needed.
    if (before_run) before_run(h);
    pw_thread_loop_start(h.loop);
    if (setup.started_line != nullptr) std::printf("%s\n", setup.started_line);
    return true;
}

void stop_stream(StreamHandles& h) {
    if (h.loop != nullptr) pw_thread_loop_stop(h.loop);
    if (h.stream != nullptr) {
        pw_stream_destroy(h.stream);
        h.stream = nullptr;
    }
    if (h.core != nullptr) {
        pw_core_disconnect(h.core);
        h.core = nullptr;
    }
    if (h.context != nullptr) {
        pw_context_destroy(h.context);
        h.context = nullptr;
    }
    if (h.loop != nullptr) {
        pw_thread_loop_destroy(h.loop);
        h.loop = nullptr;
    }
}

StreamTime stream_time(pw_stream* stream) {
    pw_time t{};
    if (pw_stream_get_time_n(stream, &t, sizeof(t)) < 0 || t.now <= 0) return {TimedRing::kNever, 0, 0};
    return {t.now, t.buffered, t.rate.denom};
}

std::int64_t converter_ns(std::uint64_t buffered, std::uint32_t input_rate) {
    // A report without a rate, or a count past any resampler's (a second's
    // worth), says nothing to go by.
    if (input_rate == 0 || buffered >= input_rate) return 0;
    return static_cast<std::int64_t>(buffered * 1000000000ULL / input_rate);
}

SampleTime cycle_time(std::int64_t ns) {
    if (ns == TimedRing::kNever) return TimedRing::kNever;
    // The cycle's start on the monotonic clock, which every driver in the
    // server reports on: the microphone and the reference may follow two
    // different devices, whose tick counters share no origin. Under one
    // driver both streams see the same value in the same cycle.
    return ns / kNanosPerSample;
}

void push_held(TimedRing& ring, const HeldChunk* chunks, std::size_t n, std::int64_t ns) {
    // The newest chunk is this cycle's; each older one ends where the next
    // begins.
    std::int64_t after = 0;
    for (std::size_t i = 0; i < n; ++i) after += chunks[i].count;
    for (std::size_t i = 0; i < n; ++i) {
        after -= chunks[i].count;
        if (chunks[i].count == 0) continue;
        // A refused buffer is counted by the ring; nothing here may log.
        if (ns == TimedRing::kNever) {
            (void)ring.push(chunks[i].samples, chunks[i].count);
        } else {
            const std::int64_t at = ns - after * kNanosPerSample;
            (void)ring.push(chunks[i].samples, chunks[i].count, cycle_time(at), at);
        }
    }
}

void drain_buffers(pw_stream* stream, TimedRing& ring) {
    // Every buffer waiting, not one per call: should a callback ever find
    // two, taking one would leave a buffer behind for good, each one after
    // it then stamped a cycle later than it was captured.
    pw_buffer* held[kMaxHeldBuffers];
    HeldChunk chunks[kMaxHeldBuffers];
    std::size_t n = 0;
    while (n < kMaxHeldBuffers) {
        pw_buffer* buffer = pw_stream_dequeue_buffer(stream);
        if (buffer == nullptr) break;
        chunks[n] = HeldChunk{nullptr, 0};
        const spa_buffer* spa = buffer->buffer;
        if (spa != nullptr && spa->n_datas > 0 && spa->datas[0].data != nullptr && spa->datas[0].chunk != nullptr) {
            const spa_data& plane = spa->datas[0];
            const ChunkSamples where = chunk_samples(plane.maxsize, plane.chunk->offset, plane.chunk->size);
            chunks[n] = HeldChunk{
                reinterpret_cast<const short*>(static_cast<const std::uint8_t*>(plane.data) + where.byte_offset),
                where.count};
        }
        held[n++] = buffer;
    }
    const StreamTime time = stream_time(stream);
    push_held(ring, chunks, n, time.cycle_ns);
    ring.note_converter_ns(converter_ns(time.buffered, time.graph_rate));
    for (std::size_t i = 0; i < n; ++i) pw_stream_queue_buffer(stream, held[i]);
}

void log_state_change(const char* tag, int old_state, int new_state, const char* error) {
    std::printf("%s State: %s -> %s", tag, pw_stream_state_as_string(static_cast<pw_stream_state>(old_state)),
                pw_stream_state_as_string(static_cast<pw_stream_state>(new_state)));
    if (error != nullptr) {
        // The state line is on stdout, the error on stderr; flush so they
        // arrive in that order on a shared terminal.
        std::fflush(stdout);
        std::fprintf(stderr, " (error: %s)", error);
    }
    std::printf("\n");
}

void report_failure(const StreamErrorHandler& handler, int new_state, const char* error) {
    if (!handler) return;
    if (error != nullptr) {
        handler(error);
    } else if (new_state == PW_STREAM_STATE_ERROR) {
        handler("unknown error");
    }
}
