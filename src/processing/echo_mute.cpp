#include "processing/echo_mute.h"

#include <cmath>
#include <cstring>

#include "processing/echo_aligner.h"

void EchoMute::process(CaptureFrame& f) {
    aligner.observe(f.mic, f.cancelled);
    f.echo_removed_delay_samples = f.canceller_delay_samples;
    const float target = aligner.muting() ? 0.0f : 1.0f;
    if (target == 1.0f && gain == 1.0f) {
        std::memcpy(f.echo_removed, f.cancelled, sizeof f.echo_removed);
        return;
    }
    const float step = (target - gain) / static_cast<float>(FRAME_SAMPLES);
    for (std::size_t i = 0; i < FRAME_SAMPLES; ++i) {
        gain += step;
        f.echo_removed[i] = static_cast<std::int16_t>(std::lround(static_cast<float>(f.cancelled[i]) * gain));
    }
    gain = target;
}
