#include "reference/reference_resampler.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Quality 10: a passband to 7.7 kHz of the 8 kHz band and 128 samples (8 ms)
// of latency. Each lower quality cuts more of the top of the band, which the
// echo still has and the canceller then cannot take out: quality 8 (7.5 kHz)
// left the echo 7 dB louder than one clock did on the test's far-end voice.
constexpr int kQuality = 10;

}  // namespace

ReferenceResampler::ReferenceResampler() {
    int err = 0;
    state = speex_resampler_init_frac(1, kDen, kDen, SAMPLE_RATE, SAMPLE_RATE, kQuality, &err);
    if (state != nullptr) latency_samples = static_cast<std::size_t>(speex_resampler_get_input_latency(state));
}

ReferenceResampler::~ReferenceResampler() {
    if (state != nullptr) speex_resampler_destroy(state);
}

void ReferenceResampler::restart(SampleTime at) {
    // The library's phase goes back to a whole sample with its history.
    if (state != nullptr) speex_resampler_reset_mem(state);
    carried = 0;
    feed = at;
    whole = at;
    frac = 0;
}

bool ReferenceResampler::set_numerator(std::uint32_t n) {
    if (state == nullptr || n == 0) return false;
    if (n == num) return true;
    if (speex_resampler_set_rate_frac(state, n, kDen, SAMPLE_RATE, SAMPLE_RATE) != RESAMPLER_ERR_SUCCESS) return false;
    // The library rescales its fraction to the reduced denominator: at 1/1
    // (n == kDen) it truncates to nothing, and from 1/1 it starts at nothing.
    if (n == kDen) frac = 0;
    num = n;
    return true;
}

std::size_t ReferenceResampler::input_wanted(std::size_t n) const {
    const std::uint64_t need = (static_cast<std::uint64_t>(n) * num + frac + kDen - 1) / kDen + 1;
    return need > carried ? static_cast<std::size_t>(need - carried) : 0;
}

void ReferenceResampler::process(const std::int16_t* input, std::size_t count, std::int16_t* out, std::size_t n) {
    std::int16_t in[sizeof(carry) / sizeof(carry[0]) + 2 * FRAME_SAMPLES + 8];
    const std::size_t take = std::min(count, std::size(in) - carried);
    std::memcpy(in, carry, carried * sizeof(std::int16_t));
    std::memcpy(in + carried, input, take * sizeof(std::int16_t));
    auto in_len = static_cast<spx_uint32_t>(carried + take);
    auto out_len = static_cast<spx_uint32_t>(n);
    if (state != nullptr) {
        speex_resampler_process_int(state, 0, in, &in_len, out, &out_len);
    } else {
        in_len = out_len = 0;
    }
    // Short only if the input ran short: the rest stays silent.
    std::fill(out + out_len, out + n, std::int16_t{0});
    carried = std::min<std::size_t>(carried + take - in_len, std::size(carry));
    std::memmove(carry, in + in_len, carried * sizeof(std::int16_t));
    feed += static_cast<SampleTime>(take);
    // The library's own step per output: num / kDen, whole and fraction.
    const std::uint64_t total = static_cast<std::uint64_t>(out_len) * num + frac;
    whole += static_cast<SampleTime>(total / kDen);
    frac = static_cast<std::uint32_t>(total % kDen);
}
