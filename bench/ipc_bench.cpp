#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ipc_server.h"

namespace {

// A server with one client that reads everything as fast as it can.
struct ReadingClient {
    std::string dir;
    std::unique_ptr<IPCServer> server;
    int fd = -1;
    std::atomic<bool> reading{true};
    std::thread reader;

    ReadingClient() {
        char templ[] = "/tmp/olvarn-bench-XXXXXX";
        dir = ::mkdtemp(templ);
        const std::string path = dir + "/s.sock";
        server = std::make_unique<IPCServer>(path);
        std::FILE* saved = stdout;
        (void)saved;
        if (!server->start()) std::abort();
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) std::abort();
        while (!server->send_vad_start()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        reader = std::thread([this] {
            std::vector<char> buf(1 << 16);
            while (reading.load()) {
                if (::recv(fd, buf.data(), buf.size(), 0) <= 0) break;
            }
        });
    }
    ~ReadingClient() {
        reading.store(false);
        server->stop();
        reader.join();
        ::close(fd);
        std::system(("rm -rf " + dir).c_str());
    }
};

void BM_SendAmplitude(benchmark::State& state) {
    ReadingClient c;
    for (auto _ : state) benchmark::DoNotOptimize(c.server->send_amplitude(0.25f));
}
BENCHMARK(BM_SendAmplitude);

void BM_SendAudioFrame(benchmark::State& state) {
    ReadingClient c;
    std::vector<short> frame(160, 3);
    for (auto _ : state) benchmark::DoNotOptimize(c.server->send_audio_frame(frame.data(), 160));
}
BENCHMARK(BM_SendAudioFrame);

// The longest utterance with default settings: 484,800 samples.
void BM_SendUtterance(benchmark::State& state) {
    ReadingClient c;
    std::vector<short> utterance(484800, 3);
    for (auto _ : state) benchmark::DoNotOptimize(c.server->send_speech_data(utterance.data(), utterance.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 969600));
}
BENCHMARK(BM_SendUtterance)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
