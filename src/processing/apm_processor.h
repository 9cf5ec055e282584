#pragma once

#include <cstdint>

#include "processing/capture_chain.h"

// The daemon's processing as the pipeline holds it: the capture chain for
// 10 ms frames of 16 kHz mono, with the library's instances made on
// initialize. Used by one thread at a time: initialize on the main thread,
// then only the processing thread.
class APMProcessor {
public:
    // False where standard output is a tool's report: `log_echo_delay` for
    // the echo delay's lines, `log_start` for initialize's line too.
    explicit APMProcessor(bool log_echo_delay = true, bool log_start = true);
    APMProcessor(const APMProcessor&) = delete;
    APMProcessor& operator=(const APMProcessor&) = delete;

    // Creates (or replaces) the library's instances and configures them.
    // False, with a line on stderr, when the library cannot be created or
    // initialized.
    [[nodiscard]] bool initialize();

    // One microphone frame through the chain (see CaptureChain::process).
    const CaptureTaps& process(const std::int16_t* mic, const std::int16_t* reference, bool path_changed) {
        return chain.process(mic, reference, path_changed);
    }

    // The same as a pair of calls: a reference frame for the next capture
    // frame, then the capture frame, which always gets 160 samples back
    // (cleaned, or the input unchanged without an instance).
    void process_render(const std::int16_t* frame);
    void process_capture(const std::int16_t* input, std::int16_t* output);

    [[nodiscard]] const CaptureChain& capture_chain() const { return chain; }
    // The detector's threshold (frame rms): the residual echo is kept under it.
    void set_detector_threshold(float rms) { chain.set_detector_threshold(rms); }

private:
    CaptureChain chain;
    bool log_start;
    std::int16_t pending[kFrameSamples] = {};
    bool has_pending = false;
};
