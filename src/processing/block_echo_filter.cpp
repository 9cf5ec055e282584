#include "processing/block_echo_filter.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "processing/frame_dsp.h"

namespace {

constexpr int kBlock = static_cast<int>(FRAME_SAMPLES);
constexpr int kFft = 2 * kBlock;
constexpr int kBins = kFft / 2 + 1;
constexpr int kPartitions = BlockEchoFilter::kFilterMs * SAMPLE_RATE / 1000 / kBlock;
// The step's regularization: a white reference at about -52 dBFS adapts at
// half the step (the partitions' shares of it sum to about 5), so a far end
// near the room's floor does not steer the filter.
constexpr float kRegularization = static_cast<float>(kPartitions * kFft) * 1e-6f;
// Error energies are smoothed over about ten frames, and for the depth
// that sets the step over about a hundred frames of far end above -50 dBFS.
constexpr double kSmoothing = 0.9;
constexpr double kDepthSmoothing = 0.99;
constexpr double kFarEndEnergy = 1e-5 * kBlock;
// The background is taken once its error has been under half the
// foreground's (and under the microphone) for this many frames...
constexpr int kBetterFrames = 3;
// ...and put back to the foreground once its error is 9 dB over it.
constexpr double kAstray = 8.0;

kiss_fft_cpx* cpx(std::complex<float>* p) { return reinterpret_cast<kiss_fft_cpx*>(p); }

// The bins as interleaved floats (std::complex<float>'s own layout), so the
// per-bin products are plain arithmetic the compiler vectorizes; the same
// products and sums, in the same order, as std::complex's operators.
float* flat(std::complex<float>* p) { return reinterpret_cast<float*>(p); }
const float* flat(const std::complex<float>* p) { return reinterpret_cast<const float*>(p); }

// acc[k] += w[k] * x[k]
void multiply_add(const float* __restrict w, const float* __restrict x, float* __restrict acc) {
    for (int k = 0; k < kBins; ++k) {
        const float a = w[2 * k], b = w[2 * k + 1], c = x[2 * k], d = x[2 * k + 1];
        acc[2 * k] += a * c - b * d;
        acc[2 * k + 1] += a * d + b * c;
    }
}

// w[k] += (share * conj(x[k])) * e[k]
void adapt(float share, const float* __restrict x, const float* __restrict e, float* __restrict w) {
    for (int k = 0; k < kBins; ++k) {
        const float a = share * x[2 * k], b = share * -x[2 * k + 1], c = e[2 * k], d = e[2 * k + 1];
        w[2 * k] += a * c - b * d;
        w[2 * k + 1] += a * d + b * c;
    }
}

// power[k] += share * |x[k]|^2
void add_power(float share, const float* __restrict x, float* __restrict power) {
    for (int k = 0; k < kBins; ++k) power[k] += share * (x[2 * k] * x[2 * k] + x[2 * k + 1] * x[2 * k + 1]);
}

}  // namespace

BlockEchoFilter::BlockEchoFilter()
    : forward(kiss_fftr_alloc(kFft, 0, nullptr, nullptr)),
      inverse(kiss_fftr_alloc(kFft, 1, nullptr, nullptr)),
      spectra(static_cast<std::size_t>(kPartitions * kBins)),
      background(spectra.size()),
      foreground(spectra.size()),
      partition_step(kPartitions),
      power(kBins),
      previous(kBlock),
      time(kFft),
      bins(kBins),
      echo_back(kBlock),
      echo_fore(kBlock),
      error_back(kBlock) {
    for (int p = 0; p < kPartitions; ++p) {
        partition_step[static_cast<std::size_t>(p)] = static_cast<float>(std::pow(10.0, -kPartitionStepDb * p / 10.0));
    }
}

BlockEchoFilter::~BlockEchoFilter() {
    kiss_fftr_free(forward);
    kiss_fftr_free(inverse);
}

void BlockEchoFilter::predict(const std::vector<Bin>& weights, float* echo) {
    std::fill(bins.begin(), bins.end(), Bin{});
    for (int p = 0; p < kPartitions; ++p) {
        const Bin* x = &spectra[static_cast<std::size_t>(((newest - p + kPartitions) % kPartitions) * kBins)];
        const Bin* w = &weights[static_cast<std::size_t>(p * kBins)];
        multiply_add(flat(w), flat(x), flat(bins.data()));
    }
    // Overlap-save: the block's linear convolution is the transform's second half.
    kiss_fftri(inverse, cpx(bins.data()), time.data());
    for (int i = 0; i < kBlock; ++i) echo[i] = time[static_cast<std::size_t>(kBlock + i)] / static_cast<float>(kFft);
}

