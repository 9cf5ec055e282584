#pragma once

#include <pipewire/core.h>
#include <pipewire/stream.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "audio/source_feed.h"
#include "audio/stream_support.h"

// What a source is called where people see it.
struct SourceLabels {
    const char* tag;          // of its log lines
    const char* stream_name;  // its stream's name in the graph
    const char* description;  // the node's, as pickers show it
    const char* what;         // in its start line
};
inline constexpr SourceLabels kCleanMicrophone{"[source]", "olvarn-clean-mic", "Olvarn clean microphone",
                                               "the clean microphone"};
inline constexpr SourceLabels kEchoCancelledMicrophone{"[aec-source]", "olvarn-aec-mic",
                                                       "Olvarn echo-cancelled microphone",
                                                       "the echo-cancelled microphone"};

// A microphone of the daemon's: an Audio/Source node that any program
// records from, carrying the frames the processing thread hands to `feed`
// (the clean microphone, or the one with only the echo removed).
//
// In the microphone's scheduling group the server runs the node every cycle,
// recorded or not; so the node follows the links made to it and is paused
// while it has none (a callback then, between the last link going and the
// pause, hands the graph silence without touching the feed, whose producer
// stops writing).
//
// Threads: constructor, start, stop and destructor on the main thread;
// on_process on the context's real-time data thread (the feed's only
// consumer); on_state_changed and the registry events on the stream's loop
// thread, which owns `links`; `linked` is how the data thread hears of them.
// As with the capture streams, destroying the stream is what keeps
// on_process off a feed that is going away.
class PipeWireSource {
public:
    PipeWireSource(SourceFeed& feed, std::string node_name, std::string link_group,
                   const SourceLabels& labels = kCleanMicrophone);
    ~PipeWireSource();
    PipeWireSource(const PipeWireSource&) = delete;
    PipeWireSource& operator=(const PipeWireSource&) = delete;

    // Once, after pw_init. False with the reason on stderr.
    [[nodiscard]] bool start();
    // Safe in every state, repeatable. The node leaves the graph before this
    // returns, so consumers see it go rather than stall on it.
    void stop();

    [[nodiscard]] const std::string& name() const { return node_name; }
    // Before start: told when the node fails (format negotiation, a node
    // error) or loses the server.
    void set_error_handler(StreamErrorHandler handler) { on_error = std::move(handler); }

private:
    static void on_process(void* data);
    static void on_state_changed(void* data, enum pw_stream_state old, enum pw_stream_state state, const char* error);
    static void on_global(void* data, std::uint32_t id, std::uint32_t permissions, const char* type,
                          std::uint32_t version, const spa_dict* props);
    static void on_global_remove(void* data, std::uint32_t id);
    static const pw_stream_events events;
    static const pw_registry_events registry_events;
    void count_links();

    SourceFeed& feed;
    const SourceLabels labels;
    std::string node_name;
    std::string link_group;
    StreamHandles pw;
    pw_registry* registry = nullptr;
    spa_hook registry_listener{};
    std::vector<std::pair<std::uint32_t, std::uint32_t>> links;  // link id, its output node (loop thread)
    // Written by the loop thread, read by the data thread: a hint per cycle,
    // the feed's own ring carries the data, so relaxed.
    std::atomic<bool> linked{false};
    StreamErrorHandler on_error;  // set before start, then only read (loop thread)
};
