#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "audio/source_feed.h"
#include "audio/timed_ring.h"

namespace {

void BM_RingWriteReadFrame(benchmark::State& state) {
    auto ring = std::make_unique<SampleRing>();
    std::vector<short> in(FRAME_SAMPLES, 7), out(FRAME_SAMPLES);
    for (auto _ : state) {
        benchmark::DoNotOptimize(ring->write(in.data(), FRAME_SAMPLES));
        benchmark::DoNotOptimize(ring->read(out.data(), FRAME_SAMPLES));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RingWriteReadFrame);

// The clean source's hand-off, per frame: the processing thread's push and
// the node callback's read of the same 160 samples.
void BM_SourceFeedFrame(benchmark::State& state) {
    auto feed = std::make_unique<SourceFeed>();
    std::int16_t frame[FRAME_SAMPLES] = {};
    std::int16_t out[FRAME_SAMPLES];
    std::int64_t now = 0;
    feed->fill(out, FRAME_SAMPLES, now, now);  // a consumer is there
    for (auto _ : state) {
        now += 10000000;
        feed->push(frame, now - 20000000, now);
        feed->fill(out, FRAME_SAMPLES, now, now);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_SourceFeedFrame);

// The same bytes moved by plain memcpy: once (320 bytes), and twice (in and
// out, as the ring does).
void BM_Memcpy320(benchmark::State& state) {
    std::vector<short> in(FRAME_SAMPLES, 7), mid(FRAME_SAMPLES), out(FRAME_SAMPLES);
    for (auto _ : state) {
        std::memcpy(mid.data(), in.data(), 320);
        if (state.range(0) == 2) std::memcpy(out.data(), mid.data(), 320);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Memcpy320)->Arg(1)->Arg(2);

// One producer writing 1024-sample buffers, one consumer reading frames.
void BM_RingTwoThreads(benchmark::State& state) {
    auto ring = std::make_unique<SampleRing>();
    constexpr std::uint64_t kPerIteration = 1 << 22;
    for (auto _ : state) {
        std::thread producer([&] {
            std::vector<short> chunk(1024, 1);
            std::uint64_t sent = 0;
            while (sent < kPerIteration) {
                if (ring->write(chunk.data(), chunk.size())) sent += chunk.size();
            }
        });
        std::vector<short> frame(FRAME_SAMPLES);
        std::uint64_t got = 0;
        while (got < kPerIteration) got += ring->read(frame.data(), FRAME_SAMPLES);
        producer.join();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPerIteration));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPerIteration * 2));
}
BENCHMARK(BM_RingTwoThreads)->UseRealTime()->Unit(benchmark::kMillisecond);

// memcpy of the same volume through a 64 KiB buffer, for bandwidth.
void BM_MemcpyBandwidth(benchmark::State& state) {
    std::vector<short> a(32768, 1), b(32768);
    constexpr std::uint64_t kPerIteration = 1 << 22;
    for (auto _ : state) {
        for (std::uint64_t done = 0; done < kPerIteration; done += 1024) {
            std::memcpy(b.data() + (done % 32768), a.data(), 2048);
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPerIteration));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPerIteration * 2));
}
BENCHMARK(BM_MemcpyBandwidth)->Unit(benchmark::kMillisecond);

}  // namespace
