#include "pipeline/pipeline.h"

#include <pipewire/pipewire.h>
#include <systemd/sd-daemon.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "audio/pipewire_capture.h"
#include "audio/pipewire_monitor.h"
#include "audio/pipewire_source.h"
#include "audio/source_feed.h"
#include "ipc/echo_delay_file.h"
#include "ipc/ipc_server.h"
#include "pipeline/processing_loop.h"
#include "pipeline/rings.h"
#include "pipeline/run_flag.h"
#include "processing/apm_processor.h"
#include "processing/vad_detector.h"

namespace {

// 100 ms slices bound the delay between a signal and the start of shutdown.
// An interrupted slice resumes for its remaining time before the flag is tested.
void wait_for_shutdown() {
    while (g_running.load()) {
        timespec req{0, 100000000};
        timespec rem{};
        while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
    }
}

// A stream that failed or lost the server stays dead (a restarted server
// is a new graph), so the daemon says so to its client and ends with status
// 1: the service manager starts it again, on the server as it is now.
std::atomic<bool> g_stream_failed{false};

void stream_failed(IPCServer& server, const std::string& text) {
    server.send_pipeline_error(text);
    if (!g_stream_failed.exchange(true)) std::fprintf(stderr, "[main] %s: shutting down with status 1\n", text.c_str());
    g_running.store(false);
}

// Joins on every path, so a handle is never destroyed while joinable.
struct JoiningThread {
    std::thread thread;
    ~JoiningThread() {
        if (thread.joinable()) thread.join();
    }
};

void report_source(const SourceFeed& feed) {
    const std::uint64_t served = feed.served_samples();
    if (served == 0) return;
    const std::int64_t p50 = feed.latency_quantile_ns(0.5);
    const std::int64_t p99 = feed.latency_quantile_ns(0.99);
    std::printf("[source] Served %.1f s of audio in reads of %zu samples", static_cast<double>(served) / SAMPLE_RATE,
                feed.last_read());
    if (p50 != SourceFeed::kNever) {
        std::printf("; from the microphone: p50 %.2f ms, p99 %.2f ms", static_cast<double>(p50) / 1e6,
                    static_cast<double>(p99) / 1e6);
    }
    if (const std::uint64_t lost = feed.microphone_gap_samples(); lost > 0) {
        std::printf("; %.2f s of silence for the microphone's lost cycles", static_cast<double>(lost) / SAMPLE_RATE);
    }
    std::printf("\n");
}

}  // namespace

