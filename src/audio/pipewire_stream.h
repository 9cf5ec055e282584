#pragma once

#include <pipewire/stream.h>

#include <string>

#include "audio/link_watch.h"
#include "audio/stream_support.h"

// One capture stream into a ring: what the microphone and the echo reference
// streams are, apart from their names and properties.
//
// Threads: constructor, start, stop and destructor on the main thread;
// on_process on the context's real-time data thread (the ring's only
// producer); on_state_changed on the stream's loop thread, reading only
// on_error, which is set before start. The thread loop's lock is never
// taken: the stream is connected before the loop thread starts.
//
// What keeps on_process off a stream (and a ring) that is going away is
// destroying the stream: pw_stream_destroy takes the stream out of the data
// thread's graph and returns only once no process callback runs or will
// run. Stopping the loop thread alone does not stop the data thread.
class PipeWireStream {
public:
    ~PipeWireStream();
    // The library holds this object's address as callback data.
    PipeWireStream(const PipeWireStream&) = delete;
    PipeWireStream& operator=(const PipeWireStream&) = delete;

    // Once, after pw_init. False with the reason on stderr; the object is then
    // as constructed.
    [[nodiscard]] bool start();
    // Safe in every state, repeatable, and after pw_deinit once stopped.
    void stop();

    // Before start: told when the stream fails or loses the server.
    void set_error_handler(StreamErrorHandler handler) { on_error = std::move(handler); }

    // The node the stream is linked to now, empty when none.
    [[nodiscard]] std::string linked_node() const { return links.linked_name(); }
    // Times the server moved the stream from one device to another.
    [[nodiscard]] const std::atomic<std::uint32_t>& moves() const { return links.moves(); }

protected:
    // `wanted`: the device asked for, empty when the stream follows the default.
    PipeWireStream(TimedRing& ring, const StreamSetup& setup, PropertyList properties, std::string wanted = {});

private:
    static void on_process(void* data);
    static void on_state_changed(void* data, enum pw_stream_state old, enum pw_stream_state state, const char* error);
    static const pw_stream_events events;

    TimedRing& ring;
    const StreamSetup& setup;  // static storage, in the subclass's unit
    PropertyList properties;
    StreamHandles pw;
    StreamErrorHandler on_error;  // set before start, then only read (loop thread)
    LinkWatch links;              // on the loop thread while it runs
};
