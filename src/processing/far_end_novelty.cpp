#include "processing/far_end_novelty.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numbers>

#include "processing/frame_dsp.h"

namespace {

constexpr int kBins = static_cast<int>(FRAME_SAMPLES) / 2 + 1;
// Band edges in bins of 100 Hz: finer where speech and most music sit.
constexpr int kEdges[FarEndNovelty::kBands + 1] = {0, 3, 5, 8, 10, 15, 20, 25, 30, 40, 50, 60, kBins};

}  // namespace

FarEndNovelty::FarEndNovelty() : fft(kiss_fftr_alloc(static_cast<int>(FRAME_SAMPLES), 0, nullptr, nullptr)) {
    for (std::size_t i = 0; i < FRAME_SAMPLES; ++i) {
        window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * (static_cast<double>(i) + 0.5) /
                                                            static_cast<double>(FRAME_SAMPLES)));
    }
    reset();
}

FarEndNovelty::~FarEndNovelty() { kiss_fftr_free(fft); }

bool FarEndNovelty::observe(const std::int16_t* reference) {
    if (reference == nullptr || fft == nullptr) return false;
    for (std::size_t i = 0; i < FRAME_SAMPLES; ++i) frame[i] = window[i] * static_cast<float>(reference[i]) / 32768.0f;
    kiss_fftr(fft, frame, reinterpret_cast<kiss_fft_cpx*>(spectrum));
    // Band levels against a full-scale sine through the same window.
    static const double kFullScale = [] {
        const double s = static_cast<double>(FRAME_SAMPLES) / 4.0;
        return s * s;
    }();
    double total = 0.0;
    double novel = 0.0;
    for (int b = 0; b < kBands; ++b) {
        double e = 0.0;
        for (int k = kEdges[b]; k < kEdges[b + 1]; ++k) {
            e += static_cast<double>(spectrum[2 * k]) * spectrum[2 * k] +
                 static_cast<double>(spectrum[2 * k + 1]) * spectrum[2 * k + 1];
        }
        total += e;
        const double level = 10.0 * std::log10(e / kFullScale + 1e-12);
        if (level > trained[b] + kNovelDb) novel += e;
        recent[b] = std::max(level, recent[b] - kLearnDbPerFrame);
        if (level > trained[b]) trained[b] = std::min(level, trained[b] + kLearnDbPerFrame);
    }
    return total > 0.0 && novel > total * std::pow(10.0, kNovelShareDb / 10.0);
}

void FarEndNovelty::take_as_learned() {
    for (int b = 0; b < kBands; ++b) trained[b] = std::max(trained[b], recent[b]);
}

void FarEndNovelty::reset() {
    std::fill(std::begin(trained), std::end(trained), kUntrainedDbfs);
    std::fill(std::begin(recent), std::end(recent), kUntrainedDbfs);
    learned_seen = false;
}

void FarEndNovelty::process(CaptureFrame& f) {
    if (f.echo_learned && !learned_seen) take_as_learned();
    learned_seen = f.echo_learned;
    f.far_novel = observe(f.reference) && f.echo_learned;
}