int run_pipeline(const Settings& settings, FrameProbe* probe) {
    std::string source_name = settings.clean_source_name;
    if (settings.clean_source && source_name.empty()) {
        std::fprintf(stderr, "[main] CLEAN_SOURCE_NAME is empty; using \"%s\"\n", kDefaultCleanSourceName);
        source_name = kDefaultCleanSourceName;
    }
    // The session manager would never link the two (one link group), so the
    // microphone would wait for a device it cannot have: refuse at once.
    if (settings.aec_source && settings.device == kAecSourceName) {
        std::fprintf(stderr,
                     "[main] AUDIO_INPUT_DEVICE names the daemon's own echo-cancelled microphone \"%s\": set it to the "
                     "real microphone\n",
                     kAecSourceName);
        return 1;
    }
    if (settings.clean_source && settings.device == source_name) {
        std::fprintf(stderr,
                     "[main] AUDIO_INPUT_DEVICE names the daemon's own clean microphone \"%s\": set it to the real "
                     "microphone\n",
                     source_name.c_str());
        return 1;
    }
    // Objects live until this function returns and are destroyed in reverse
    // order of creation on every path; the streams and the server stop again
    // in their destructors.
    APMProcessor apm;
    if (!apm.initialize()) {
        std::fprintf(stderr, "Failed to initialize APM\n");
        return 1;
    }
    VadDetector vad(settings.vad);
    if (!vad.initialize()) {
        std::fprintf(stderr, "Failed to initialize VAD\n");
        return 1;
    }
    // The queue holds the longest utterance the settings allow (two bytes a
    // sample, a 5-byte header), so a client that reads is never dropped for it.
    IPCServer server(settings.socket_path, IPCServer::queue_limit_for(vad.largest_utterance_samples() * 2 + 5));
    if (!server.start()) {
        std::fprintf(stderr, "Failed to start IPC server\n");
        return 1;
    }
    const std::string link_group =
        settings.clean_source || settings.aec_source ? clean_source_link_group() : std::string();
    PipeWireCapture capture(ring_buf_raw, settings.device, link_group);
    // The client hears of a stream that fails or loses the audio server; the
    // server outlives both streams, which stop before it.
    capture.set_error_handler([&server](const char* reason) {
        stream_failed(server, std::string("microphone stream olvarn-mic-capture failed: ") + reason);
    });
    if (!capture.start()) {
        std::fprintf(stderr, "Failed to start PipeWire capture\n");
        return 1;
    }
    PipeWireMonitor monitor(ring_buf_ref);
    monitor.set_error_handler([&server](const char* reason) {
        stream_failed(server, std::string("echo reference stream olvarn-aec-monitor failed: ") + reason);
    });
    if (!monitor.start()) {
        std::fprintf(stderr, "Warning: Failed to start PipeWire monitor (AEC disabled)\n");
    }
    // The clean source's feed outlives the source (declared first), whose
    // callbacks end when it stops.
    std::unique_ptr<SourceFeed> feed;
    std::unique_ptr<PipeWireSource> source;
    if (settings.clean_source) {
        feed = std::make_unique<SourceFeed>();
        source = std::make_unique<PipeWireSource>(*feed, source_name, link_group);
        source->set_error_handler([&server, name = source_name](const char* reason) {
            stream_failed(server, "clean microphone " + name + " failed: " + reason);
        });
        if (!source->start()) {
            std::fprintf(stderr, "Warning: Failed to publish the clean microphone (the socket is unaffected)\n");
            source.reset();
            feed.reset();
        }
    }
    // The same for the microphone with only the echo removed, for engines
    // that do their own noise suppression and gain.
    std::unique_ptr<SourceFeed> aec_feed;
    std::unique_ptr<PipeWireSource> aec_source;
    if (settings.aec_source) {
        aec_feed = std::make_unique<SourceFeed>();
        aec_source = std::make_unique<PipeWireSource>(*aec_feed, kAecSourceName, link_group, kEchoCancelledMicrophone);
        aec_source->set_error_handler([&server](const char* reason) {
            stream_failed(server, std::string("echo-cancelled microphone ") + kAecSourceName + " failed: " + reason);
        });
        if (!aec_source->start()) {
            std::fprintf(stderr,
                         "Warning: Failed to publish the echo-cancelled microphone (the socket is unaffected)\n");
            aec_source.reset();
            aec_feed.reset();
        }
    }
    // Outlives the processing thread, which writes it.
    EchoDelayFile delay_file(settings.socket_path);
    JoiningThread processing;
    try {
        // Off only for tests that show what two unlocked clocks do.
        const bool lock = std::getenv("OLVARN_TEST_NO_LOCK") == nullptr;
        processing.thread =
            std::thread(apm_thread_func, std::ref(apm), std::ref(vad), std::ref(server), lock,
                        StepOutputs{probe, feed.get(), DeviceMoves{&capture.moves(), &monitor.moves()}, &delay_file,
                                    aec_feed.get()});
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "Failed to start processing thread\n");
        return 1;
    }
    server.send_pipeline_ready();
    std::printf("[main] Pipeline ready, waiting for commands...\n");
    // Readiness for a service manager; does nothing without NOTIFY_SOCKET.
    sd_notify(0, "READY=1");

    wait_for_shutdown();
    std::printf("\n[main] Shutting down...\n");
    sd_notify(0, "STOPPING=1");

    // Streams first, so no samples arrive while the thread finishes its last
    // frame; the thread before the server, so its sends reach a live server.
    capture.stop();
    monitor.stop();
    processing.thread.join();
    // After the last frame: its consumers hear the node go, not a stall.
    if (source) {
        source->stop();
        report_source(*feed);
    }
    if (aec_source) aec_source->stop();
    server.stop();
    delay_file.stop();
    pw_deinit();
    std::printf("[main] Shutdown complete\n");
    return g_stream_failed.load() ? 1 : 0;
}
