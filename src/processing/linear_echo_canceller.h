#pragma once

#include <cstdint>

#include "processing/block_echo_filter.h"
#include "processing/capture_frame.h"

struct SpeexEchoState_;

// A linear echo canceller ahead of the library's, on the reference the
// aligner has already lined up with the echo. The library's own linear
// filter spans 48 ms and leaves the rest of a room to its suppressor, which
// has no double-talk detector and takes a user 10-20 dB under the echo for
// echo. This stage spans a room's tail, so what reaches the suppressor is
// mostly the user.
//
// Two filters run side by side and the frame comes from the one whose error
// has lately been the smaller: speexdsp's multidelay block filter, whose step
// falls on its own when the residual holds more than the echo it models (a
// user talking over the far end) and which settles deepest (on music in a
// reverberant room 3-10 dB deeper than the other after 20 s), but which
// takes 8-10 s to learn a room; and a BlockEchoFilter, 15 dB down after 2 s.
// A user talking raises both errors alike, so the choice stays with the echo.
// Once speexdsp's has caught up, the fast filter stops until the echo path
// changes.
//
// Sample-aligned: its output is the frame it was given, less the echo. One
// caller; allocates only in its constructor.
class LinearEchoCanceller {
public:
    // 300 ms behind the aligned reference: the aligner's 12 ms margin and a
    // living room's reverberation (RT60 about 0.4 s).
    static constexpr int kFilterMs = 300;

    LinearEchoCanceller();
    ~LinearEchoCanceller();
    LinearEchoCanceller(const LinearEchoCanceller&) = delete;
    LinearEchoCanceller& operator=(const LinearEchoCanceller&) = delete;

    [[nodiscard]] bool ready() const { return state != nullptr; }
    // One 160-sample frame. `reference` null: nothing played then, and the
    // filter is given silence so its history stays in step with the echo.
    // `resting` (FarEndRest): the microphone passes through and the filters
    // neither run nor learn. Without a state the microphone passes through.
    void process(const std::int16_t* mic, const std::int16_t* reference, bool resting, std::int16_t* out);
    void process(const std::int16_t* mic, const std::int16_t* reference, std::int16_t* out);
    // The chain's stage: reads mic, reference and far_resting; writes linear
    // and linear_trusted. Short of a rest it runs on every frame, quiet or
    // not: skipped over the far end's pauses, its filters' memories came
    // back stale after an output move.
    void process(CaptureFrame& f);
    // The echo path changed: what the filter learned is another room's.
    void reset();

    // Trusted once a window of this many frames of far end that the
    // microphone hears shows the output this far below the input: until
    // then the library's canceller on the microphone is the better (the
    // filter converges over a second or two of far end).
    static constexpr int kTrustWindowFrames = 10;
    static constexpr double kTrustedDb = 18.0;
    [[nodiscard]] bool trusted() const { return trusted_; }

    // The errors are compared over about half a second; the other filter
    // takes over once its error is this far under the one in use.
    static constexpr double kSwitchDb = 1.0;
    // speexdsp's filter, kCaughtUpDepthDb under the microphone and never
    // kCaughtUpWithinDb behind the fast one over this many frames of far
    // end, has caught up: the fast one stops until the echo path changes
    // (it settles no deeper, and speexdsp's goes on deepening). It stops as
    // well after kGiveUpFrames of far end.
    static constexpr int kCaughtUpFrames = 500;
    static constexpr double kCaughtUpDepthDb = 15.0;
    static constexpr double kCaughtUpWithinDb = 3.0;
    static constexpr int kGiveUpFrames = 6000;
    [[nodiscard]] bool fast_filter_running() const { return fast_running; }

private:
    void filter(const std::int16_t* mic, const std::int16_t* reference, std::int16_t* out);
    void judge_trust(const CaptureFrame& f);

    SpeexEchoState_* state = nullptr;
    BlockEchoFilter fast;
    std::int16_t silence[160] = {};
    std::int16_t slow_out[160] = {};
    std::int16_t fast_out[160] = {};
    double slow_error = 0.0;
    double fast_error = 0.0;
    bool fast_used = true;  // the frame comes from the fast filter
    bool fast_running = true;
    int caught_up = 0;  // frames of far end speexdsp's has been as deep, since it was last behind
    int far_frames = 0;  // frames of far end since the fast filter started
    double mic_level = 0.0;  // the microphone's energy, smoothed as the errors are
    bool was_resting = false;  // the frame before rested
    bool trusted_ = false;
    int trust_window = 0;
    double trust_in = 0.0;
    double trust_out = 0.0;
};
