#include "processing/apm_processor.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "audio/audio_format.h"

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
    apm.echo_cancellation()->Enable(true);
    apm.echo_cancellation()->enable_drift_compensation(false);
    apm.noise_suppression()->Enable(true);
    apm.noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
    apm.gain_control()->Enable(true);
    apm.gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital);
    apm.gain_control()->set_target_level_dbfs(3);
    apm.high_pass_filter()->Enable(true);
    return b;
}

APMProcessor::APMProcessor(bool log_echo_delay, bool log_start) : log_start(log_start), aligner(log_echo_delay) {}
APMProcessor::~APMProcessor() = default;

bool APMProcessor::initialize() {
    AudioProcessingBuild b = build_audio_processing();
    // The new instance is stored first; the old one goes with the swap's other side.
    apm.swap(b.instance);
    b.instance.reset();
    referenced = false;
    if (!apm) {
        std::fprintf(stderr, "[apm] Failed to create AudioProcessing instance\n");
        return false;
    }
    if (b.init_error != 0) {
        std::fprintf(stderr, "[apm] Initialization failed with error: %d\n", b.init_error);
        return false;
    }
    if (log_start) std::printf("[apm] Initialized (AEC + NS_High + AGC)\n");
    return true;
}

void APMProcessor::process_render(const std::int16_t* samples) {
    if (!apm) return;
    std::memcpy(pending, samples, sizeof pending);
    has_pending = true;
}

void APMProcessor::process_capture(const std::int16_t* input, std::int16_t* output) {
    if (!apm) {
        std::memcpy(output, input, FRAME_SAMPLES * sizeof(std::int16_t));
        return;
    }
    rendered = aligner.align(has_pending ? pending : nullptr, input);
    has_pending = false;

    webrtc::AudioFrame frame;
    if (rendered != nullptr) {
        fill_frame(frame, rendered);
        apm->ProcessReverseStream(&frame);
        referenced = true;
    }
    fill_frame(frame, input);
    apm->set_stream_delay_ms(kStreamDelayMs);
    const std::int16_t* cleaned = apm->ProcessStream(&frame) == 0 ? frame.data_ : input;
    std::memcpy(cancelled, cleaned, sizeof cancelled);
    aligner.observe(input, cancelled);
    // The mute fades over one frame each way, so it never clicks.
    const float target = aligner.muting() ? 0.0f : 1.0f;
    if (target == 1.0f && gain == 1.0f) {
        std::memcpy(output, cancelled, sizeof cancelled);
        return;
    }
    const float step = (target - gain) / static_cast<float>(FRAME_SAMPLES);
    for (std::size_t i = 0; i < FRAME_SAMPLES; ++i) {
        gain += step;
        output[i] = static_cast<std::int16_t>(std::lround(static_cast<float>(cancelled[i]) * gain));
    }
    gain = target;
}
