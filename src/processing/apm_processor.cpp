#include "processing/apm_processor.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr int kRate = 16000;
constexpr std::size_t kFrame = 160;

// AudioFrame's constructor leaves data_ alone, so a frame on the stack per
// call costs only the few header fields it resets.
void fill_frame(webrtc::AudioFrame& frame, const std::int16_t* samples) {
    frame.samples_per_channel_ = kFrame;
    frame.sample_rate_hz_ = kRate;
    frame.num_channels_ = 1;
    std::memcpy(frame.data_, samples, kFrame * sizeof(std::int16_t));
}

}  // namespace

void configure_components(webrtc::AudioProcessing& apm) {
    // Each component is fetched through its accessor for every call; the
    // results are not looked at (the settings are read back in the tests).
    apm.echo_cancellation()->Enable(true);
    apm.echo_cancellation()->enable_drift_compensation(false);
    apm.noise_suppression()->Enable(true);
    apm.noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
    apm.gain_control()->Enable(true);
    apm.gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital);
    apm.gain_control()->set_target_level_dbfs(3);
    apm.high_pass_filter()->Enable(true);
}

APMProcessor::APMProcessor() = default;
APMProcessor::~APMProcessor() = default;

bool APMProcessor::initialize() {
    webrtc::Config config;
    // Left on (the library's default), the experimental AGC replaces
    // gain_control() with a stand-in that ignores set_mode and
    // set_target_level_dbfs: the adaptive digital gain would never apply.
    config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
    // The real delay through an audio server depends on its cycle length and
    // the devices; a fixed 35 ms alone loses the echo beyond about +20 ms.
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));

    // The new instance is stored first; the old one goes with the reset.
    std::unique_ptr<webrtc::AudioProcessing> created(webrtc::AudioProcessing::Create(config));
    apm.swap(created);
    created.reset();
    if (!apm) {
        std::fprintf(stderr, "[apm] Failed to create AudioProcessing instance\n");
        return false;
    }
    const int r = apm->Initialize(kRate, kRate, kRate, webrtc::AudioProcessing::kMono,
                                  webrtc::AudioProcessing::kMono, webrtc::AudioProcessing::kMono);
    if (r != 0) {
        std::fprintf(stderr, "[apm] Initialization failed with error: %d\n", r);
        return false;
    }
    configure_components(*apm);
    std::printf("[apm] Initialized (AEC + NS_High + AGC)\n");
    return true;
}

void APMProcessor::process_render(const std::int16_t* samples) {
    if (!apm) return;
    webrtc::AudioFrame frame;
    fill_frame(frame, samples);
    apm->ProcessReverseStream(&frame);
}

void APMProcessor::process_capture(const std::int16_t* input, std::int16_t* output) {
    if (!apm) {
        std::memcpy(output, input, kFrame * sizeof(std::int16_t));
        return;
    }
    webrtc::AudioFrame frame;
    fill_frame(frame, input);
    apm->set_stream_delay_ms(kStreamDelayMs);
    const std::int16_t* cleaned = apm->ProcessStream(&frame) == 0 ? frame.data_ : input;
    std::memcpy(output, cleaned, kFrame * sizeof(std::int16_t));
}
