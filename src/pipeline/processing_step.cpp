#include "pipeline/processing_step.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>

#include "audio/source_feed.h"
#include "ipc/echo_delay_file.h"
#include "ipc/ipc_server.h"
#include "pipeline/step_reports.h"
#include "processing/apm_processor.h"
#include "reference/clock_lock.h"
#include "reference/reference_pairing.h"

namespace {

// The microphone samples of one frame that belong to one run of its ring.
struct FramePart {
    SampleTime t;
    std::size_t at;
    std::size_t n;
};
constexpr std::size_t kMaxParts = 8;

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

struct ProcessingStep::State {
    State(APMProcessor& apm, VadDetector& vad, IPCServer& server, TimedRing& mic_ring, TimedRing& ref_ring,
          std::int64_t start_ns, bool lock_enabled, StepOutputs outputs)
        : apm(apm), vad(vad), server(server), mic_ring(mic_ring), ref_ring(ref_ring), out(outputs), pairing(ref_ring), lock(lock_enabled),
          moves_seen(outputs.moves.total()) {
        if (out.source != nullptr) source_report.emplace(*out.source, start_ns);
    }

    // The frame at the head of the microphone ring, its reference paired.
    VadEvent process(std::int64_t now_ns);
    // Bridges and pairs the reference of the frame's parts; true when the
    // frame gets a render call (at most one per capture call).
    bool pair_reference(const FramePart* parts, std::size_t n_parts);
    // The client's capture state and detector for the processed frame.
    VadEvent serve_client(VadDetector::StartGate gate);
    // The sources' feeds hear that a frame is late, for their plans.
    void note_waiting() {
        for (SourceFeed* f : {out.source, out.aec_source}) {
            if (f != nullptr) f->note_waiting(mic_ring.available());
        }
    }

    APMProcessor& apm;
    VadDetector& vad;
    IPCServer& server;
    TimedRing& mic_ring;
    TimedRing& ref_ring;
    StepOutputs out;

    std::int16_t mic[FRAME_SAMPLES]{};
    std::int16_t reference[FRAME_SAMPLES]{};
    std::int16_t cleaned[FRAME_SAMPLES]{};
    // What the lock may read for one frame: its ratio stays within a few
    // hundred ppm, so a frame plus a little.
    std::int16_t ref_input[2 * FRAME_SAMPLES]{};
    std::int16_t bridged[FRAME_SAMPLES]{};  // the lock's output for lost microphone time, discarded

