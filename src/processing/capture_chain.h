#pragma once

#include <cstdint>
#include <optional>

#include "processing/canceller_pair.h"
#include "processing/capture_frame.h"
#include "processing/clean_up.h"
#include "processing/double_talk_detector.h"
#include "processing/echo_aligner.h"
#include "processing/echo_mute.h"
#include "processing/far_end_novelty.h"
#include "processing/far_end_rest.h"
#include "processing/library_instance.h"
#include "processing/linear_echo_canceller.h"
#include "processing/speech_start_gate.h"

// What one frame became, each tap with how far it lags the microphone.
struct CaptureTaps {
    // The microphone less the echo, muted while the echo's place is unknown:
    // for engines that do their own noise suppression and gain.
    const std::int16_t* echo_removed = nullptr;
    int echo_removed_delay_samples = 0;
    // That, high-passed, noise-suppressed and gain-controlled: what the
    // level, the detector, the client and the clean microphone get.
    const std::int16_t* cleaned = nullptr;
    int cleaned_delay_samples = 0;
    VadDetector::StartGate start_gate = VadDetector::StartGate::kOpen;
    // The reference was moved to match a newly measured echo delay, which
    // is given (16 kHz samples).
    bool echo_moved = false;
    std::optional<int> echo_delay_samples;
};

// The processing of one microphone frame, written once for the daemon, the
// replay tool and the probe: the stages in the order they run, each reading
// and writing the one frame record (CaptureFrame).
//
// One caller (the processing thread, or an offline run). `initialize` on the
// main thread allocates; `process` never does.
class CaptureChain {
public:
    explicit CaptureChain(bool log_echo_delay = true);
    CaptureChain(const CaptureChain&) = delete;
    CaptureChain& operator=(const CaptureChain&) = delete;

    // Creates (or replaces) the library's instances. On false, `error` holds
    // the library's failure: -1 when an instance could not be created, else
    // Initialize's result.
    [[nodiscard]] bool initialize(int& error);

    // One microphone frame, with the reference paired with it (nullptr: no
    // render call) and whether the echo path changed before it (the output
    // moved, the reference lost time or was realigned). The taps stay valid
    // until the next call. Without instances the microphone passes through.
    const CaptureTaps& process(const std::int16_t* mic, const std::int16_t* paired_reference, bool path_changed);

    [[nodiscard]] const EchoAligner& echo_aligner() const { return aligner; }
    // The detector's threshold (frame rms): the residual echo is kept under it.
    void set_detector_threshold(float rms) { clean_up.set_detector_threshold(rms); }
    // What each stage made of the last frame (for tools that explain a run).
    [[nodiscard]] const CaptureFrame& frame_record() const { return frame; }
    [[nodiscard]] const EchoGuard& echo_guard() const { return gate.echo_guard(); }
    [[nodiscard]] bool linear_trusted() const { return linear.trusted(); }
    // The library's instances, for tests and tools that read the settings.
    [[nodiscard]] webrtc::AudioProcessing* canceller_instance() const { return cancellers.direct_instance(); }
    [[nodiscard]] webrtc::AudioProcessing* residual_instance() const { return cancellers.residual_instance(); }
    [[nodiscard]] webrtc::AudioProcessing* cleanup_instance() const { return clean_up.suppressor_instance(); }
    [[nodiscard]] webrtc::AudioProcessing* gain_instance() const { return clean_up.gain_instance(); }

    static constexpr int kCancellerDelaySamples = CancellerPair::kDelaySamples;
    static constexpr int kSuppressorDelaySamples = CleanUp::kDelaySamples;

private:
    // A new echo path: its delay is measured again, and what the stages
    // learned was the old one's.
    void reset_path();
    const CaptureTaps& pass_through(const std::int16_t* mic);

    CaptureFrame frame;
    EchoAligner aligner;
    FarEndRest rest;
    LinearEchoCanceller linear;
    CancellerPair cancellers;
    FarEndNovelty novelty;
    DoubleTalkDetector talk;
    EchoMute mute{aligner};
    CleanUp clean_up;
    SpeechStartGate gate{aligner};
    CaptureTaps taps;
};
