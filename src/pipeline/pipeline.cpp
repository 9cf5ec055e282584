#include "pipeline/pipeline.h"

#include <pipewire/pipewire.h>
#include <systemd/sd-daemon.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <string>
#include <system_error>
#include <thread>

#include "audio/pipewire_capture.h"
#include "audio/pipewire_monitor.h"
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

// Joins on every path, so a handle is never destroyed while joinable.
struct JoiningThread {
    std::thread thread;
    ~JoiningThread() {
        if (thread.joinable()) thread.join();
    }
};

}  // namespace

int run_pipeline(const Settings& settings, FrameProbe* probe) {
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
    PipeWireCapture capture(ring_buf_raw, settings.device);
    // The client hears of a stream that fails or loses the audio server; the
    // server outlives both streams, which stop before it.
    capture.set_error_handler([&server](const char* reason) {
        server.send_pipeline_error(std::string("microphone stream olvarn-mic-capture failed: ") + reason);
    });
    if (!capture.start()) {
        std::fprintf(stderr, "Failed to start PipeWire capture\n");
        return 1;
    }
    PipeWireMonitor monitor(ring_buf_ref);
    monitor.set_error_handler([&server](const char* reason) {
        server.send_pipeline_error(std::string("echo reference stream olvarn-aec-monitor failed: ") + reason);
    });
    if (!monitor.start()) {
        std::fprintf(stderr, "Warning: Failed to start PipeWire monitor (AEC disabled)\n");
    }
    JoiningThread processing;
    try {
        // Off only for tests that show what two unlocked clocks do.
        const bool lock = std::getenv("OLVARN_TEST_NO_LOCK") == nullptr;
        processing.thread =
            std::thread(apm_thread_func, std::ref(apm), std::ref(vad), std::ref(server), probe, lock);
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
    server.stop();
    pw_deinit();
    std::printf("[main] Shutdown complete\n");
    return 0;
}