void BlockEchoFilter::process(const std::int16_t* mic, const std::int16_t* reference, std::int16_t* out) {
    if (!ready()) {
        std::memcpy(out, mic, FRAME_SAMPLES * sizeof(std::int16_t));
        return;
    }
    // Once every partition holds silence the filter predicts no echo and
    // has nothing to learn: with nothing playing it costs nothing.
    silent_frames = digital_silence(reference, kBlock) ? std::min(silent_frames + 1, kPartitions + 1) : 0;
    if (silent_frames > kPartitions) {
        std::memcpy(out, mic, FRAME_SAMPLES * sizeof(std::int16_t));
        return;
    }
    // The reference's newest block, over the one before, replaces the oldest.
    newest = (newest + 1) % kPartitions;
    Bin* x = &spectra[static_cast<std::size_t>(newest * kBins)];
    for (int i = 0; i < kBlock; ++i) {
        const float v = reference != nullptr ? static_cast<float>(reference[i]) / 32768.0f : 0.0f;
        time[static_cast<std::size_t>(i)] = previous[static_cast<std::size_t>(i)];
        time[static_cast<std::size_t>(kBlock + i)] = v;
        previous[static_cast<std::size_t>(i)] = v;
    }
    kiss_fftr(forward, time.data(), cpx(x));
    // Each block moves to the next partition and its share with every
    // frame: the sum is made afresh.
    std::fill(power.begin(), power.end(), 0.0f);
    for (int p = 0; p < kPartitions; ++p) {
        const Bin* xp = &spectra[static_cast<std::size_t>(((newest - p + kPartitions) % kPartitions) * kBins)];
        add_power(partition_step[static_cast<std::size_t>(p)], flat(xp), power.data());
    }

    predict(background, echo_back.data());
    predict(foreground, echo_fore.data());
    double back = 0.0, fore = 0.0, in = 0.0;
    for (int i = 0; i < kBlock; ++i) {
        const float d = static_cast<float>(mic[i]) / 32768.0f;
        error_back[static_cast<std::size_t>(i)] = d - echo_back[static_cast<std::size_t>(i)];
        echo_fore[static_cast<std::size_t>(i)] = d - echo_fore[static_cast<std::size_t>(i)];  // now the error
        back += static_cast<double>(error_back[static_cast<std::size_t>(i)]) * error_back[static_cast<std::size_t>(i)];
        fore += static_cast<double>(echo_fore[static_cast<std::size_t>(i)]) * echo_fore[static_cast<std::size_t>(i)];
        in += static_cast<double>(d) * d;
    }
    back_energy = kSmoothing * back_energy + (1.0 - kSmoothing) * back;
    fore_energy = kSmoothing * fore_energy + (1.0 - kSmoothing) * fore;
    mic_energy = kSmoothing * mic_energy + (1.0 - kSmoothing) * in;
    const float* error = echo_fore.data();
    if (back_energy < 0.5 * fore_energy && back_energy < mic_energy) {
        if (++back_better >= kBetterFrames) {
            std::copy(background.begin(), background.end(), foreground.begin());
            fore_energy = back_energy;
            error = error_back.data();
            back_better = 0;
        }
    } else {
        back_better = 0;
        if (back_energy > kAstray * fore_energy && fore_energy < mic_energy) {
            std::copy(foreground.begin(), foreground.end(), background.begin());
            back_energy = fore_energy;
        }
    }
    for (int i = 0; i < kBlock; ++i) {
        out[i] = static_cast<std::int16_t>(std::clamp(std::lround(error[i] * 32768.0f), -32768L, 32767L));
    }

    double far = 0.0;
    for (int i = 0; i < kBlock; ++i) far += static_cast<double>(previous[static_cast<std::size_t>(i)]) * previous[static_cast<std::size_t>(i)];
    if (far > kFarEndEnergy) {
        depth_mic = kDepthSmoothing * depth_mic + (1.0 - kDepthSmoothing) * in;
        depth_fore = kDepthSmoothing * depth_fore + (1.0 - kDepthSmoothing) * fore;
    }
    const double depth = depth_mic > 0.0 && depth_fore > 0.0 ? 10.0 * std::log10(depth_mic / depth_fore) : 0.0;
    const double settled = std::clamp((depth - kFastDepthDb) / (kSettledDepthDb - kFastDepthDb), 0.0, 1.0);
    const float step = kFastStep + (kSettledStep - kFastStep) * static_cast<float>(settled);

    // The background's normalized step, from the error's transform.
    std::fill(time.begin(), time.begin() + kBlock, 0.0f);
    std::copy(error_back.begin(), error_back.end(), time.begin() + kBlock);
    kiss_fftr(forward, time.data(), cpx(bins.data()));
    for (int k = 0; k < kBins; ++k) {
        bins[static_cast<std::size_t>(k)] *= step / (power[static_cast<std::size_t>(k)] + kRegularization);
    }
    for (int p = 0; p < kPartitions; ++p) {
        const Bin* xp = &spectra[static_cast<std::size_t>(((newest - p + kPartitions) % kPartitions) * kBins)];
        Bin* w = &background[static_cast<std::size_t>(p * kBins)];
        adapt(partition_step[static_cast<std::size_t>(p)], flat(xp), flat(bins.data()), flat(w));
    }
    // One partition a frame is held to a block's span in time (the rest of
    // its transform would wrap around into the next block's echo).
    Bin* w = &background[static_cast<std::size_t>(constrained * kBins)];
    kiss_fftri(inverse, cpx(w), time.data());
    for (int i = 0; i < kBlock; ++i) time[static_cast<std::size_t>(i)] /= static_cast<float>(kFft);
    std::fill(time.begin() + kBlock, time.end(), 0.0f);
    kiss_fftr(forward, time.data(), cpx(w));
    constrained = (constrained + 1) % kPartitions;
}

void BlockEchoFilter::reset() {
    std::fill(spectra.begin(), spectra.end(), Bin{});
    std::fill(background.begin(), background.end(), Bin{});
    std::fill(foreground.begin(), foreground.end(), Bin{});
    std::fill(power.begin(), power.end(), 0.0f);
    std::fill(previous.begin(), previous.end(), 0.0f);
    newest = constrained = back_better = silent_frames = 0;
    back_energy = fore_energy = mic_energy = 0.0;
    depth_mic = depth_fore = 0.0;
}
