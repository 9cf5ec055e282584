/*
 * Passes frames to the capture chain and logs how its start went; the two-call form holds one
 * reference frame between render and capture.
 */
#include "processing/apm_processor.h"

#include <cstdio>
#include <cstring>


APMProcessor::APMProcessor(bool log_echo_delay, bool log_start) : chain(log_echo_delay), log_start(log_start) {}

bool APMProcessor::initialize() {
    int error = 0;
    if (!chain.initialize(error)) {
        if (error == -1) {
            std::fprintf(stderr, "[apm] Failed to create AudioProcessing instance\n");
        } else {
            std::fprintf(stderr, "[apm] Initialization failed with error: %d\n", error);
        }
        return false;
    }
    if (log_start) std::printf("[apm] Initialized (AEC + NS_High + AGC)\n");
    return true;
}

void APMProcessor::process_render(const std::int16_t* samples) {
    // A second render before the next capture replaces the first; frames do not queue.
    std::memcpy(pending, samples, sizeof pending);
    has_pending = true;
}

void APMProcessor::process_capture(const std::int16_t* input, std::int16_t* output) {
    const CaptureTaps& t = chain.process(input, has_pending ? pending : nullptr, false);
    // A reference serves one capture only: without a new render, the next capture passes null.
    has_pending = false;
    std::memcpy(output, t.cleaned, FRAME_SAMPLES * sizeof(std::int16_t));
}
