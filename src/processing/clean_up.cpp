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

namespace {

double level_dbfs(double energy) {
    return energy > 0 ? 10.0 * std::log10(energy / frame_energy_at(1.0)) : -120.0;
}

}  // namespace

void CleanUp::set_detector_threshold(float rms) {
    threshold_dbfs = rms > 0 ? 20.0 * std::log10(static_cast<double>(rms)) : -120.0;
}

void CleanUp::process(CaptureFrame& f) {
    // Anything playing counts, not only what sounds above -50 dBFS: a quiet
    // passage through a speaker turned up reaches the microphone as loud as
    // a user, and its residual must not be raised either.
    const bool far_plays = f.reference != nullptr && frame_energy(f.reference) > kFarEndPlayingEnergy;
    since_far = far_plays ? 0 : std::min(since_far + 1, kGainHoldFrames);
    f.far_in_signal = since_far < kGainHoldFrames;
    const int level = f.talking                          ? webrtc::NoiseSuppression::kLow
                      : f.far_in_signal && f.echo_learned ? webrtc::NoiseSuppression::kModerate
                                                          : webrtc::NoiseSuppression::kHigh;
    if (level != level_now) {
        level_now = level;
        suppressor->noise_suppression()->set_level(static_cast<webrtc::NoiseSuppression::Level>(level));
    }
    capture_frame(*suppressor, f.echo_removed, denoised);
    const double in = frame_energy(denoised);
    // A user over the far end is one whose frames stand well over the
    // residual echo the linear stage was expected to leave; an echo taken
    // for a user sits at it.
    const double residual_db = level_dbfs(f.expected_residual);
    if (!f.talking) {
        talk_frames = frames_over_residual = 0;
    } else if (++talk_frames <= kUserWithinFrames && level_dbfs(in) > residual_db + kUserOverResidualDb) {
        ++frames_over_residual;
    }
    const bool user_heard = f.talking && frames_over_residual >= kUserFrames;
    // While the far end may be in the signal the gain may not rise past
    // kHeldGain, nor, for a user heard over it, past what keeps the residual
    // echo under the detector.
    static const double kHeldDb = 20.0 * std::log10(kHeldGain);
    const double bound_db =
        user_heard ? std::clamp(threshold_dbfs - kResidualUnderThresholdDb - residual_db, kHeldDb,
                                kHeldDb + StartingGain::kMaxGainDb)
                   : kHeldDb;
    const double starting_most_db = !f.far_in_signal ? StartingGain::kMaxGainDb : bound_db - kHeldDb;
    starting_gain.apply(denoised, staged, starting_most_db);
    capture_frame(*gain_control, staged, f.cleaned);
    double out = frame_energy(f.cleaned);
    // The gain control itself stays held: only the starting gain lifts a
    // user heard over the far end, as far as the voice needs and the
    // residual allows.
    const double bound = user_heard ? kHeldGain * std::pow(10.0, starting_gain.applied_db() / 20.0) : kHeldGain;
    if (f.far_in_signal && out > in * bound * bound && out > 0) {
        const double scale = bound * std::sqrt(in / out);
        for (std::size_t i = 0; i < FRAME_SAMPLES; ++i) {
            f.cleaned[i] = static_cast<std::int16_t>(std::lround(static_cast<double>(f.cleaned[i]) * scale));
        }
        out = frame_energy(f.cleaned);
    }
    // What the voice got, the bound included.
    starting_gain.observe(in, out, !f.far_in_signal || user_heard);
    f.cleaned_delay_samples = f.echo_removed_delay_samples + kDelaySamples;
}
