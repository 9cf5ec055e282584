#pragma once

#include <cstdint>
#include <memory>

#include "processing/echo_aligner.h"

namespace webrtc {
class AudioProcessing;
}

// The one place the daemon's processing is built, so the daemon, replay,
// the tests and the benchmarks cannot drift apart: the library created with
// the daemon's options, initialized for 16 kHz mono in, out and reverse, and
// its components set in order (echo cancellation without drift
// compensation, high noise suppression, adaptive digital gain towards 3 dB
// below full scale, high-pass filter). No output of its own.
struct AudioProcessingBuild {
    std::unique_ptr<webrtc::AudioProcessing> instance;  // empty when creation failed
    int init_error = 0;                                  // Initialize's result; components set only on 0
};
// The canceller's own delay handling. The daemon lines the echo up itself
// (EchoAligner) and tells the library a fixed delay, so the library's own
// delay search, which moves the filter only 15 s after start and then in
// steps that cost a sentence, stays off. The extended filter (128 ms rather
// than 48) was measured beside it and lost: it will not cancel an echo less
// than about 20 ms behind its reference (the library's floor on a reported
// delay), so short paths leaked, and it converged more slowly on the first
// sentence; the suppressor covers the tail past 48 ms as well.
struct CancellerOptions {
    bool delay_agnostic = false;
    bool extended_filter = false;
};
AudioProcessingBuild build_audio_processing(const CancellerOptions& options = {});

// The WebRTC audio processing module set up for 10 ms frames of 16 kHz mono:
// echo cancellation against the render reference, high-pass filter, high
// noise suppression and adaptive digital gain. Used by one thread at a time:
// initialize on the main thread, then only the processing thread.
class APMProcessor {
public:
    // The render-to-capture delay the library is told before every capture
    // frame: none, since the aligner delays the reference to match the echo.
    static constexpr int kStreamDelayMs = 0;
    // How far the cleaned audio lags the microphone (measured; the tests
    // hold the library to it): the noise suppressor's analysis window
    // overlaps the frame before, and the canceller, once it has had a
    // reference, works in 64-sample blocks behind a buffer of its own.
    static constexpr int kSuppressorDelaySamples = 96;
    static constexpr int kCancellerDelaySamples = 112;

    // False where standard output is a tool's report: `log_echo_delay` for
    // the echo delay's lines, `log_start` for initialize's line too.
    explicit APMProcessor(bool log_echo_delay = true, bool log_start = true);
    ~APMProcessor();
    APMProcessor(const APMProcessor&) = delete;
    APMProcessor& operator=(const APMProcessor&) = delete;

    // Creates (or replaces) the instance and configures it. False, with a
    // line on stderr, when the library cannot be created or initialized.
    [[nodiscard]] bool initialize();
    // One 160-sample reference frame for the next capture frame; nothing
    // without an instance. It reaches the library with that frame, delayed
    // by the echo's measured delay.
    void process_render(const std::int16_t* frame);
    // Always writes 160 samples: cleaned, or the input unchanged when there
    // is no instance or the library fails on this frame.
    void process_capture(const std::int16_t* input, std::int16_t* output);

    // The reference the library was given with the last capture frame
    // (delayed), nullptr when it was given none.
    [[nodiscard]] const std::int16_t* last_reference() const { return rendered; }
    // The canceller's output of the last capture frame before any mute: what
    // judges of its learning look at.
    [[nodiscard]] const std::int16_t* last_cancelled() const { return cancelled; }
    // The echo path changed (the reference was realigned or lost some of its
    // time, the output moved): measure its delay again.
    void echo_path_changed() { aligner.path_changed(); }
    // True once after the reference's delay moved.
    bool take_echo_moved() { return aligner.take_moved(); }
    [[nodiscard]] const EchoAligner& echo_aligner() const { return aligner; }

    // Samples the cleaned audio is behind the microphone's now.
    [[nodiscard]] int processing_delay_samples() const {
        if (!apm) return 0;
        return kSuppressorDelaySamples + (referenced ? kCancellerDelaySamples : 0);
    }

    // For tests and tools that read the configuration back.
    [[nodiscard]] webrtc::AudioProcessing* instance() const { return apm.get(); }

private:
    std::unique_ptr<webrtc::AudioProcessing> apm;
    bool log_start;
    EchoAligner aligner;
    std::int16_t pending[160] = {};
    bool has_pending = false;
    bool referenced = false;  // the instance has had a reference frame
    const std::int16_t* rendered = nullptr;
    std::int16_t cancelled[160] = {};
    float gain = 1.0f;  // of the mute, at the end of the last frame
};
