#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/pipewire_stream.h"

// The doctor's own view of the devices: the raw microphone and the default
// output's monitor, each into a ring, in no scheduling group, so when the
// two devices run on two clocks the doctor sees their drift whatever the
// daemon does.
// The third, CleanMicrophone, records the daemon's clean source by name.
class DoctorCapture : public PipeWireStream {
public:
    enum class Source { Microphone, Monitor, CleanMicrophone };
    DoctorCapture(TimedRing& ring, Source source, const std::string& device);
};

// Whether the server has a node called `name` of `media_class` right now (a
// round trip to the server); false also when it cannot be reached.
bool node_exists(const std::string& name, const std::string& media_class);

// Consumer side of a ring: appends what it holds to `into`, each sample at
// its own time counted from `start` (set from the first sample when
// kNever). A lost cycle is silence for the lost time, so the samples after
// it keep their place against another stream's; a gap over a second is a
// stream that stalled, not a lost cycle, and the samples just follow on.
void drain_in_time(TimedRing& ring, std::vector<std::int16_t>& into, SampleTime& start);

// Plays one signal into the default output, then silence. Threads: start,
// stop and the destructor on the caller's thread; the process callback on
// the stream's data thread, which only reads the signal and the atomics.
class SignalPlayer {
public:
    SignalPlayer() = default;
    ~SignalPlayer();
    SignalPlayer(const SignalPlayer&) = delete;
    SignalPlayer& operator=(const SignalPlayer&) = delete;

    // The signal stays as given until stop. False with the reason on stderr.
    [[nodiscard]] bool start(std::vector<std::int16_t> signal);
    // Silence from the next cycle on, at once (Ctrl-C).
    void mute() { muted.store(true, std::memory_order_relaxed); }
    // Samples handed to the server so far.
    [[nodiscard]] std::size_t played() const { return position.load(std::memory_order_relaxed); }
    [[nodiscard]] bool finished() const { return played() >= signal.size(); }
    // Safe in every state, repeatable.
    void stop();

private:
    static void on_process(void* data);

    StreamHandles pw;
    std::vector<std::int16_t> signal;
    std::atomic<std::size_t> position{0};
    std::atomic<bool> muted{false};
};
