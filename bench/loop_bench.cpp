#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "audio/source_feed.h"
#include "ipc/ipc_server.h"
#include "pipeline/processing_loop.h"
#include "processing/apm_processor.h"
#include "processing/vad_detector.h"

namespace {

using Clock = std::chrono::steady_clock;

// The loop with its real components, its own rings and a client on the socket.
struct LoopRig {
    std::string dir;
    APMProcessor apm;
    VadDetector vad{VadDetector::Config{}};
    std::unique_ptr<IPCServer> server;
    RingWakeup wakeup;  // as the daemon's rings, both wake the loop
    std::unique_ptr<TimedRing> raw = std::make_unique<TimedRing>(&wakeup);
    std::unique_ptr<TimedRing> ref = std::make_unique<TimedRing>(&wakeup);
    std::atomic<bool> running{true};
    std::thread loop;
    int fd = -1;
    // The clean source's feed, when the rig has one: a reader takes a read
    // of 160 samples every 10 ms as the node's callback would.
    std::unique_ptr<SourceFeed> feed;
    std::thread reader;

    explicit LoopRig(bool with_source = false) {
        if (with_source) feed = std::make_unique<SourceFeed>();
        char templ[] = "/tmp/olvarn-bench-XXXXXX";
        dir = ::mkdtemp(templ);
        server = std::make_unique<IPCServer>(dir + "/s.sock");
        if (!apm.initialize() || !vad.initialize() || !server->start()) std::abort();
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s/s.sock", dir.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) std::abort();
        while (!server->send_vad_start()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        char skip[5];
        if (::recv(fd, skip, 5, MSG_WAITALL) != 5) std::abort();
        loop = std::thread(
            [this] { run_processing_loop(apm, vad, *server, *raw, *ref, running, true, StepOutputs{nullptr, feed.get()}); });
        if (feed) {
            reader = std::thread([this] {
                std::int16_t out[FRAME_SAMPLES];
                auto next = Clock::now();
                while (running.load()) {
                    std::this_thread::sleep_until(next);
                    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count();
                    feed->fill(out, FRAME_SAMPLES, SourceFeed::kNever, now);
                    next += std::chrono::milliseconds(10);
                }
            });
        }
    }
    ~LoopRig() {
        running.store(false);
        if (reader.joinable()) reader.join();
        loop.join();
        server->stop();
        ::close(fd);
        std::system(("rm -rf " + dir).c_str());
    }
    // Switches capture on and returns once the loop's handler has it.
    void arm() {
        const std::uint64_t before = server->commands_handled();
        const std::uint8_t start[5] = {0x80, 0, 0, 0, 0};
        ::send(fd, start, 5, 0);
        while (server->commands_handled() == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One whole message; returns its type.
    int read_message(std::vector<char>& payload) {
        unsigned char h[5];
        if (::recv(fd, h, 5, MSG_WAITALL) != 5) return -1;
        const std::uint32_t len = h[1] | (h[2] << 8) | (h[3] << 16) | (static_cast<std::uint32_t>(h[4]) << 24);
        payload.resize(len);
        if (len > 0 && ::recv(fd, payload.data(), len, MSG_WAITALL) != static_cast<ssize_t>(len)) return -1;
        return h[0];
    }
};

std::vector<std::int16_t> test_audio(std::size_t samples) {
    std::vector<std::int16_t> s(samples);
    for (std::size_t i = 0; i < s.size(); ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        const double burst = std::fmod(t, 4.0) < 1.5 ? 1.0 : 0.02;  // speech-like bursts and pauses
        s[i] = static_cast<std::int16_t>(8000 * burst * std::sin(2 * M_PI * 220 * t) * std::sin(2 * M_PI * 2 * t));
    }
    return s;
}

// 60 s of audio through ring, processor, detector and socket, with capture
// on (re-armed after each utterance), as fast as the loop goes.
void BM_LoopOffline60s(benchmark::State& state) {
    const auto audio = test_audio(60 * 16000);
    for (auto _ : state) {
        LoopRig rig;
        const std::uint8_t start[5] = {0x80, 0, 0, 0, 0};
        rig.arm();
        const auto t0 = Clock::now();
        std::thread feeder([&] {
            for (std::size_t at = 0; at < audio.size();) {
                const std::size_t n = std::min<std::size_t>(1024, audio.size() - at);
                if (rig.raw->push(audio.data() + at, n)) at += n;
            }
        });
        std::vector<char> payload;
        std::size_t levels = 0;
        while (levels < audio.size() / 160) {
            const int type = rig.read_message(payload);
            if (type == 4) ++levels;
            if (type == 1 && payload.size() > 320) ::send(rig.fd, start, 5, 0);
            if (type < 0) break;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        feeder.join();
        state.counters["x_realtime"] = 60.0 / seconds;
        state.counters["frames_per_s"] = static_cast<double>(levels) / seconds;
    }
}
BENCHMARK(BM_LoopOffline60s)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Real-time pace: a feeder writes one frame every 10 ms; latency from the
// write of a frame's last sample to its AUDIO message being readable.
// reference: 0 none; 1 the reference of the same time written just before
// the microphone's (the monitor's callback first); 2 written 200 us after it
// (the loop waits for it); 3 a reference on another driver 100 ppm slow, a
// frame ahead, so the lock engages (after 2 s) and resamples it.
// 4: no reference, and the clean source recorded (a reader every 10 ms).
// Allocations are counted from frame 500 on, once the lock has engaged.
void BM_LoopLatencyRealTime(benchmark::State& state) {
    constexpr int kFrames = 1500;
    constexpr int kCountFrom = 500;
    const int reference = static_cast<int>(state.range(0));
    for (auto _ : state) {
        LoopRig rig(reference == 4);
        rig.arm();
        const std::vector<std::int16_t> quiet(160, 10);
        std::vector<Clock::time_point> written(kFrames);
        std::thread feeder([&] {
            auto next = Clock::now();
            for (int i = 0; i < kFrames; ++i) {
                std::this_thread::sleep_until(next);
                const SampleTime t = 160 * static_cast<SampleTime>(i);
                if (reference == 1) (void)rig.ref->push(quiet.data(), 160, t);
                if (reference == 3) {
                    // Stamps of another driver: 7 samples off and 100 ppm slow.
                    const auto stamp = [](int k) { return static_cast<SampleTime>(std::llround(160.0 * k * (1 + 1e-4))) + 7; };
                    if (i == 0) (void)rig.ref->push(quiet.data(), 160, stamp(0), stamp(0) * 62500 + 1);
                    (void)rig.ref->push(quiet.data(), 160, stamp(i + 1), stamp(i + 1) * 62500 + 1);
                }
                written[i] = Clock::now();
                while (!rig.raw->push(quiet.data(), 160, t)) {
                }
                if (reference == 2) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    (void)rig.ref->push(quiet.data(), 160, t);
                }
                next += std::chrono::milliseconds(10);
            }
        });
        std::vector<double> latency_us;
        latency_us.reserve(kFrames);  // the count below is of the loop's allocations, not ours
        std::vector<char> payload(1024);
        std::uint64_t allocs_from = 0;
        while (static_cast<int>(latency_us.size()) < kFrames) {
            const int type = rig.read_message(payload);
            if (type < 0) break;
            if (type == 1 && payload.size() == 320) {
                latency_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - written[latency_us.size()]).count());
                if (latency_us.size() == kCountFrom) allocs_from = g_allocations.load();
            }
        }
        const std::uint64_t allocs = g_allocations.load() - allocs_from;
        feeder.join();
        if (rig.feed) state.counters["source_served_s"] = static_cast<double>(rig.feed->served_samples()) / SAMPLE_RATE;
        std::sort(latency_us.begin(), latency_us.end());
        state.counters["p50_us"] = latency_us[latency_us.size() / 2];
        state.counters["p99_us"] = latency_us[latency_us.size() * 99 / 100];
        state.counters["allocs_per_frame"] = static_cast<double>(allocs) / (kFrames - kCountFrom);
    }
}
BENCHMARK(BM_LoopLatencyRealTime)->ArgName("reference")->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Real-time pace while the client reads nothing (a client busy with speech
// recognition): after the socket's buffer has filled, each frame's messages
// go to the per-client queue. Latency from the write of a frame to its
// messages being queued: the loop must never wait on the client.
void BM_LoopLatencyClientPaused(benchmark::State& state) {
    constexpr int kFrames = 1000;  // ten seconds of pause
    constexpr std::size_t kFrameBytes = 9 + 325;  // AMPLITUDE and the frame's AUDIO
    for (auto _ : state) {
        LoopRig rig;
        rig.arm();
        const std::vector<std::int16_t> quiet(160, 10);
        // Fill the kernel's buffer first, at any pace.
        while (rig.server->queued_bytes() == 0) {
            while (!rig.raw->push(quiet.data(), 160)) {
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        while (rig.raw->available() > 0) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::vector<double> latency_us;
        latency_us.reserve(kFrames);
        auto next = Clock::now();
        for (int i = 0; i < kFrames; ++i) {
            std::this_thread::sleep_until(next);
            const std::size_t before = rig.server->queued_bytes();
            const auto t0 = Clock::now();
            while (!rig.raw->push(quiet.data(), 160)) {
            }
            // Short sleeps, not a spin: a spinning watcher would take a core
            // from the loop it measures (each check costs up to ~60 us).
            while (rig.server->queued_bytes() < before + kFrameBytes) {
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
            latency_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            next += std::chrono::milliseconds(10);
        }
        state.counters["queued_MB"] = static_cast<double>(rig.server->queued_bytes()) / 1e6;
        std::sort(latency_us.begin(), latency_us.end());
        state.counters["p50_us"] = latency_us[latency_us.size() / 2];
        state.counters["p99_us"] = latency_us[latency_us.size() * 99 / 100];
        state.counters["max_us"] = latency_us.back();
    }
}
BENCHMARK(BM_LoopLatencyClientPaused)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