    bool capture_active = false;
    static constexpr std::int64_t kNotWaiting = std::numeric_limits<std::int64_t>::min();
    std::int64_t waiting_since_ns = kNotWaiting;  // for the reference of the frame at the head
    ReferencePairing pairing;
    ClockLock lock;
    bool realigned = false;  // the lock restarted for this frame: another alignment of the echo
    std::uint32_t moves_seen;
    RingReports reports;
    std::optional<SourceReport> source_report;
    // The only state shared with the handler, which runs on the read thread.
    std::atomic<std::uint8_t> pending_command{0};
};

ProcessingStep::ProcessingStep(APMProcessor& apm, VadDetector& vad, IPCServer& server, TimedRing& mic_ring,
                               TimedRing& ref_ring, std::int64_t start_ns, bool lock_enabled, StepOutputs outputs)
    : state(std::make_unique<State>(apm, vad, server, mic_ring, ref_ring, start_ns, lock_enabled, outputs)) {
    apm.set_detector_threshold(vad.get_threshold());
    std::atomic<std::uint8_t>& pending = state->pending_command;
    server.set_command_callback([&pending](std::uint8_t type, const std::uint8_t* payload, std::uint32_t length) {
        handle_command(pending, type, payload, length);
    });
}

ProcessingStep::~ProcessingStep() {
    // pending_command dies with the state: no handler call may outlive it.
    state->server.set_command_callback(nullptr);
}

StepResult ProcessingStep::step(std::int64_t now_ns) {
    State& s = *state;
    s.reports.collect(s.mic_ring, s.ref_ring, now_ns);
    if (s.source_report) s.source_report->collect(now_ns);
    StepResult r;
    if (s.mic_ring.available() < FRAME_SAMPLES) {
        s.note_waiting();
        r.kind = StepResult::Kind::WaitingForMicrophone;
        return r;
    }
    // Paired by time, whatever order the two streams' callbacks ran in.
    // A frame that a lost microphone cycle split needs the reference up to
    // the end of its last part, not of as many samples from its first.
    const SampleTime t = s.mic_ring.next_time();
    const SampleTime needed = s.mic_ring.run_length() < FRAME_SAMPLES
                                  ? s.lock.reference_needed(s.mic_ring.time_after(FRAME_SAMPLES) - 1, 1)
                                  : s.lock.reference_needed(t, FRAME_SAMPLES);
    if (s.pairing.pending(s.mic_ring, needed)) {
        if (s.waiting_since_ns == State::kNotWaiting) s.waiting_since_ns = now_ns;
        const std::int64_t deadline = s.waiting_since_ns + kLongestReferenceWaitNs;
        if (now_ns < deadline) {
            // Under one driver a cycle held for its reference is done within
            // the cycle, before the clean node's next read: no lateness for
            // the node to plan for. From another driver the hold reaches it.
            // Before the clocks are told apart the waits are the streams
            // starting (the monitor's first buffer comes cycles after the
            // microphone's): planned for, they would keep a recorder of the
            // first seconds that much later for as long as it stays, and a
            // hold that does reach the reads is measured there anyway.
            if (s.lock.clocks() == ClockLock::Clocks::Two) s.note_waiting();
            r.kind = StepResult::Kind::WaitingForReference;
            r.deadline_ns = deadline;
            return r;
        }
    }
    s.waiting_since_ns = State::kNotWaiting;
    r.kind = StepResult::Kind::Processed;
    r.event = s.process(now_ns);
    return r;
}

VadEvent ProcessingStep::State::process(std::int64_t now_ns) {
    const SampleTime t = mic_ring.next_time();
    if (lock.observe(mic_ring, ref_ring)) log_clocks(lock);

    // A lost cycle inside the frame splits it: each part is paired by its
    // own time.
    FramePart parts[kMaxParts];
    std::size_t n_parts = 0;
    for (std::size_t got = 0; got < FRAME_SAMPLES;) {
        const SampleTime at = mic_ring.next_time();
        const std::size_t n = n_parts + 1 == kMaxParts
                                  ? FRAME_SAMPLES - got
                                  : static_cast<std::size_t>(std::min<std::uint64_t>(mic_ring.run_length(),
                                                                                      FRAME_SAMPLES - got));
        (void)mic_ring.read(mic + got, n);
        parts[n_parts++] = FramePart{at, got, n};
        got += n;
    }
    const bool has_reference = pair_reference(parts, n_parts);
    // A reference that lost time may come back from another output (the
    // default one switched): the path is measured and learned again. So may
    // a stream the server moved, which may come without a gap, and a
    // reference the lock had to realign.
    bool path_changed = pairing.take_gap() || realigned;
    realigned = false;
    if (const std::uint32_t m = out.moves.total(); m != moves_seen) {
        moves_seen = m;
        path_changed = true;
    }
    const CaptureTaps& taps = apm.process(mic, has_reference ? reference : nullptr, path_changed);
    std::copy(taps.cleaned, taps.cleaned + FRAME_SAMPLES, cleaned);
    if (taps.echo_moved && out.delay_file != nullptr) {
        if (taps.echo_delay_samples) (void)out.delay_file->publish(ms_of_samples(*taps.echo_delay_samples));
    }
    // On the server's clock, which the sources' consumers read by. A frame
    // that a lost cycle split is stamped where its newest part puts it: the
    // jump shows at this frame, so the silence the feed gives for the loss is
    // told as the microphone's, not as an underrun.
    const FramePart& newest = parts[n_parts - 1];
    const std::int64_t stamp_ns =
        t == TimedRing::kNever ? SourceFeed::kNever : mic_ring.server_ns(newest.t - static_cast<SampleTime>(newest.at));
    // Each tap's delay from the microphone: the capture stream's converter
    // and what the processing holds back.
    auto feed = [&](SourceFeed* f, const std::int16_t* samples, int delay_samples) {
        if (f == nullptr) return;
        f->push(samples, stamp_ns, now_ns,
                mic_ring.converter_ns() + static_cast<std::int64_t>(delay_samples) * kNanosPerSample);
    };
    feed(out.source, cleaned, taps.cleaned_delay_samples);
    feed(out.aec_source, taps.echo_removed, taps.echo_removed_delay_samples);
    if (out.source != nullptr) source_report->microphone_frame(now_ns);
    if (out.probe != nullptr) out.probe->on_frame(t, mic, has_reference ? reference : nullptr, cleaned);
    server.send_amplitude(compute_level(cleaned));
    return serve_client(taps.start_gate);
}

bool ProcessingStep::State::pair_reference(const FramePart* parts, std::size_t n_parts) {
    bool has_reference = false;
    for (std::size_t i = 0; i < n_parts; ++i) {
        const FramePart& p = parts[i];
        if (!lock.engaged()) {
            has_reference = pairing.take(p.t, p.n, reference + p.at) || has_reference;
            continue;
        }
        if (!lock.in_step(p.t)) {
            // The reference of the microphone's lost time goes through the
            // resampler too, so a lost cycle moves its phase by nothing.
            for (std::size_t left = lock.bridge(p.t); left > 0;) {
                const std::size_t n = std::min(left, FRAME_SAMPLES);
                const std::size_t m = std::min(lock.input_wanted(n), std::size(ref_input));
                (void)pairing.take(lock.next_input(), m, ref_input);
                lock.resample(p.t, ref_input, m, bridged, n);
                left -= n;
            }
            if (!lock.in_step(p.t)) {
                lock.restart(p.t);
                realigned = true;
            }
        }
        const std::size_t m = std::min(lock.input_wanted(p.n), std::size(ref_input));
        has_reference = pairing.take(lock.next_input(), m, ref_input) || has_reference;
        lock.resample(p.t, ref_input, m, reference + p.at, p.n);
    }
    return has_reference;
}

VadEvent ProcessingStep::State::serve_client(VadDetector::StartGate gate) {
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
    if (!capture_active) return VadEvent::None;

    const VadEvent event = vad.process_frame(cleaned, gate);
    switch (event) {
        case VadEvent::SpeechStart:
            server.send_vad_start();
            break;
        case VadEvent::SpeechEnd: {
            const VadDetector::SpeechView speech = vad.get_speech_buffer();
            server.send_speech_end(speech.data, speech.size);
            vad.reset();
            capture_active = false;
            break;
        }
        default:
            break;
    }
    server.send_audio_frame(cleaned, static_cast<std::int32_t>(FRAME_SAMPLES));
    return event;
}
