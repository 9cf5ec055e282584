#pragma once

#include <pipewire/stream.h>

#include <string>

#include "audio/source_feed.h"
#include "audio/stream_support.h"

// The clean microphone: an Audio/Source node that any program records from,
// carrying the frames the processing thread hands to `feed`.
//
// Threads: constructor, start, stop and destructor on the main thread;
// on_process on the context's real-time data thread (the feed's only
// consumer); on_state_changed on the stream's loop thread. As with the
// capture streams, destroying the stream is what keeps on_process off a feed
// that is going away.
class PipeWireSource {
public:
    PipeWireSource(SourceFeed& feed, std::string node_name, std::string link_group);
    ~PipeWireSource();
    PipeWireSource(const PipeWireSource&) = delete;
    PipeWireSource& operator=(const PipeWireSource&) = delete;

    // Once, after pw_init. False with the reason on stderr.
    [[nodiscard]] bool start();
    // Safe in every state, repeatable. The node leaves the graph before this
    // returns, so consumers see it go rather than stall on it.
    void stop();

    [[nodiscard]] const std::string& name() const { return node_name; }

private:
    static void on_process(void* data);
    static void on_state_changed(void* data, enum pw_stream_state old, enum pw_stream_state state, const char* error);
    static const pw_stream_events events;

    SourceFeed& feed;
    std::string node_name;
    std::string link_group;
    StreamHandles pw;
};
