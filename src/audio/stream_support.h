#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <spa/utils/hook.h>

#include "audio/audio_format.h"
#include "audio/timed_ring.h"

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_stream;
struct pw_stream_events;
struct pw_buffer;

// The steps of a capture stream, as PipeWireStream takes them.

using PropertyList = std::vector<std::pair<std::string, std::string>>;

// One scheduling group for the two streams, so the server drives both from
// one device and rate-matches the other to it, as its own echo-cancel and
// loopback modules do; empty under the test setting that turns it off.
std::string echo_group();
// Shared by the microphone stream and the clean source while the source is
// published: the session manager never links a stream to a node of its own
// link group, so the microphone cannot capture the daemon's own output, even
// when that is the default source or named as the device.
std::string clean_source_link_group();
// The microphone's properties: a target only when the device is not exactly
// "default" (case-sensitive; the empty text is a target too); a link group
// only when one is given.
PropertyList capture_stream_properties(const std::string& device, const std::string& group,
                                       const std::string& link_group = {});
// The clean source: an Audio/Source node named `node_name`, in the
// microphone's scheduling group so it runs on the microphone's clock.
PropertyList clean_source_properties(const std::string& node_name, const std::string& group,
                                     const std::string& link_group,
                                     const std::string& description = "Olvarn clean microphone");
// The monitor's: never a target; capture the default sink's monitor.
PropertyList monitor_stream_properties(const std::string& group);

// Where a buffer's samples are: the chunk's offset taken modulo the plane's
// size, and never past the mapped memory. An odd trailing byte is ignored.
struct ChunkSamples {
    std::uint32_t byte_offset;
    std::uint32_t count;
};
ChunkSamples chunk_samples(std::uint32_t maxsize, std::uint32_t offset, std::uint32_t size);

struct StreamSetup {
    const char* tag;          // "[capture]" or "[monitor]"
    const char* loop_name;    // thread loop name
    const char* stream_name;  // name in the server's graph
    const char* started_line;
};

// What one stream owns; all null while not started. The stream has a
// context of its own, so the two streams' data threads are separate, as
// they were with simple streams.
struct StreamHandles {
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};  // the stream's events; lives as long as the stream
};

// Creates the thread loop, a context with the real-time client configuration,
// the connection and the stream, connects the stream with the one S16LE /
// 16 kHz / mono format, then starts the loop thread. On failure logs the
// reason, releases what was made and leaves every handle null.
// A capture stream is linked by the session manager; a source (`output`)
// is a node that others link to, with its one channel marked mono.
// `before_run`, when given, runs once everything is connected and before the
// loop thread starts (what else listens on the connection is added there).
bool start_stream(const StreamSetup& setup, const PropertyList& properties, const pw_stream_events* events,
                  void* user_data, StreamHandles& handles, bool output = false,
                  const std::function<void(StreamHandles&)>& before_run = {});
// Ends the loop thread, then destroys the stream: once that returns no
// process callback runs (see PipeWireStream). With null handles it makes no
// library call.
void stop_stream(StreamHandles& handles);

// A stream's time report at this cycle: its start on the server's clock in
// ns (TimedRing::kNever when the stream has no report yet), the samples its
// own converter holds between the graph and us, and the graph's rate.
struct StreamTime {
    std::int64_t cycle_ns;
    std::uint64_t buffered;
    std::uint32_t graph_rate;
};
StreamTime stream_time(pw_stream* stream);
// How long those samples are in ns. PipeWire 0.3.65 counts them at its
// resampler's input: at the graph's rate for a capture stream, at ours for
// a stream we play (checked against a recording of both microphones).
std::int64_t converter_ns(std::uint64_t buffered, std::uint32_t input_rate);
// The same in samples: graph time of the cycle's first sample.
SampleTime cycle_time(std::int64_t ns);

// The samples of one dequeued buffer.
struct HeldChunk {
    const short* samples;
    std::uint32_t count;
};
// Stores the chunks (oldest first) that one callback found, the newest
// stamped with the cycle's start `ns` (or unclocked if kNever), each older
// one as ending where the next begins.
void push_held(TimedRing& ring, const HeldChunk* chunks, std::size_t n, std::int64_t ns);
// Real-time path: dequeues every waiting buffer, stores each one's samples in
// the ring whole with the time it was captured (the newest this cycle's, the
// older ones just before it) and queues them back. The ring counts what it
// refuses.
void drain_buffers(pw_stream* stream, TimedRing& ring);

void log_state_change(const char* tag, int old_state, int new_state, const char* error);

// Told, on the stream's loop thread, that the stream failed or lost the
// server, with the library's reason.
using StreamErrorHandler = std::function<void(const char* reason)>;
// A state change that carries an error text (the error state, or a drop to
// unconnected when the server goes away) is a failure to report.
void report_failure(const StreamErrorHandler& handler, int new_state, const char* error);
