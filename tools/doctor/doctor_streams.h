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
class DoctorCapture : public PipeWireStream {
public:
    enum class Source { Microphone, Monitor };
    DoctorCapture(TimedRing& ring, Source source, const std::string& device);
};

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
