#include "pipeline/processing_loop.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "ipc/ipc_server.h"
#include "pipeline/rings.h"
#include "pipeline/run_flag.h"
#include "processing/apm_processor.h"
#include "processing/vad_detector.h"

namespace {

// Producers send no wake-up; half a millisecond is a small share of a 10 ms
// frame and keeps added latency low at one wake-up per 0.5 ms while starved.
void poll_pause() {
    timespec req{0, 500000};
    timespec rem{};
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

}  // namespace

float compute_level(const std::int16_t* frame) {
    // Scaling each sample by 2^-15 before squaring, or the root after, gives
    // the same double bit for bit (powers of two scale exactly), so the
    // detector's RMS is the level.
    const float level = frame_rms(frame);
    return level > 1.0f ? 1.0f : level;
}

void handle_command(std::atomic<std::uint8_t>& pending_command, std::uint8_t type, const std::uint8_t* payload,
                    std::uint32_t length) {
    switch (type) {
        case CMD_START_CAPTURE:
            pending_command.store(CMD_START_CAPTURE);
            std::printf("[main] Capture started\n");
            break;
        case CMD_STOP_CAPTURE:
            pending_command.store(CMD_STOP_CAPTURE);
            std::printf("[main] Capture stopped\n");
            break;
        case CMD_SET_VAD_MODE:
            // The detector keeps the aggressiveness it was created with.
            if (length > 0 && payload != nullptr) {
                std::printf("[main] VAD mode set to %d (requires restart)\n", static_cast<int>(payload[0]));
            }
            break;
        default:
            std::fprintf(stderr, "[main] Unknown command: 0x%02x\n", static_cast<unsigned>(type));
            break;
    }
}

void run_processing_loop(APMProcessor& apm, VadDetector& vad, IPCServer& server, SampleRing& raw, SampleRing& ref,
                         const std::atomic<bool>& running) {
    std::int16_t mic_frame[FRAME_SAMPLES];
    std::int16_t ref_frame[FRAME_SAMPLES];
    std::int16_t out_frame[FRAME_SAMPLES];
    bool capture_active = false;
    // The only state shared with the handler, which runs on the read thread.
    std::atomic<std::uint8_t> pending_command{0};

    server.set_command_callback([&pending_command](std::uint8_t type, const std::uint8_t* payload,
                                                   std::uint32_t length) {
        handle_command(pending_command, type, payload, length);
    });

    while (running.load()) {
        if (raw.available() < FRAME_SAMPLES) {
            poll_pause();
            continue;
        }
        (void)raw.read(mic_frame, FRAME_SAMPLES);
        // At most one reference frame per microphone frame, never padded: a
        // frame without one simply gets no render call.
        if (ref.available() >= FRAME_SAMPLES) {
            (void)ref.read(ref_frame, FRAME_SAMPLES);
            apm.process_render(ref_frame);
        }
        apm.process_capture(mic_frame, out_frame);
        server.send_amplitude(compute_level(out_frame));

        switch (pending_command.exchange(0)) {
            case CMD_START_CAPTURE:
                capture_active = true;
                vad.reset();
                break;
            case CMD_STOP_CAPTURE:
                capture_active = false;
                vad.reset();
                break;
            default:
                break;
        }
        if (!capture_active) continue;

        switch (vad.process_frame(out_frame)) {
            case VadEvent::SpeechStart:
                server.send_vad_start();
                break;
            case VadEvent::SpeechEnd: {
                server.send_vad_end();
                const VadDetector::SpeechView speech = vad.get_speech_buffer();
                if (speech.size > 0) server.send_speech_data(speech.data, speech.size);
                vad.reset();
                capture_active = false;
                break;
            }
            default:
                break;
        }
        server.send_audio_frame(out_frame, static_cast<std::int32_t>(FRAME_SAMPLES));
    }
    // pending_command dies with this frame: no handler call may outlive it.
    server.set_command_callback(nullptr);
}

void apm_thread_func(APMProcessor& apm, VadDetector& vad, IPCServer& server) {
    run_processing_loop(apm, vad, server, ring_buf_raw, ring_buf_ref, g_running);
}
