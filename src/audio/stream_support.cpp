#include "audio/stream_support.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <cstdio>
#include <cstring>

PropertyList capture_stream_properties(const std::string& device) {
    PropertyList props = {
        {PW_KEY_MEDIA_TYPE, "Audio"},
        {PW_KEY_MEDIA_CATEGORY, "Capture"},
        {PW_KEY_MEDIA_ROLE, "Communication"},
    };
    if (device != "default") props.emplace_back(PW_KEY_TARGET_OBJECT, device);
    return props;
}

PropertyList monitor_stream_properties() {
    return {
        {PW_KEY_MEDIA_TYPE, "Audio"},
        {PW_KEY_MEDIA_CATEGORY, "Capture"},
        {PW_KEY_MEDIA_ROLE, "Communication"},
        {PW_KEY_STREAM_CAPTURE_SINK, "true"},
    };
}

ChunkSamples chunk_samples(std::uint32_t maxsize, std::uint32_t offset, std::uint32_t size) {
    if (maxsize == 0) return {0, 0};
    const std::uint32_t start = offset % maxsize;
    const std::uint32_t bytes = size < maxsize - start ? size : maxsize - start;
    return {start, bytes / 2};
}

bool start_stream(const StreamSetup& setup, const PropertyList& properties, const pw_stream_events* events,
                  void* user_data, pw_thread_loop*& loop, pw_stream*& stream) {
    loop = pw_thread_loop_new(setup.loop_name, nullptr);
    if (loop == nullptr) {
        std::fprintf(stderr, "%s Failed to create PipeWire thread loop\n", setup.tag);
        return false;
    }
    pw_properties* props = pw_properties_new(nullptr, nullptr);
    for (const auto& [key, value] : properties) pw_properties_set(props, key.c_str(), value.c_str());

    // Ownership of props passes to the library, also on failure.
    stream = pw_stream_new_simple(pw_thread_loop_get_loop(loop), setup.stream_name, props, events, user_data);
    if (stream == nullptr) {
        std::fprintf(stderr, "%s Failed to create PipeWire stream\n", setup.tag);
        pw_thread_loop_destroy(loop);
        loop = nullptr;
        return false;
    }

    // Only needs to live until pw_stream_connect returns.
    std::uint8_t pod_buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(pod_buffer, sizeof(pod_buffer));
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_S16_LE;
    info.flags = 0;
    info.rate = SAMPLE_RATE;
    info.channels = 1;
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};

    const int r = pw_stream_connect(
        stream, PW_DIRECTION_INPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                     PW_STREAM_FLAG_RT_PROCESS),
        params, 1);
    if (r < 0) {
        std::fprintf(stderr, "%s Failed to connect stream: %s\n", setup.tag, std::strerror(-r));
        pw_stream_destroy(stream);
        stream = nullptr;
        pw_thread_loop_destroy(loop);
        loop = nullptr;
        return false;
    }
    // The stream exists and is connected before the loop thread runs, so the
    // thread loop's lock is never needed.
    pw_thread_loop_start(loop);
    std::printf("%s\n", setup.started_line);
    return true;
}

void stop_stream(pw_thread_loop*& loop, pw_stream*& stream) {
    if (loop != nullptr) pw_thread_loop_stop(loop);
    if (stream != nullptr) {
        pw_stream_destroy(stream);
        stream = nullptr;
    }
    if (loop != nullptr) {
        pw_thread_loop_destroy(loop);
        loop = nullptr;
    }
}

std::uint32_t drain_one_buffer(pw_stream* stream, SampleRing& ring) {
    pw_buffer* buffer = pw_stream_dequeue_buffer(stream);
    if (buffer == nullptr) return 0;
    std::uint32_t refused = 0;
    spa_buffer* spa = buffer->buffer;
    if (spa != nullptr && spa->n_datas > 0 && spa->datas[0].data != nullptr && spa->datas[0].chunk != nullptr) {
        const spa_data& plane = spa->datas[0];
        const ChunkSamples where = chunk_samples(plane.maxsize, plane.chunk->offset, plane.chunk->size);
        const auto* samples =
            reinterpret_cast<const short*>(static_cast<const std::uint8_t*>(plane.data) + where.byte_offset);
        if (!ring.write(samples, where.count)) refused = where.count;
    }
    pw_stream_queue_buffer(stream, buffer);
    return refused;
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
