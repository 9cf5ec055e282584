#include "processing/linear_echo_canceller.h"

#include <speex/speex_echo.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "processing/frame_dsp.h"

namespace {

constexpr double kSmoothing = 0.98;  // about half a second

}  // namespace

LinearEchoCanceller::LinearEchoCanceller()
    : state(speex_echo_state_init(static_cast<int>(FRAME_SAMPLES), kFilterMs * SAMPLE_RATE / 1000)) {
    if (state == nullptr) return;
    int rate = SAMPLE_RATE;
    speex_echo_ctl(state, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
}

LinearEchoCanceller::~LinearEchoCanceller() {
    if (state != nullptr) speex_echo_state_destroy(state);
}

void LinearEchoCanceller::process(const std::int16_t* mic, const std::int16_t* reference, std::int16_t* out) {
    process(mic, reference, false, out);
}

void LinearEchoCanceller::process(const std::int16_t* mic, const std::int16_t* reference, bool resting,
                                  std::int16_t* out) {
    if (state == nullptr) {
        std::memcpy(out, mic, FRAME_SAMPLES * sizeof(std::int16_t));
        return;
    }
    // At rest the microphone passes through, faded from and back to the
    // filters' output so neither change clicks.
    const bool was = was_resting;
    was_resting = resting;
    if (resting && was) {
        std::memcpy(out, mic, FRAME_SAMPLES * sizeof(std::int16_t));
        return;
    }
    filter(mic, reference, out);
    if (resting != was) crossfade_frame(resting ? out : mic, resting ? mic : out, out);
}

void LinearEchoCanceller::filter(const std::int16_t* mic, const std::int16_t* reference, std::int16_t* out) {
    speex_echo_cancellation(state, mic, reference != nullptr ? reference : silence, slow_out);
    if (!fast_running) {
        std::memcpy(out, slow_out, FRAME_SAMPLES * sizeof(std::int16_t));
        return;
    }
    fast.process(mic, reference, fast_out);
    slow_error = kSmoothing * slow_error + (1.0 - kSmoothing) * frame_energy(slow_out);
    fast_error = kSmoothing * fast_error + (1.0 - kSmoothing) * frame_energy(fast_out);
    static const double kSwitch = std::pow(10.0, kSwitchDb / 10.0);
    // Once speexdsp's has been as deep as the fast filter over a few
    // seconds of far end, it stays so: the fast one stops, and with it most
    // of the stage's cost.
    mic_level = kSmoothing * mic_level + (1.0 - kSmoothing) * frame_energy(mic);
    static const double kDeep = std::pow(10.0, kCaughtUpDepthDb / 10.0);
    static const double kWithin = std::pow(10.0, kCaughtUpWithinDb / 10.0);
    if (reference != nullptr && frame_energy(reference) > kFarEndSoundingEnergy) {
        // Both equally far from the room (at the start) says nothing.
        if (slow_error > fast_error * kWithin) {
            caught_up = 0;
        } else if (slow_error * kDeep < mic_level) {
            ++caught_up;
        }
        ++far_frames;
    }
    // A microphone that does not hear the far end (headphones) never shows
    // a depth: the fast filter has nothing to win there either.
    const bool was_fast = fast_used;
    if (caught_up >= kCaughtUpFrames || far_frames >= kGiveUpFrames) {
        fast_running = false;
        fast_used = false;
    } else if (fast_used && fast_error > slow_error * kSwitch) {
        fast_used = false;
    } else if (!fast_used && slow_error > fast_error * kSwitch) {
        fast_used = true;
    }
    // Over one frame from the one to the other, so the change never clicks.
    crossfade_frame(was_fast ? fast_out : slow_out, fast_used ? fast_out : slow_out, out);
}

void LinearEchoCanceller::process(CaptureFrame& f) {
    process(f.mic, f.reference, f.far_resting, f.linear);
    if (!trusted_) judge_trust(f);
    f.linear_trusted = trusted_;
}

void LinearEchoCanceller::judge_trust(const CaptureFrame& f) {
    const double in = frame_energy(f.mic);
    // Far end that the microphone hears above a room's floor throughout the
    // window: anything else says nothing of the filter.
    if (!f.far_sounding || in < kMicHeardEnergy) {
        trust_window = 0;
        trust_in = trust_out = 0.0;
        return;
    }
    trust_in += in;
    trust_out += frame_energy(f.linear);
    if (++trust_window < kTrustWindowFrames) return;
    if (trust_in > trust_out * std::pow(10.0, kTrustedDb / 10.0)) trusted_ = true;
    trust_window = 0;
    trust_in = trust_out = 0.0;
}

void LinearEchoCanceller::reset() {
    if (state != nullptr) speex_echo_state_reset(state);
    fast.reset();
    slow_error = fast_error = 0.0;
    fast_used = true;
    fast_running = true;
    caught_up = far_frames = 0;
    mic_level = 0.0;
    trusted_ = false;
    was_resting = false;
    trust_window = 0;
    trust_in = trust_out = 0.0;
}
