#include "processing/capture_chain.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <algorithm>
#include <algorithm>
#include <cmath>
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

// The instance's capture processing of one frame into `out`; the input
// unchanged where the library fails on it.
void run_capture(webrtc::AudioProcessing& apm, const std::int16_t* in, std::int16_t* out) {
    webrtc::AudioFrame frame;
    fill_frame(frame, in);
    // The reference is already lined up with the echo: no delay to tell.
    apm.set_stream_delay_ms(0);
    std::memcpy(out, apm.ProcessStream(&frame) == 0 ? frame.data_ : in, FRAME_SAMPLES * sizeof(std::int16_t));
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

CaptureChain::CaptureChain(bool log_echo_delay) : CaptureChain(log_echo_delay, Options{}) {}

CaptureChain::CaptureChain(bool log_echo_delay, const Options& o) : options(o), aligner(log_echo_delay) {
    taps.echo_removed = removed;
    taps.cleaned = cleaned;
}

CaptureChain::~CaptureChain() = default;

bool CaptureChain::initialize(int& error) {
    // Each new instance is stored first; the old one goes with the swap's other side.
    AudioProcessingBuild c = build_audio_processing(options.canceller);
    canceller.swap(c.instance);
    AudioProcessingBuild r = build_audio_processing(options.residual);
    residual.swap(r.instance);
    AudioProcessingBuild n = build_audio_processing(options.cleanup);
    cleanup.swap(n.instance);
    AudioProcessingBuild g = build_audio_processing(options.gain);
    gain_control.swap(g.instance);
    referenced = false;
    error = !canceller || !residual || !cleanup || !gain_control ? -1
            : c.init_error != 0                                  ? c.init_error
            : r.init_error != 0                                  ? r.init_error
            : n.init_error != 0                                  ? n.init_error
                                                                 : g.init_error;
    return error == 0;
}

const CaptureTaps& CaptureChain::process(const std::int16_t* mic, const std::int16_t* reference, bool path_changed) {
    taps.echo_moved = false;
    if (!canceller || !residual || !cleanup || !gain_control) {
        std::memcpy(removed, mic, sizeof removed);
        std::memcpy(cleaned, mic, sizeof cleaned);
        taps.reference = nullptr;
        taps.hold_start = false;
        taps.echo_removed_delay_samples = taps.cleaned_delay_samples = 0;
        return taps;
    }
    // A new echo path: its delay is measured again, and what the cancellers
    // and the guard learned was the old one's.
    if (path_changed) {
        aligner.path_changed();
        forget_linear();
        guard.reset();
    }

    // 1. The reference where the echo is.
    const std::int16_t* aligned = aligner.align(reference, mic);
    if (aligner.take_moved()) {
        taps.echo_moved = true;
        forget_linear();
        guard.reset();
    }
    taps.reference = aligned;

    // 2. The linear stage. It runs on every frame, quiet or not: skipped
    // over the far end's pauses, its filters' memories came back stale and a
    // sentence after an output move was let through 34 dB down.
    if (options.linear) {
        linear.process(mic, aligned, linear_out);
        judge_linear(mic, aligned);
    }

    // 3. The canceller of record, on the microphone and behind the linear
    // stage; the second is taken once the linear stage has converged, with
    // a fade over one frame so the change never clicks. The one on the
    // microphone keeps running while the other is taken: left to rest, it
    // came back after a new echo path with the old one's state and let a
    // sentence through 34 dB down.
    const bool take_linear = options.linear && linear_trusted;
    if (aligned != nullptr) {
        webrtc::AudioFrame frame;
        fill_frame(frame, aligned);
        canceller->ProcessReverseStream(&frame);
        if (options.linear) {
            fill_frame(frame, aligned);
            residual->ProcessReverseStream(&frame);
        }
        referenced = true;
    }
    run_capture(*canceller, mic, direct);
    if (options.linear) run_capture(*residual, linear_out, behind);
    if (take_linear == took_linear) {
        std::memcpy(cancelled, take_linear ? behind : direct, sizeof cancelled);
    } else {
        const std::int16_t* from = took_linear ? behind : direct;
        const std::int16_t* to = take_linear ? behind : direct;
        for (std::size_t i = 0; i < FRAME_SAMPLES; ++i) {
            const float w = static_cast<float>(i + 1) / static_cast<float>(FRAME_SAMPLES);
            cancelled[i] = static_cast<std::int16_t>(std::lround(static_cast<float>(from[i]) * (1.0f - w) +
                                                                 static_cast<float>(to[i]) * w));
        }
    }
    took_linear = take_linear;
    aligner.observe(mic, cancelled);

    // 4. The mute fades over one frame each way, so it never clicks.
    const float target = aligner.muting() ? 0.0f : 1.0f;
    if (target == 1.0f && gain == 1.0f) {
        std::memcpy(removed, cancelled, sizeof removed);
    } else {
        const float step = (target - gain) / static_cast<float>(FRAME_SAMPLES);
        for (std::size_t i = 0; i < FRAME_SAMPLES; ++i) {
            gain += step;
            removed[i] = static_cast<std::int16_t>(std::lround(static_cast<float>(cancelled[i]) * gain));
        }
        gain = target;
    }
    taps.echo_removed_delay_samples = referenced ? kCancellerDelaySamples : 0;

    // 5. The clean-up, on the echo-free signal only: noise, then gain.
    run_capture(*cleanup, removed, denoised);
    since_far = aligned != nullptr && frame_energy(aligned) > kFarEndSoundingEnergy
                    ? 0
                    : std::min(since_far + 1, kGainHoldFrames);
    run_capture(*gain_control, denoised, gained);
    // While the far end may be in the signal the gain may not rise past
    // kHeldGain: the residual echo is never raised by more, and a user
    // talking over the far end is raised about as much as when alone.
    if (since_far < kGainHoldFrames) {
        const double in = frame_energy(denoised);
        const double out = frame_energy(gained);
        if (out > in * kHeldGain * kHeldGain && out > 0) {
            const double scale = kHeldGain * std::sqrt(in / out);
            for (std::size_t i = 0; i < FRAME_SAMPLES; ++i) {
                gained[i] = static_cast<std::int16_t>(std::lround(static_cast<double>(gained[i]) * scale));
            }
        }
    }
    std::memcpy(cleaned, gained, sizeof cleaned);
    taps.cleaned_delay_samples = taps.echo_removed_delay_samples + kSuppressorDelaySamples;

    taps.hold_start = guard.hold(aligned, mic, cancelled);
    return taps;
}

void CaptureChain::judge_linear(const std::int16_t* mic, const std::int16_t* reference) {
    if (linear_trusted) return;
    const double in = frame_energy(mic);
    // Far end that the microphone hears above the room's noise (-50 dBFS)
    // throughout the window: anything else says nothing of the filter.
    if (reference == nullptr || frame_energy(reference) <= kFarEndSoundingEnergy ||
        in < 1e-5 * 32768.0 * 32768.0 * FRAME_SAMPLES) {
        linear_window = 0;
        linear_in = linear_out_energy = 0.0;
        return;
    }
    linear_in += in;
    linear_out_energy += frame_energy(linear_out);
    if (++linear_window < kLinearWindowFrames) return;
    if (linear_in > linear_out_energy * std::pow(10.0, kLinearConvergedDb / 10.0)) linear_trusted = true;
    linear_window = 0;
    linear_in = linear_out_energy = 0.0;
}

void CaptureChain::forget_linear() {
    linear.reset();
    linear_trusted = false;
    linear_window = 0;
    linear_in = linear_out_energy = 0.0;
}
