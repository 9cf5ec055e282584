#pragma once

#include <cstdint>
#include <memory>

#include "processing/echo_aligner.h"
#include "processing/double_talk_detector.h"
#include "processing/echo_guard.h"
#include "processing/far_end_novelty.h"
#include "processing/linear_echo_canceller.h"
#include "processing/vad_detector.h"

namespace webrtc {
class AudioProcessing;
}

// One instance of the library with the components it runs. The daemon uses
// four: the canceller of record twice (echo cancellation alone, on the
// microphone and on the linear stage's output), then the noise suppressor
// with the high-pass filter, then the gain control, each fed only the
// stage before. In one instance the noise suppressor analyses the
// microphone before the canceller, so the echo is counted as noise and the
// user under it suppressed with it, and the gain control is pushed down by
// the echo.
struct AudioProcessingBuild {
    std::unique_ptr<webrtc::AudioProcessing> instance;  // empty when creation failed
    int init_error = 0;                                  // Initialize's result; components set only on 0
};
// The canceller's own delay handling stays off: the daemon lines the echo
// up itself (EchoAligner) and tells the library a fixed delay, so the
// library's delay search, which moves the filter only 15 s after start and
// then in steps that cost a sentence, never runs. Its extended filter (128
// ms rather than 48) will not cancel an echo less than about 20 ms behind
// its reference; the linear stage ahead of it covers the room's tail.
struct CancellerOptions {
    bool echo = true;   // echo cancellation, without drift compensation
    bool noise = true;  // high noise suppression and the high-pass filter
    bool gain = true;   // adaptive digital gain towards -3 dBFS
    // The suppressor's level, as the library numbers it (0 low, 1 moderate,
    // 2 high). Low: with the linear stage ahead the residual is small, and
    // every step up takes several dB more off a user talking over the far end.
    int suppression = 1;
    bool delay_agnostic = false;
    bool extended_filter = false;
};
AudioProcessingBuild build_audio_processing(const CancellerOptions& options = {});

// What one frame became, each tap with how far it lags the microphone.
struct CaptureTaps {
    // The microphone less the echo: the linear stage and the library's
    // canceller, and the mute while the echo's place is unknown. For engines
    // that do their own noise suppression and gain.
    const std::int16_t* echo_removed = nullptr;
    int echo_removed_delay_samples = 0;
    // That, high-passed, noise-suppressed and gain-controlled: what the
    // level, the detector, the client and the clean microphone get.
    const std::int16_t* cleaned = nullptr;
    int cleaned_delay_samples = 0;
    // Whether a speech start may come: held while the canceller has not yet
    // been seen to take the echo out, or the far end sounds where it has not
    // learned the room; deferred while the aligner looks whether an echo the
    // cancellers suddenly left in has moved.
    VadDetector::StartGate start_gate = VadDetector::StartGate::kOpen;
    // The reference the cancellers were given, lined up with the echo
    // (nullptr: none this frame).
    const std::int16_t* reference = nullptr;
    // The reference was moved to match a newly measured echo delay.
    bool echo_moved = false;
};

// The processing of one microphone frame, written once for the daemon, the
// replay tool and the probe, in the order the stages run:
//  1. the aligner delays the reference to the echo's measured bulk delay;
//  2. a linear canceller with a room's span takes out most of the echo,
//     keeping a user who talks over it;
//  3. the library's canceller (the canceller of record), on the microphone
//     and behind the linear stage, takes the rest and its suppressor what
//     is not linear: the frame while the far end plays alone; while a user
//     talks over it (the double-talk detector), the linear stage's output,
//     which the suppressor would take for echo;
//  4. the mute silences the frame while an echo may be arriving that the
//     cancellers have not been shown yet;
//  5. the library's clean-up: high-pass and noise suppression (low while a
//     user talks over the far end, moderate while the far end may be in the
//     signal), then the gain, bounded while the far end may be in it.
// The guard then decides whether a speech start may go ahead.
//
// One caller (the processing thread, or an offline run). `initialize` on the
// main thread allocates; `process` never does.
class CaptureChain {
public:
    struct Options {
        bool linear = true;  // stage 2
        // On the microphone: the library's default level, as it was alone.
        CancellerOptions canceller{true, false, false, 1};
        // Behind the linear stage, high: the residual it is given is too
        // little like the reference for moderate to take out the last of the
        // echo (43 dB on some sentences, against 46-54 at high), and high
        // costs a user under the echo only 1-2 dB more, the linear stage
        // having taken the echo out from under them.
        CancellerOptions residual{true, false, false, 2};
        CancellerOptions cleanup{false, true, false};
        // The gain control in an instance of its own, so that its gain can
        // be bounded while the far end may be in the signal: in one instance
        // with the canceller the library holds it itself, but alone it
        // raised its gain on the residual echo through a long far end (a
        // quiet echo 27 dB down came out 13 dB down after 30 s).
        CancellerOptions gain{false, false, true};
    };

    explicit CaptureChain(bool log_echo_delay = true);
    CaptureChain(bool log_echo_delay, const Options& options);
    ~CaptureChain();
    CaptureChain(const CaptureChain&) = delete;
    CaptureChain& operator=(const CaptureChain&) = delete;

    // Creates (or replaces) both instances. On false, `error` holds the
    // library's failure: -1 when an instance could not be created, else
    // Initialize's result.
    [[nodiscard]] bool initialize(int& error);

    // One 160-sample microphone frame, with the reference paired with it
    // (nullptr: no render call) and whether the echo path changed before it
    // (the output moved, the reference lost time or was realigned). The taps
    // stay valid until the next call. Without instances the microphone
    // passes through.
    const CaptureTaps& process(const std::int16_t* mic, const std::int16_t* reference, bool path_changed);

