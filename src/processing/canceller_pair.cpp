#include "processing/canceller_pair.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <cstring>

#include "processing/library_instance.h"

namespace {

// On the microphone, the library's default level; behind the linear stage,
// high: the residual there is too little like the reference for moderate to
// take out the last of the echo, and the linear stage has already taken the
// echo out from under a user.
constexpr CancellerOptions kDirect{true, false, false, 1};
constexpr CancellerOptions kResidual{true, false, false, 2};

}  // namespace

CancellerPair::CancellerPair() = default;
CancellerPair::~CancellerPair() = default;

bool CancellerPair::initialize(int& error) {
    // Each new instance is stored first; the old one goes with the swap's other side.
    AudioProcessingBuild d = build_audio_processing(kDirect);
    direct.swap(d.instance);
    AudioProcessingBuild r = build_audio_processing(kResidual);
    residual.swap(r.instance);
    referenced = false;
    error = !ready() ? -1 : d.init_error != 0 ? d.init_error : r.init_error;
    return error == 0;
}

void CancellerPair::process(CaptureFrame& f) {
    const bool resting = f.far_resting;
    const bool was = was_resting;
    was_resting = resting;
    if (!(resting && was)) {
        if (was) resume();
        if (f.reference != nullptr) {
            render_frame(*direct, f.reference);
            render_frame(*residual, f.reference);
            referenced = true;
        }
        capture_frame(*direct, f.mic, on_mic);
        capture_frame(*residual, f.linear, f.behind);
    }
    last_referenced = f.reference != nullptr;
    std::memmove(mic_history, mic_history + kFrameSamples, kDelaySamples * sizeof(std::int16_t));
    std::memcpy(mic_history + kDelaySamples, f.mic, kFrameSamples * sizeof(std::int16_t));
    std::memmove(linear_history, linear_history + kFrameSamples, kDelaySamples * sizeof(std::int16_t));
    std::memcpy(linear_history + kDelaySamples, f.linear, sizeof f.linear);
    const int from = referenced ? 0 : kDelaySamples;  // the library lags once it has had a reference
    if (resting || was) {
        // At rest each canceller's input stands for its output, as late as
        // the library's would be; into and out of the rest over one frame.
        const std::int16_t* mic_in = mic_history + from;
        const std::int16_t* linear_in = linear_history + from;
        crossfade_frame(was ? mic_in : on_mic, resting ? mic_in : on_mic, on_mic);
        crossfade_frame(was ? linear_in : f.behind, resting ? linear_in : f.behind, f.behind);
    }

    const bool behind = f.linear_trusted && frame_energy(f.behind) < frame_energy(on_mic);
    const std::int16_t* alone = behind ? f.behind : on_mic;
    crossfade_frame(took_behind ? f.behind : on_mic, alone, f.far_alone);
    took_behind = behind;

    f.linear_lined = linear_history + from;
    f.canceller_delay_samples = referenced ? kDelaySamples : 0;
}

void CancellerPair::resume() {
    // The library still holds part of the frame before its rest, the
    // microphone's and the linear output's. The frame before this one
    // takes its place, so its output runs on from this one's input; the
    // far end was as silent then as all through the rest.
    std::int16_t scratch[kFrameSamples];
    if (last_referenced) {
        render_frame(*direct, silence);
        render_frame(*residual, silence);
    }
    capture_frame(*direct, mic_history + kDelaySamples, scratch);
    capture_frame(*residual, linear_history + kDelaySamples, scratch);
}
