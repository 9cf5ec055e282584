#include "pipeline/processing_step.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>

#include "audio/source_feed.h"
#include "ipc/echo_delay_file.h"
#include "ipc/ipc_server.h"
#include "pipeline/clock_lock.h"
#include "processing/apm_processor.h"

namespace {

// Pairs each microphone sample with the reference captured at the same time.
// The canceller is told a fixed delay between a reference frame and its
// echo, and it counts render calls to line each one up with a capture call,
// so the rule, for the reference counts a frame needs:
//  - all there: render them;
//  - the reference stream ran before and has moved past them, but lost some
//    of its time (a lost cycle, a refused buffer): render them with silence
//    where it was lost. A skipped render call would shift every later
//    reference by a frame against the echo; silence only says nothing was
//    played then, and nothing is shifted to fill in;
//  - the reference has not begun yet, or has stopped (nothing plays, the
//    monitor failed): no render call.
// Reference older than needed is dropped (its microphone samples have
// passed, or were lost in a gap of the microphone stream).
class ReferencePairing {
public:
    explicit ReferencePairing(TimedRing& reference) : ref(reference) {}

    // The reference up to count `needed` is still on its way: the callbacks
    // of one cycle run in either order, and a lost cycle shows only once the
    // next one comes. A reference stream whose newest buffer is more than two
    // of its buffers behind the microphone's, on the server's clock, has
    // stopped and is not waited for.
    [[nodiscard]] bool pending(const TimedRing& raw, SampleTime needed) const {
        const SampleTime ref_end = ref.end_time();
        if (ref_end == TimedRing::kNever || ref_end >= needed) return false;
        const SampleTime raw_stamp = raw.last_stamp();
        const SampleTime ref_stamp = ref.last_stamp();
        const auto ref_count = static_cast<SampleTime>(ref.last_count());
        if (raw_stamp == TimedRing::kNever || ref_stamp == TimedRing::kNever) {
            return raw.end_time() - ref_end <= 2 * ref_count + TimedRing::kTolerance;  // streams without a clock
        }
        return (raw_stamp + static_cast<SampleTime>(raw.last_count())) - (ref_stamp + ref_count) <=
               2 * ref_count + TimedRing::kTolerance;
    }

    // The reference of counts [t, t + n) into `out`, silence where there is
    // none; false when by the rule above it gets no render call.
    bool take(SampleTime t, std::size_t n, std::int16_t* out) {
        const auto end = t + static_cast<SampleTime>(n);
        while (ref.available() > 0) {
            const SampleTime at = ref.next_time();
            if (at >= t) break;
            began = true;
            ref.skip(std::min<std::uint64_t>(ref.run_length(), static_cast<std::uint64_t>(t - at)));
        }
        std::size_t filled = 0;  // samples decided so far
        std::size_t found = 0;   // of which the reference had
        while (filled < n && ref.available() > 0) {
            const SampleTime at = ref.next_time();
            const SampleTime want = t + static_cast<SampleTime>(filled);
            if (at >= end) break;
            if (at < want) {  // a run that restarted a little early: those times are done
                ref.skip(std::min<std::uint64_t>(ref.run_length(), static_cast<std::uint64_t>(want - at)));
                continue;
            }
            if (at > want) {  // lost time: silence up to where the reference resumes
                const auto lost = static_cast<std::size_t>(at - want);
                gap = gap || began;
                std::fill(out + filled, out + filled + lost, std::int16_t{0});
                filled += lost;
                continue;
            }
            const std::uint64_t k = std::min<std::uint64_t>(ref.run_length(), n - filled);
            (void)ref.read(out + filled, k);
            filled += k;
            found += k;
        }
        std::fill(out + filled, out + n, std::int16_t{0});
        const bool ran_before = began;
        began = began || found > 0;
        if (found == n) return true;
        return ran_before && ref.end_time() >= end;
    }

