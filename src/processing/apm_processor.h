#pragma once

#include <cstdint>
#include <memory>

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
// `delay_agnostic` off only for tests that show what the mode buys.
AudioProcessingBuild build_audio_processing(bool delay_agnostic = true);

// The WebRTC audio processing module set up for 10 ms frames of 16 kHz mono:
// echo cancellation against the render reference, high-pass filter, high
// noise suppression and adaptive digital gain. Used by one thread at a time:
// initialize on the main thread, then only the processing thread.
class APMProcessor {
public:
    // Fixed estimate of the render-to-capture delay, given before every
    // capture frame; delay-agnostic mode refines it from the signals.
    static constexpr int kStreamDelayMs = 35;

    APMProcessor();
    ~APMProcessor();
    APMProcessor(const APMProcessor&) = delete;
    APMProcessor& operator=(const APMProcessor&) = delete;

    // Creates (or replaces) the instance and configures it. False, with a
    // line on stderr, when the library cannot be created or initialized.
    [[nodiscard]] bool initialize();
    // Feeds one 160-sample reference frame; nothing without an instance.
    void process_render(const std::int16_t* frame);
    // Always writes 160 samples: cleaned, or the input unchanged when there
    // is no instance or the library fails on this frame.
    void process_capture(const std::int16_t* input, std::int16_t* output);

    // For tests and tools that read the configuration back.
    [[nodiscard]] webrtc::AudioProcessing* instance() const { return apm.get(); }

private:
    std::unique_ptr<webrtc::AudioProcessing> apm;
};
