#include "processing/echo_guard.h"

#include <cmath>

#include "processing/frame_dsp.h"

bool EchoGuard::hold(const std::int16_t* reference, const std::int16_t* mic, const std::int16_t* out) {
    if (learned) return false;
    if (reference == nullptr || frame_energy(reference) <= kFarEndSoundingEnergy) {
        // A window is judged on far end throughout.
        window = 0;
        window_in = window_out = 0.0;
        if (tail == 0) return false;
        --tail;
        return true;
    }
    tail = kTailFrames;
    window_in += frame_energy(mic);
    window_out += frame_energy(out);
    if (++window == kWindowFrames) {
        // The output at most kLearnedDb under the input, with the input
        // clearly above the output's own floor (one count per sample).
        const double floor = static_cast<double>(kWindowFrames * FRAME_SAMPLES);
        if (window_in > window_out * std::pow(10.0, kLearnedDb / 10.0) && window_in > floor * 100.0) learned = true;
        window = 0;
        window_in = window_out = 0.0;
    }
    if (++heard >= kMaxHeldFrames) learned = true;
    return !learned;
}

void EchoGuard::reset() {
    learned = false;
    heard = tail = window = 0;
    window_in = window_out = 0.0;
}
