#include "processing/linear_echo_canceller.h"

#include <speex/speex_echo.h>

#include <cstring>

#include "audio/audio_format.h"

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
    if (state == nullptr) {
        std::memcpy(out, mic, FRAME_SAMPLES * sizeof(std::int16_t));
        return;
    }
    speex_echo_cancellation(state, mic, reference != nullptr ? reference : silence, out);
}

void LinearEchoCanceller::reset() {
    if (state != nullptr) speex_echo_state_reset(state);
}
