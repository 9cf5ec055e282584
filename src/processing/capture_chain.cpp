#include "processing/capture_chain.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/audio_format.h"

namespace {

// A microphone frame as loud as a near loudspeaker's echo or a user (-40 dBFS).
constexpr double kMicLoudEnergy = 1e-4 * 32768.0 * 32768.0 * FRAME_SAMPLES;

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
    noise_now = webrtc::NoiseSuppression::kHigh;  // as a new clean-up instance is built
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
        taps.start_gate = VadDetector::StartGate::kOpen;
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
    // stage. Both run on every frame: left to rest, one came back after a
    // new echo path with the old one's state and let a sentence through
    // 34 dB down.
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

    // With the far end alone, the quieter of the two: the one that took
    // more of the echo out (behind the linear stage in most rooms; on the
    // microphone in a long reverberation, or while the linear stage lags a
    // change in the far end: always behind it, a 0.4 s reverberation's echo
    // came out 33 dB down instead of 47). Before the linear stage is trusted,
    // the one on the microphone, which cancels the first sentence after a
    // start as well as any.
    const std::int16_t* alone =
        options.linear && linear_trusted && frame_energy(behind) < frame_energy(direct) ? behind : direct;
    crossfade_frame(last_alone != nullptr ? last_alone : alone, alone, single);
    last_alone = alone;

    // While a user talks over the far end, the linear stage's output: the
    // library's suppressor, with no double-talk detector, takes a user 10 dB
    // under the echo for echo. The linear output is delayed to line up with
    // the library's, which lags the microphone once it has had a reference.
    std::memmove(linear_history, linear_history + FRAME_SAMPLES, kCancellerDelaySamples * sizeof(std::int16_t));
    std::memcpy(linear_history + kCancellerDelaySamples, linear_out, sizeof linear_out);
    const std::int16_t* lined = referenced ? linear_history : linear_history + kCancellerDelaySamples;
    // Until the guard has seen the cancellers take the echo out, every band
    // is new: the guard holds starts itself, and the double-talk detector
    // waits for the linear stage's depth.
    const bool novel = novelty.observe(aligned) && guard_lifted;
    const bool talking = options.linear &&
                         talk.detect({frame_energy(mic), frame_energy(linear_out), frame_energy(behind),
                                      frame_energy(lined),
                                      aligned != nullptr && frame_energy(aligned) > kFarEndSoundingEnergy, novel,
                                      linear_trusted});
    // In at once, out over kTalkReleaseFrames, so the end of a word is not
    // cut and neither change clicks.
    const float talk_step = talking ? (1.0f - talk_weight) / static_cast<float>(FRAME_SAMPLES)
                                    : -1.0f / static_cast<float>(FRAME_SAMPLES * kTalkReleaseFrames);
    for (std::size_t i = 0; i < FRAME_SAMPLES; ++i) {
        talk_weight = std::clamp(talk_weight + talk_step, 0.0f, 1.0f);
        cancelled[i] = static_cast<std::int16_t>(std::lround(static_cast<float>(lined[i]) * talk_weight +
                                                             static_cast<float>(single[i]) * (1.0f - talk_weight)));
    }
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
    // While a user talks over the far end the noise suppressor runs low: at
    // high it takes the echo's residual under them for noise and the user
    // with it (a recognizer lost one command in three to it). While the far
    // end may be in the signal it runs moderate: the detector misses a
    // user's first frames and the quiet ends of their words, which high
    // took too (five more commands of 36 recognized, three more sent whole,
    // for 6 dB less off the echo alone: 47 dB instead of 53). Not before the
    // cancellers have first taken the echo out: no user can be told then,
    // and at moderate the unlearned echo's residual reached the clean
    // microphone loud enough for a listener's own detector to open on it.
    since_far = aligned != nullptr && frame_energy(aligned) > kFarEndSoundingEnergy
                    ? 0
                    : std::min(since_far + 1, kGainHoldFrames);
    const bool far_in_signal = since_far < kGainHoldFrames;
    const int noise_level = talking                         ? webrtc::NoiseSuppression::kLow
                            : far_in_signal && guard_lifted ? webrtc::NoiseSuppression::kModerate
                                                            : webrtc::NoiseSuppression::kHigh;
    if (options.cleanup.noise && noise_level != noise_now) {
        noise_now = noise_level;
        cleanup->noise_suppression()->set_level(static_cast<webrtc::NoiseSuppression::Level>(noise_level));
    }
    run_capture(*cleanup, removed, denoised);
    run_capture(*gain_control, denoised, gained);
    // While the far end may be in the signal the gain may not rise past
    // kHeldGain: the residual echo is never raised by more, and a user
    // talking over the far end is raised about as much as when alone.
    if (far_in_signal) {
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

    // A far end that sounds where no canceller has learned the room passes
    // them all for its first frames (a broadband bar after a bass-only
    // intro came out at -20 dBFS and opened an utterance): once the guard
    // has let starts go (until then the guard holds them itself, and what
    // played up to then counts as learned), starts wait while the far end
    // is new, and for its echo's tail.
    const bool guarded = guard.hold(aligned, mic, cancelled);
    if (!guard_lifted && guard.converged()) novelty.take_as_learned();
    guard_lifted = guard.converged();
    novel_tail = novel ? kNovelTailFrames : std::max(novel_tail - 1, 0);

    // An echo the cancellers suddenly leave in: is it still where it was?
    static const double kEscape = std::pow(10.0, kEscapeDb / 10.0);
    const double mic_energy = frame_energy(mic);
    const bool escaped = guard_lifted && far_in_signal && mic_energy > kMicLoudEnergy &&
                         frame_energy(cancelled) * kEscape > mic_energy;
    bool answered = false;
    if (escape_wait > 0) {
        // Answered either way, the wait ends: a moved echo is muted now and
        // measured again, and the guard holds starts once it is.
        answered = aligner.take_echo_check().has_value();
        if (answered || --escape_wait == 0) escape_wait = 0;
    } else if (escaped && since_escaped >= kEscapeQuietFrames && novel_tail == 0) {
        // (While the far end is new, what the cancellers leave in is its
        // echo as often as not, and starts are held for it already.)
        aligner.check_echo();
        escape_wait = kEscapeCheckFrames;
    }
    since_escaped = escaped ? 0 : std::min(since_escaped + 1, kEscapeQuietFrames);
    // Muted, no start may come (a deferred one included: the echo moved).
    // While the check runs, and at its answer, a far end turning new holds
    // no start back: a start that came due meanwhile came from the frames
    // before it turned new (held there, a user's first word was lost).
    const bool held = guarded || aligner.muting();
    const bool checking = escape_wait > 0 || answered;
    taps.start_gate = held                          ? VadDetector::StartGate::kHeld
                      : escape_wait > 0             ? VadDetector::StartGate::kDeferred
                      : !checking && novel_tail > 0 ? VadDetector::StartGate::kHeld
                                                    : VadDetector::StartGate::kOpen;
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
    novelty.reset();
    novel_tail = 0;
    escape_wait = 0;
    since_escaped = kEscapeQuietFrames;
    guard_lifted = false;
    talk.reset();
    linear_trusted = false;
    linear_window = 0;
    linear_in = linear_out_energy = 0.0;
}
