#include "processing/clean_up.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <cmath>

#include "processing/library_instance.h"

CleanUp::CleanUp() = default;
CleanUp::~CleanUp() = default;

bool CleanUp::initialize(int& error) {
    AudioProcessingBuild n = build_audio_processing({false, true, false});
    suppressor.swap(n.instance);
    AudioProcessingBuild g = build_audio_processing({false, false, true});
    gain_control.swap(g.instance);
    level_now = webrtc::NoiseSuppression::kHigh;  // as a new instance is built
    error = !ready() ? -1 : n.init_error != 0 ? n.init_error : g.init_error;
    return error == 0;
}

void CleanUp::process(CaptureFrame& f) {
    since_far = f.far_sounding ? 0 : std::min(since_far + 1, kGainHoldFrames);
    f.far_in_signal = since_far < kGainHoldFrames;
    const int level = f.talking                          ? webrtc::NoiseSuppression::kLow
                      : f.far_in_signal && f.echo_learned ? webrtc::NoiseSuppression::kModerate
                                                          : webrtc::NoiseSuppression::kHigh;
    if (level != level_now) {
        level_now = level;
        suppressor->noise_suppression()->set_level(static_cast<webrtc::NoiseSuppression::Level>(level));
    }
    capture_frame(*suppressor, f.echo_removed, denoised);
    starting_gain.apply(denoised, staged, f.far_in_signal);
    capture_frame(*gain_control, staged, f.cleaned);
    // While the far end may be in the signal the gain may not rise past
    // kHeldGain: the residual echo is never raised by more, and a user
    // talking over the far end is raised about as much as when alone.
    const double in = frame_energy(denoised);
    const double out = frame_energy(f.cleaned);
    starting_gain.observe(in, out, f.far_in_signal);
    if (f.far_in_signal && out > in * kHeldGain * kHeldGain && out > 0) {
        const double scale = kHeldGain * std::sqrt(in / out);
        for (std::size_t i = 0; i < FRAME_SAMPLES; ++i) {
            f.cleaned[i] = static_cast<std::int16_t>(std::lround(static_cast<double>(f.cleaned[i]) * scale));
        }
    }
    f.cleaned_delay_samples = f.echo_removed_delay_samples + kDelaySamples;
}
