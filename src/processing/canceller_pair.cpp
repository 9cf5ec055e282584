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
    if (f.reference != nullptr) {
        render_frame(*direct, f.reference);
        render_frame(*residual, f.reference);
        referenced = true;
    }
    capture_frame(*direct, f.mic, on_mic);
    capture_frame(*residual, f.linear, f.behind);

    const bool behind = f.linear_trusted && frame_energy(f.behind) < frame_energy(on_mic);
    const std::int16_t* alone = behind ? f.behind : on_mic;
    crossfade_frame(took_behind ? f.behind : on_mic, alone, f.far_alone);
    took_behind = behind;

    std::memmove(linear_history, linear_history + kFrameSamples, kDelaySamples * sizeof(std::int16_t));
    std::memcpy(linear_history + kDelaySamples, f.linear, sizeof f.linear);
    f.linear_lined = referenced ? linear_history : linear_history + kDelaySamples;
    f.canceller_delay_samples = referenced ? kDelaySamples : 0;
}
