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
    std::atomic<std::uint64_t> received{0};  // bytes the client has read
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
                const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
                if (n <= 0) break;
                received.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_release);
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

// Sends are never refused while the client reads: a false one means it was
// dropped, and the figure would be of nothing.
void BM_SendAmplitude(benchmark::State& state) {
    ReadingClient c;
    for (auto _ : state) {
        if (!c.server->send_amplitude(0.25f)) state.SkipWithError("client dropped");
    }
}
BENCHMARK(BM_SendAmplitude);

void BM_SendAudioFrame(benchmark::State& state) {
    ReadingClient c;
    std::vector<short> frame(160, 3);
    for (auto _ : state) {
        if (!c.server->send_audio_frame(frame.data(), 160)) state.SkipWithError("client dropped");
    }
}
BENCHMARK(BM_SendAudioFrame);

// The longest utterance with default settings: 484,800 samples, from the
// send until a reading client has all of it (most of it waits in the queue
// while the client reads).
void BM_SendUtterance(benchmark::State& state) {
    ReadingClient c;
    std::vector<short> utterance(484800, 3);
    std::uint64_t expected = c.received.load();
    for (auto _ : state) {
        if (!c.server->send_speech_data(utterance.data(), utterance.size())) state.SkipWithError("client dropped");
        expected += 5 + 969600;
        while (c.received.load(std::memory_order_acquire) < expected) {
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 969600));
}
BENCHMARK(BM_SendUtterance)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