    // True once after the reference lost some of its time: a stream that
    // moved to another output resumes that way, with another echo path.
    bool take_gap() {
        const bool g = gap;
        gap = false;
        return g;
    }

private:
    TimedRing& ref;
    bool began = false;  // reference has come for a time at or before one asked for
    bool gap = false;
};

// Samples a ring refused, reported by the processing thread rather than the
// real-time callback: summed, at most one line a second for each cause.
class RefusalReport {
public:
    RefusalReport(const char* tag, const char* cause, const char* verb = "dropping")
        : tag(tag), cause(cause), verb(verb) {}
    void add(std::uint64_t refused, std::int64_t now_ns) {
        pending += refused;
        if (pending == 0) return;
        if (last_ns != kNeverReported && now_ns - last_ns < 1000000000) return;
        std::fprintf(stderr, "%s %s, %s %llu samples\n", tag, cause, verb, static_cast<unsigned long long>(pending));
        pending = 0;
        last_ns = now_ns;
    }

private:
    static constexpr std::int64_t kNeverReported = -1;
    const char* tag;
    const char* cause;
    const char* verb;
    std::uint64_t pending = 0;
    std::int64_t last_ns = kNeverReported;
};

class RingReports {
public:
    void collect(TimedRing& raw, TimedRing& ref, std::int64_t ns) {
        raw_full.add(raw.take_refused(), ns);
        raw_gaps.add(raw.take_refused_for_anchors(), ns);
        ref_full.add(ref.take_refused(), ns);
        ref_gaps.add(ref.take_refused_for_anchors(), ns);
    }

private:
    RefusalReport raw_full{"[capture]", "Ring buffer overflow"};
    RefusalReport raw_gaps{"[capture]", "Too many gaps unread in the ring"};
    RefusalReport ref_full{"[monitor]", "Ring buffer overflow"};
    RefusalReport ref_gaps{"[monitor]", "Too many gaps unread in the ring"};
};

// What the clean source's consumers were given, told from here rather than
// from its real-time callback. A microphone that stops is said once, not as
// an underrun every second: underruns are held back long enough to tell
// which they are.
class SourceReport {
public:
    SourceReport(SourceFeed& feed, std::int64_t start_ns) : feed(feed), last_mic_ns(start_ns) {}

    void microphone_frame(std::int64_t now_ns) { last_mic_ns = now_ns; }

    void collect(std::int64_t now_ns) {
        const bool mic = now_ns - last_mic_ns < kMicLostNs;
        if (!mic && !lost && feed.recorded(now_ns)) {
            std::fprintf(stderr, "[source] No microphone audio: the clean microphone carries silence until it is back\n");
            lost = true;
        } else if (mic && lost) {
            std::printf("[source] Microphone audio is back\n");
            lost = false;
            back_ns = now_ns;
        }
        const std::uint64_t silent = feed.take_underrun_samples();
        // The cushion built again after the microphone's return is still
        // part of the loss.
        if (lost || now_ns - back_ns < kHoldNs) {
            underrun_pending = 0;
        } else if (silent > 0) {
            if (underrun_pending == 0) underrun_since = now_ns;
            underrun_pending += silent;
        }
        if (underrun_pending > 0 && now_ns - underrun_since > kHoldNs) {
            underruns.add(underrun_pending, now_ns);
            underrun_pending = 0;
        }
        trims.add(feed.take_trimmed_samples(), now_ns);
        overflows.add(feed.take_overflow_frames() * FRAME_SAMPLES, now_ns);
        if (now_ns - minute_ns >= kMinuteNs) {
            // What the samples really waited from the microphone's capture
            // to leaving, over the minute: a delay that grew shows here, not
            // only at shutdown.
            minute_ns = now_ns;
            feed.latency_since(minute_mark, minute_counts);
            const std::int64_t median = SourceFeed::quantile_ns(minute_counts, 0.5);
            if (median != SourceFeed::kNever) {
                std::printf("[source] Delay from the microphone over the last minute: median %.1f ms, 99%% within %.1f ms\n",
                            static_cast<double>(median) / 1e6,
                            static_cast<double>(SourceFeed::quantile_ns(minute_counts, 0.99)) / 1e6);
            }
        }
    }

private:
    static constexpr std::int64_t kMicLostNs = 1000000000;
    static constexpr std::int64_t kHoldNs = kMicLostNs + 200000000;
    static constexpr std::int64_t kMinuteNs = 60000000000;
    SourceFeed& feed;
    std::int64_t last_mic_ns;
    std::int64_t minute_ns = last_mic_ns;
    SourceFeed::LatencyCounts minute_mark{};
    SourceFeed::LatencyCounts minute_counts{};
    bool lost = false;
    std::int64_t back_ns = std::numeric_limits<std::int64_t>::min() / 2;
    std::uint64_t underrun_pending = 0;
    std::int64_t underrun_since = 0;
    RefusalReport underruns{"[source]", "Underrun, no frame ready", "silence for"};
    RefusalReport trims{"[source]", "Backlog past the planned delay (a recorder on another clock)"};
    RefusalReport overflows{"[source]", "Ring buffer overflow"};
};

void log_clocks(const ClockLock& lock) {
    switch (lock.clocks()) {
        case ClockLock::Clocks::One:
            std::printf("[main] Echo reference: on the microphone's clock (one driver)\n");
            break;
        case ClockLock::Clocks::Two:
            if (!lock.engaged()) {
                std::printf("[main] Echo reference: two clocks, not locked\n");
            } else if (!lock.drift_known()) {
                std::printf("[main] Echo reference: two clocks; resampling it onto the microphone's clock\n");
            } else {
                std::printf("[main] Echo reference: two clocks, microphone %+.1f ppm against the output; "
                            "resampled onto the microphone's clock\n",
                            lock.drift_ppm());
            }
            break;
        case ClockLock::Clocks::Unknown:
            break;
    }
}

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
    State(APMProcessor& apm, VadDetector& vad, IPCServer& server, TimedRing& raw, TimedRing& ref,
          std::int64_t start_ns, bool lock_enabled, StepOutputs outputs)
        : apm(apm), vad(vad), server(server), raw(raw), ref(ref), out(outputs), pairing(ref), lock(lock_enabled),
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
            if (f != nullptr) f->note_waiting(raw.available());
        }
    }

    APMProcessor& apm;
    VadDetector& vad;
    IPCServer& server;
    TimedRing& raw;
    TimedRing& ref;
    StepOutputs out;

    std::int16_t mic_frame[FRAME_SAMPLES]{};
    std::int16_t ref_frame[FRAME_SAMPLES]{};
    std::int16_t out_frame[FRAME_SAMPLES]{};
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

