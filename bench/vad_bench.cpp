#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "alloc_counter.h"
#include "processing/vad_detector.h"

namespace {

void BM_VadIdle(benchmark::State& state) {
    VadDetector vad(VadDetector::Config{});
    if (!vad.initialize()) std::abort();
    std::vector<std::int16_t> quiet(160, 50);
    for (auto _ : state) benchmark::DoNotOptimize(vad.process_frame(quiet.data()));
}
BENCHMARK(BM_VadIdle);

void BM_VadSpeech(benchmark::State& state) {
    // An utterance that never ends within the run: no silence, no maximum.
    VadDetector vad(VadDetector::Config{3, 300, 30, 800, 500, 2000000000});
    if (!vad.initialize()) std::abort();
    std::vector<std::int16_t> loud(160, 8000);
    std::int64_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(vad.process_frame(loud.data()));
        // Keep the buffer within its reserved 30 s so growth is not measured.
        if (++n % 2900 == 0) {
            state.PauseTiming();
            vad.reset();
            for (int i = 0; i < 3; ++i) vad.process_frame(loud.data());
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_VadSpeech);

// Heap allocations across 1,000 utterances with default settings.
void BM_VadAllocationsPer1000Utterances(benchmark::State& state) {
    std::vector<std::int16_t> loud(160, 8000), quiet(160, 0);
    for (auto _ : state) {
        VadDetector vad(VadDetector::Config{});
        if (!vad.initialize()) std::abort();
        const auto before = g_allocations.load();
        for (int u = 0; u < 1000; ++u) {
            for (int i = 0; i < 60; ++i) vad.process_frame(loud.data());
            for (int i = 0; i < 80; ++i) vad.process_frame(quiet.data());
            vad.reset();
        }
        state.counters["allocations"] = static_cast<double>(g_allocations.load() - before);
    }
}
BENCHMARK(BM_VadAllocationsPer1000Utterances)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