    [[nodiscard]] const EchoAligner& echo_aligner() const { return aligner; }
    [[nodiscard]] const EchoGuard& echo_guard() const { return guard; }
    // The library's instances, for tests and tools that read the settings.
    [[nodiscard]] webrtc::AudioProcessing* canceller_instance() const { return canceller.get(); }
    [[nodiscard]] webrtc::AudioProcessing* residual_instance() const { return residual.get(); }
    [[nodiscard]] webrtc::AudioProcessing* cleanup_instance() const { return cleanup.get(); }
    [[nodiscard]] webrtc::AudioProcessing* gain_instance() const { return gain_control.get(); }

    // The gain is bounded from the far end sounding until this long after
    // it went quiet (the longest path and a room's tail)...
    static constexpr int kGainHoldFrames = EchoAligner::kEchoSpanFrames;
    // ...to this (+6 dB): about what the gain control gives a user alone.
    static constexpr double kHeldGain = 2.0;
    // Starts wait this long after the far end was last new: a 200 ms room's
    // tail (at 10 frames its echo opened an utterance). Well under the
    // detector's pre-roll, so a user who began a little before the far end
    // turned new is still heard from their first word (at 30, as long as the
    // pre-roll, their first 30 ms were lost).
    static constexpr int kNovelTailFrames = 20;
    // Once the cancellers have taken the echo out, a loud frame they leave
    // within kEscapeDb of the microphone while an echo may be arriving is a
    // user talking over the far end, or an echo that moved by itself (a
    // device whose delay changed: left to the cancellers, it passed a
    // sentence 6-13 dB down and opened an utterance 50 ms in). Starts are
    // deferred while the aligner looks where the echo is, kEscapeCheckFrames
    // at most (well under the detector's pre-roll: a user is still heard
    // from their first word); a moved echo is muted and measured again.
    static constexpr double kEscapeDb = 20.0;
    static constexpr int kEscapeCheckFrames = EchoDelayEstimator::kCheckFrames + 6;
    // Once per escape: a user talking on over the far end leaves every frame
    // within kEscapeDb. Another check needs this long without such a frame.
    static constexpr int kEscapeQuietFrames = 30;

    // How far each tap lags the microphone (measured; the tests hold the
    // library to it): the canceller, once it has had a reference, works in
    // 64-sample blocks behind a buffer of its own; the noise suppressor's
    // analysis window overlaps the frame before.
    static constexpr int kCancellerDelaySamples = 112;
    static constexpr int kSuppressorDelaySamples = 96;

    // The linear stage is trusted once a window of this many frames of far
    // end that the microphone hears shows its output this far below its
    // input. A filter of a room's span converges over a second or two of far
    // end; until then the frame comes from the library's canceller on the
    // microphone itself, which cancels the first sentence after a start as
    // well as any (the same canceller behind an unconverged linear stage
    // cancelled it 15-25 dB less). Both run on every frame, so neither has
    // anything to catch up on when the other is taken.
    static constexpr int kLinearWindowFrames = 10;
    // The linear output leaves the frame over this many frames once the
    // user stops (it comes in within one).
    static constexpr int kTalkReleaseFrames = 4;
    static constexpr double kLinearConvergedDb = 18.0;
    [[nodiscard]] bool linear_converged() const { return linear_trusted; }

private:
    void judge_linear(const std::int16_t* mic, const std::int16_t* reference);
    void forget_linear();

    Options options;
    EchoAligner aligner;
    LinearEchoCanceller linear;
    EchoGuard guard;
    std::unique_ptr<webrtc::AudioProcessing> canceller;  // on the microphone
    std::unique_ptr<webrtc::AudioProcessing> residual;   // on the linear stage's output
    std::unique_ptr<webrtc::AudioProcessing> cleanup;
    std::unique_ptr<webrtc::AudioProcessing> gain_control;
    int since_far = kGainHoldFrames;  // frames since the aligned reference last sounded
    bool referenced = false;  // the canceller has had a reference frame
    bool linear_trusted = false;
    int linear_window = 0;
    double linear_in = 0.0;
    double linear_out_energy = 0.0;
    float gain = 1.0f;        // of the mute, at the end of the last frame
    std::int16_t linear_out[160] = {};
    std::int16_t cancelled[160] = {};  // the frame taken, before the mute
    std::int16_t direct[160] = {};     // the canceller on the microphone
    std::int16_t behind[160] = {};     // the canceller behind the linear stage
    std::int16_t single[160] = {};     // the frame with the far end alone
    const std::int16_t* last_alone = nullptr;  // which of the two that was, the frame before
    // The linear output, kCancellerDelaySamples behind, to line up with the library's.
    std::int16_t linear_history[160 + kCancellerDelaySamples] = {};
    FarEndNovelty novelty;
    int novel_tail = 0;  // frames of start hold left since the far end was last new
    bool guard_lifted = false;  // the guard has seen the cancellers take the echo out
    int escape_wait = 0;  // frames left to wait for the aligner's answer
    int since_escaped = kEscapeQuietFrames;  // frames since the cancellers last left the echo in
    DoubleTalkDetector talk;
    float talk_weight = 0.0f;  // of the linear output in the frame, at the end of the last
    int noise_now = 2;  // the noise suppressor's level, as the library numbers it (built high)
    std::int16_t removed[160] = {};
    std::int16_t denoised[160] = {};
    std::int16_t gained[160] = {};
    std::int16_t cleaned[160] = {};
    CaptureTaps taps;
};