ProcessingStep::ProcessingStep(APMProcessor& apm, VadDetector& vad, IPCServer& server, TimedRing& raw,
                               TimedRing& ref, std::int64_t start_ns, bool lock_enabled, StepOutputs outputs)
    : state(std::make_unique<State>(apm, vad, server, raw, ref, start_ns, lock_enabled, outputs)) {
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
    s.reports.collect(s.raw, s.ref, now_ns);
    if (s.source_report) s.source_report->collect(now_ns);
    StepResult r;
    if (s.raw.available() < FRAME_SAMPLES) {
        s.note_waiting();
        r.kind = StepResult::Kind::WaitingForMicrophone;
        return r;
    }
    // Paired by time, whatever order the two streams' callbacks ran in.
    // A frame that a lost microphone cycle split needs the reference up to
    // the end of its last part, not of as many samples from its first.
    const SampleTime t = s.raw.next_time();
    const SampleTime needed = s.raw.run_length() < FRAME_SAMPLES
                                  ? s.lock.reference_needed(s.raw.time_after(FRAME_SAMPLES) - 1, 1)
                                  : s.lock.reference_needed(t, FRAME_SAMPLES);
    if (s.pairing.pending(s.raw, needed)) {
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
    const SampleTime t = raw.next_time();
    if (lock.observe(raw, ref)) log_clocks(lock);

    // A lost cycle inside the frame splits it: each part is paired by its
    // own time.
    FramePart parts[kMaxParts];
    std::size_t n_parts = 0;
    for (std::size_t got = 0; got < FRAME_SAMPLES;) {
        const SampleTime at = raw.next_time();
        const std::size_t n = n_parts + 1 == kMaxParts
                                  ? FRAME_SAMPLES - got
                                  : static_cast<std::size_t>(std::min<std::uint64_t>(raw.run_length(),
                                                                                      FRAME_SAMPLES - got));
        (void)raw.read(mic_frame + got, n);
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
    const CaptureTaps& taps = apm.process(mic_frame, has_reference ? ref_frame : nullptr, path_changed);
    std::copy(taps.cleaned, taps.cleaned + FRAME_SAMPLES, out_frame);
    if (taps.echo_moved && out.delay_file != nullptr) {
        if (const auto m = apm.echo_aligner().measured_samples()) (void)out.delay_file->publish((*m + 8) / 16);
    }
    // On the server's clock, which the sources' consumers read by. A frame
    // that a lost cycle split is stamped where its newest part puts it: the
    // jump shows at this frame, so the silence the feed gives for the loss is
    // told as the microphone's, not as an underrun.
    const FramePart& newest = parts[n_parts - 1];
    const std::int64_t stamp_ns =
        t == TimedRing::kNever ? SourceFeed::kNever : raw.server_ns(newest.t - static_cast<SampleTime>(newest.at));
    // Each tap's delay from the microphone: the capture stream's converter
    // and what the processing holds back.
    auto feed = [&](SourceFeed* f, const std::int16_t* samples, int delay_samples) {
        if (f == nullptr) return;
        f->push(samples, stamp_ns, now_ns,
                raw.converter_ns() + static_cast<std::int64_t>(delay_samples) * kNanosPerSample);
    };
    feed(out.source, out_frame, taps.cleaned_delay_samples);
    feed(out.aec_source, taps.echo_removed, taps.echo_removed_delay_samples);
    if (out.source != nullptr) source_report->microphone_frame(now_ns);
    if (out.probe != nullptr) out.probe->on_frame(t, mic_frame, has_reference ? ref_frame : nullptr, out_frame);
    server.send_amplitude(compute_level(out_frame));
    return serve_client(taps.start_gate);
}

bool ProcessingStep::State::pair_reference(const FramePart* parts, std::size_t n_parts) {
    bool has_reference = false;
    for (std::size_t i = 0; i < n_parts; ++i) {
        const FramePart& p = parts[i];
        if (!lock.engaged()) {
            has_reference = pairing.take(p.t, p.n, ref_frame + p.at) || has_reference;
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
        lock.resample(p.t, ref_input, m, ref_frame + p.at, p.n);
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

    const VadEvent event = vad.process_frame(out_frame, gate);
    switch (event) {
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
    return event;
}
