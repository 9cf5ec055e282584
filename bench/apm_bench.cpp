#include <benchmark/benchmark.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "processing/apm_processor.h"

namespace {

// A speech-like test signal: a few harmonics with a slow envelope, so the
// gain control and noise suppression do their speech-time work.
std::vector<std::int16_t> signal(std::size_t frames, double phase) {
    std::vector<std::int16_t> s(frames * 160);
    for (std::size_t i = 0; i < s.size(); ++i) {
        const double t = static_cast<double>(i) / 16000.0 + phase;
        const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 3 * t);
        s[i] = static_cast<std::int16_t>(6000 * env * (std::sin(2 * M_PI * 180 * t) + 0.5 * std::sin(2 * M_PI * 360 * t) +
                                                       0.25 * std::sin(2 * M_PI * 720 * t)));
    }
    return s;
}

void BM_ApmCapture(benchmark::State& state) {
    const bool with_render = state.range(0) != 0;
    APMProcessor apm;
    if (!apm.initialize()) std::abort();
    const auto mic = signal(500, 0.0);
    const auto far = signal(500, 0.3);
    std::vector<std::int16_t> out(160);
    std::size_t f = 0;
    for (auto _ : state) {
        if (with_render) apm.process_render(far.data() + f * 160);
        apm.process_capture(mic.data() + f * 160, out.data());
        f = (f + 1) % 500;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ApmCapture)->ArgName("render")->Arg(0)->Arg(1);

// The bare library, configured the same way, on one reused AudioFrame.
void BM_BareLibrary(benchmark::State& state) {
    const bool with_render = state.range(0) != 0;
    AudioProcessingBuild b = build_audio_processing();
    if (!b.instance || b.init_error != 0) std::abort();
    webrtc::AudioProcessing* a = b.instance.get();
    const auto mic = signal(500, 0.0);
    const auto far = signal(500, 0.3);
    webrtc::AudioFrame frame;
    frame.samples_per_channel_ = 160;
    frame.sample_rate_hz_ = 16000;
    frame.num_channels_ = 1;
    std::size_t f = 0;
    for (auto _ : state) {
        if (with_render) {
            std::memcpy(frame.data_, far.data() + f * 160, 320);
            a->ProcessReverseStream(&frame);
        }
        std::memcpy(frame.data_, mic.data() + f * 160, 320);
        a->set_stream_delay_ms(35);
        a->ProcessStream(&frame);
        benchmark::DoNotOptimize(frame.data_[0]);
        f = (f + 1) % 500;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareLibrary)->ArgName("render")->Arg(0)->Arg(1);

// Constructing the library's frame record, as the wrapper does per call.
void BM_AudioFrameConstruction(benchmark::State& state) {
    for (auto _ : state) {
        webrtc::AudioFrame frame;
        benchmark::DoNotOptimize(&frame);
    }
}
BENCHMARK(BM_AudioFrameConstruction);

}  // namespace
