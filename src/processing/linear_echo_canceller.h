#pragma once

#include <cstdint>

struct SpeexEchoState_;

// A linear echo canceller ahead of the library's: speexdsp's multidelay
// block frequency-domain filter on the reference the aligner has already
// lined up with the echo. The library's own linear filter spans 48 ms and
// leaves the rest of a room to its suppressor, which has no double-talk
// detector and takes a user 10-20 dB under the echo for echo. This filter
// spans a room's tail, so what reaches the suppressor is mostly the user,
// and its step size falls on its own when the residual holds more than the
// echo it models (a user talking over the far end), so double talk does not
// make it diverge.
//
// Sample-aligned: its output is the frame it was given, less the echo. One
// caller; allocates only in its constructor.
class LinearEchoCanceller {
public:
    // 300 ms behind the aligned reference: the aligner's 12 ms margin and a
    // living room's reverberation (RT60 about 0.4 s: at 200 ms the tail
    // beyond the filter held the echo to 24 dB down; at 300 ms to 33).
    static constexpr int kFilterMs = 300;

    LinearEchoCanceller();
    ~LinearEchoCanceller();
    LinearEchoCanceller(const LinearEchoCanceller&) = delete;
    LinearEchoCanceller& operator=(const LinearEchoCanceller&) = delete;

    [[nodiscard]] bool ready() const { return state != nullptr; }
    // One 160-sample frame. `reference` null: nothing played then, and the
    // filter is given silence so its history stays in step with the echo.
    // Without a state the microphone passes through.
    void process(const std::int16_t* mic, const std::int16_t* reference, std::int16_t* out);
    // The echo path changed: what the filter learned is another room's.
    void reset();

private:
    SpeexEchoState_* state = nullptr;
    std::int16_t silence[160] = {};
};
