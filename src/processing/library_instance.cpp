#include "processing/library_instance.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <cstring>

#include "processing/frame_dsp.h"

namespace {

// AudioFrame's constructor leaves data_ alone, so a frame on the stack per
// call costs only the few header fields it resets.
void fill_frame(webrtc::AudioFrame& frame, const std::int16_t* samples) {
    frame.samples_per_channel_ = FRAME_SAMPLES;
    frame.sample_rate_hz_ = SAMPLE_RATE;
    frame.num_channels_ = 1;
    std::memcpy(frame.data_, samples, FRAME_SAMPLES * sizeof(std::int16_t));
}

}  // namespace

AudioProcessingBuild build_audio_processing(const CancellerOptions& options) {
    webrtc::Config config;
    // Left on (the library's default), the experimental AGC replaces
    // gain_control() with a stand-in that ignores set_mode and
    // set_target_level_dbfs: the adaptive digital gain would never apply.
    config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(options.delay_agnostic));
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(options.extended_filter));

    AudioProcessingBuild b;
    b.instance.reset(webrtc::AudioProcessing::Create(config));
    if (!b.instance) return b;
    b.init_error = b.instance->Initialize(SAMPLE_RATE, SAMPLE_RATE, SAMPLE_RATE, webrtc::AudioProcessing::kMono,
                                          webrtc::AudioProcessing::kMono, webrtc::AudioProcessing::kMono);
    if (b.init_error != 0) return b;
    // Each component is fetched through its accessor for every call; the
    // results are not looked at (the settings are read back in the tests).
    webrtc::AudioProcessing& apm = *b.instance;
    if (options.echo) {
        apm.echo_cancellation()->Enable(true);
        apm.echo_cancellation()->enable_drift_compensation(false);
        apm.echo_cancellation()->set_suppression_level(
            static_cast<webrtc::EchoCancellation::SuppressionLevel>(options.suppression));
    }
    if (options.noise) {
        apm.noise_suppression()->Enable(true);
        apm.noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
    }
    if (options.gain) {
        apm.gain_control()->Enable(true);
        apm.gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital);
        apm.gain_control()->set_target_level_dbfs(3);
    }
    if (options.noise) apm.high_pass_filter()->Enable(true);
    return b;
}

void render_frame(webrtc::AudioProcessing& apm, const std::int16_t* reference) {
    webrtc::AudioFrame frame;
    fill_frame(frame, reference);
    apm.ProcessReverseStream(&frame);
}

void capture_frame(webrtc::AudioProcessing& apm, const std::int16_t* in, std::int16_t* out) {
    webrtc::AudioFrame frame;
    fill_frame(frame, in);
    apm.set_stream_delay_ms(0);
    std::memcpy(out, apm.ProcessStream(&frame) == 0 ? frame.data_ : in, FRAME_SAMPLES * sizeof(std::int16_t));
}
