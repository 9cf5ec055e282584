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

// Polls to wait for a reference that is on its way, at most: 100 ms, two
// cycles at the largest usual quantum. The graph-time rule in pending()
// normally ends the wait long before; this bound only covers a reference
// stream that stops without a sign, at the cost of one frame's delay once.
constexpr int kMaxReferenceWaits = 200;

// Pairs each microphone frame with the reference captured at the same graph
// time. The canceller is told a fixed delay between a reference frame and
// its echo, and it counts render calls to line each one up with a capture
// call, so the rule is:
//  - the reference of [t, t + FRAME_SAMPLES) is all there: render it;
//  - the reference stream ran before t and has moved past this frame, but
//    lost some of its time (a lost cycle, a refused buffer): render it with
//    silence where it was lost. A skipped render call would shift every
//    later reference by a frame against the echo; silence only says nothing
//    was played then, and nothing is shifted to fill in;
//  - the reference has not begun yet, or has stopped (nothing plays, the
//    monitor failed): no render call.
// Reference older than the frame is dropped (its microphone frames have
// passed, or were lost in a gap of the microphone stream).
class ReferencePairing {
public:
    explicit ReferencePairing(TimedRing& reference) : ref(reference) {}

    // The reference for the frame at t is still on its way: the callbacks of
    // one cycle run in either order, and a lost cycle shows only once the
    // next one comes. A reference stream more than two of its buffers behind
    // the microphone has stopped, and is not waited for.
    [[nodiscard]] bool pending(const TimedRing& raw, SampleTime t) const {
        const SampleTime ref_end = ref.end_time();
        if (ref_end == TimedRing::kNever || ref_end >= t + kFrame) return false;
        return raw.end_time() - ref_end <= 2 * static_cast<SampleTime>(ref.last_count()) + TimedRing::kTolerance;
    }

    // The reference frame for the microphone frame at t, into `frame`; false
    // when it gets no render call.
    bool take(SampleTime t, std::int16_t* frame) {
        while (ref.available() > 0) {
            const SampleTime at = ref.next_time();
            if (at >= t) break;
            began = true;
            ref.skip(std::min<std::uint64_t>(ref.run_length(), static_cast<std::uint64_t>(t - at)));
        }
        std::size_t filled = 0;  // samples of the frame decided so far
        std::size_t found = 0;   // of which the reference had
        while (filled < FRAME_SAMPLES && ref.available() > 0) {
            const SampleTime at = ref.next_time();
            const SampleTime want = t + static_cast<SampleTime>(filled);
            if (at >= t + kFrame) break;
            if (at < want) {  // a run that restarted a little early: those times are done
                ref.skip(std::min<std::uint64_t>(ref.run_length(), static_cast<std::uint64_t>(want - at)));
                continue;
            }
            if (at > want) {  // lost time: silence up to where the reference resumes
                const auto lost = static_cast<std::size_t>(at - want);
                std::fill(frame + filled, frame + filled + lost, std::int16_t{0});
                filled += lost;
                continue;
            }
            const std::uint64_t n = std::min<std::uint64_t>(ref.run_length(), FRAME_SAMPLES - filled);
            (void)ref.read(frame + filled, n);
            filled += n;
            found += n;
        }
        std::fill(frame + filled, frame + FRAME_SAMPLES, std::int16_t{0});
        const bool ran_before = began;
        began = began || found > 0;
        if (found == FRAME_SAMPLES) return true;
        return ran_before && ref.end_time() >= t + kFrame;
    }

private:
    static constexpr SampleTime kFrame = static_cast<SampleTime>(FRAME_SAMPLES);
    TimedRing& ref;
    bool began = false;  // reference has come for a time at or before a frame's
};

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
    ReferencePairing pairing(ref);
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
        // Paired by graph time, whatever order the two streams' callbacks
        // ran in (see ReferencePairing).
        const SampleTime t = raw.next_time();
        if (reference_waits < kMaxReferenceWaits && pairing.pending(raw, t)) {
            ++reference_waits;
            poll_pause();
            continue;
        }
        reference_waits = 0;
        (void)raw.read(mic_frame, FRAME_SAMPLES);
        // At most one render call per capture call.
        const bool has_reference = pairing.take(t, ref_frame);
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
