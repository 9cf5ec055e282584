#pragma once

#include <pipewire/stream.h>
#include <pipewire/thread-loop.h>

#include <string>

#include "audio/audio_format.h"
#include "audio/stream_support.h"

// Threads: constructor, start, stop and destructor on the main thread;
// on_process on the media library's real-time thread (the ring's only
// producer); on_stream_state_changed on the stream's loop thread, reading
// only on_error, which is set before start.
// The thread loop's lock is never taken: the stream is connected before the
// loop thread starts, and stop ends that thread before destroying the stream.
class PipeWireMonitor {
public:
    PipeWireMonitor(TimedRing& ring, std::string device);
    ~PipeWireMonitor();
    // The library holds this object's address as callback data.
    PipeWireMonitor(const PipeWireMonitor&) = delete;
    PipeWireMonitor& operator=(const PipeWireMonitor&) = delete;

    // Once, after pw_init. False with the reason on stderr; the object is then
    // as constructed.
    [[nodiscard]] bool start();
    // Safe in every state, repeatable, and after pw_deinit once stopped.
    void stop();

    // Before start: told when the stream fails or loses the server.
    void set_error_handler(StreamErrorHandler handler) { on_error = std::move(handler); }

    static void on_process(void* data);
    static void on_stream_state_changed(void* data, enum pw_stream_state old, enum pw_stream_state state,
                                        const char* error);

private:
    TimedRing& ring;
    std::string device;
    bool running = false;
    StreamHandles pw;
    StreamErrorHandler on_error;  // set before start, then only read (loop thread)
};
