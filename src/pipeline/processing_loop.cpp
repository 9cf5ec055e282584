#include "pipeline/processing_loop.h"

#include <algorithm>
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

// Polls to wait for a reference that is on its way (see reference_pending):
// 20 ms, longer than the spread between two streams' callbacks in one cycle,
// so a reference stream that stops without a sign costs one frame 20 ms once.
constexpr int kMaxReferenceWaits = 40;

// The reference for [t, t + FRAME_SAMPLES) is on its way: the monitor has
// delivered the cycle before the microphone's newest, so its buffer for the
// newest cycle comes within that cycle. A monitor that is further behind (it
// stopped, or lost this cycle) is not waited for.
bool reference_pending(const TimedRing& raw, const TimedRing& ref, SampleTime t) {
    const SampleTime ref_end = ref.end_time();
    if (ref_end == TimedRing::kNever || ref_end >= t + static_cast<SampleTime>(FRAME_SAMPLES)) return false;
    return ref_end + ref.last_count() + TimedRing::kTolerance >= raw.end_time();
}

// The reference frame for the microphone frame that starts at graph time t:
// the reference samples captured at the same time. Older reference is
// dropped (its microphone frames have passed, or were lost in a gap of the
// microphone stream); when the reference lacks any of this frame's time (it
// has a gap there, or starts later) there is none, and nothing is shifted to
// fill in. False when there is none.
bool take_reference(TimedRing& ref, SampleTime t, std::int16_t* frame) {
    while (ref.available() > 0) {
        const SampleTime at = ref.next_time();
        if (at >= t) break;
        ref.skip(std::min<std::uint64_t>(ref.run_length(), static_cast<std::uint64_t>(t - at)));
    }
    if (ref.available() < FRAME_SAMPLES || ref.next_time() != t || ref.run_length() < FRAME_SAMPLES) return false;
    (void)ref.read(frame, FRAME_SAMPLES);
    return true;
}

// Refused microphone samples, reported by the processing thread rather than
// the real-time callback: summed, at most one line a second.
class OverflowReport {
public:
    void collect(TimedRing& raw) {
        pending += raw.take_refused();
        if (pending == 0) return;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const std::int64_t now_ns = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
        if (last_ns != kNeverReported && now_ns - last_ns < 1000000000) return;
        std::fprintf(stderr, "[capture] Ring buffer overflow, dropping %llu samples\n",
                     static_cast<unsigned long long>(pending));
        pending = 0;
        last_ns = now_ns;
    }

private:
    static constexpr std::int64_t kNeverReported = -1;
    std::uint64_t pending = 0;
    std::int64_t last_ns = kNeverReported;
};

}  // namespace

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

void run_processing_loop(APMProcessor& apm, VadDetector& vad, IPCServer& server, TimedRing& raw, TimedRing& ref,
                         const std::atomic<bool>& running, FrameProbe* probe) {
    std::int16_t mic_frame[FRAME_SAMPLES];
    std::int16_t ref_frame[FRAME_SAMPLES];
    std::int16_t out_frame[FRAME_SAMPLES];
    bool capture_active = false;
    int reference_waits = 0;
    OverflowReport overflow;
    // The only state shared with the handler, which runs on the read thread.
    std::atomic<std::uint8_t> pending_command{0};

    server.set_command_callback([&pending_command](std::uint8_t type, const std::uint8_t* payload,
                                                   std::uint32_t length) {
        handle_command(pending_command, type, payload, length);
    });

    while (running.load()) {
        overflow.collect(raw);
        if (raw.available() < FRAME_SAMPLES) {
            poll_pause();
            continue;
        }
        // The canceller is told a fixed delay between a reference frame and
        // its echo, so each microphone frame is paired with the reference of
        // the same graph time, whatever order the two streams' callbacks ran
        // in; a reference still on its way is waited for, briefly.
        const SampleTime t = raw.next_time();
        if (reference_waits < kMaxReferenceWaits && reference_pending(raw, ref, t)) {
            ++reference_waits;
            poll_pause();
            continue;
        }
        reference_waits = 0;
        (void)raw.read(mic_frame, FRAME_SAMPLES);
        // At most one reference frame per microphone frame, never padded: a
        // frame without one simply gets no render call.
        const bool has_reference = take_reference(ref, t, ref_frame);
        if (has_reference) apm.process_render(ref_frame);
        apm.process_capture(mic_frame, out_frame);
        if (probe != nullptr) probe->on_frame(t, mic_frame, has_reference ? ref_frame : nullptr, out_frame);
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

void apm_thread_func(APMProcessor& apm, VadDetector& vad, IPCServer& server, FrameProbe* probe) {
    run_processing_loop(apm, vad, server, ring_buf_raw, ring_buf_ref, g_running, probe);
}
