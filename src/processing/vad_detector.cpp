#include "processing/vad_detector.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

VadDetector::VadDetector(const Config& c)
    : config(c),
      threshold(0.005f * THRESHOLD_MULTIPLIERS[c.aggressiveness > 3 ? 3 : (c.aggressiveness < 0 ? 0 : c.aggressiveness)]),
      speech_start_frames(c.speech_start_ms / FRAME_MS),
      silence_end_frames(c.silence_end_ms / FRAME_MS),
      min_speech_frames(c.min_speech_ms / FRAME_MS),
      max_utterance_frames(c.max_utterance_ms / FRAME_MS) {
    // Below 10 ms there is no whole frame to keep; above the maximum,
    // initialize refuses. Either way the ring stays empty here.
    if (c.preroll_ms >= FRAME_MS && c.preroll_ms <= kMaxPrerollMs) {
        preroll_size = static_cast<std::uint64_t>((c.preroll_ms / FRAME_MS) * static_cast<std::int32_t>(FRAME_SAMPLES));
    }
}

bool VadDetector::initialize() {
    if (config.preroll_ms > kMaxPrerollMs) {
        std::fprintf(stderr, "[vad] Pre-roll of %d ms is too long (max %d)\n", config.preroll_ms, kMaxPrerollMs);
        return false;
    }
    if (config.max_utterance_ms > kMaxUtteranceMs) {
        std::fprintf(stderr, "[vad] Max utterance of %d ms is too long (max %d)\n", config.max_utterance_ms,
                     kMaxUtteranceMs);
        return false;
    }
    try {
        preroll_buffer.assign(preroll_size, 0);
        evicted.assign(static_cast<std::size_t>(kMaxDeferredFrames) * FRAME_SAMPLES, 0);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "[vad] Out of memory for a pre-roll of %d ms\n", config.preroll_ms);
        return false;
    }
    std::printf("[vad] Initialized energy-based VAD (aggressiveness=%d, threshold=%.4f, silence_end=%dms)\n",
                config.aggressiveness, static_cast<double>(threshold), config.silence_end_ms);
    return true;
}

float frame_rms(const std::int16_t* frame) {
    double sum = 0.0;
    for (std::size_t i = 0; i < FRAME_SAMPLES; ++i) {
        const double s = static_cast<double>(frame[i]) * (1.0 / 32768.0);
        sum += s * s;
    }
    return static_cast<float>(std::sqrt(sum / static_cast<double>(FRAME_SAMPLES)));
}

float compute_level(const std::int16_t* frame) {
    const float level = frame_rms(frame);
    return level > 1.0f ? 1.0f : level;
}

float VadDetector::compute_rms(const std::int16_t* frame) const { return frame_rms(frame); }

bool VadDetector::is_voiced(const std::int16_t* frame) const {
    const float limit = threshold + noise_floor;
    return compute_rms(frame) > limit;
}

void VadDetector::write_preroll(const std::int16_t* frame) {
    // An uninitialized detector has no rings yet.
    if (evicted.empty()) return;
    // While a due start is deferred, what the ring lets go is kept a while
    // longer: the utterance begins a pre-roll before the frame it came due
    // at. Before that, what the ring lets go is older than any start needs.
    if (start_due) {
        // The ring's oldest frame is older than the last reset unless the
        // ring is all written since: then it is kept as silence.
        const std::int16_t* leaving = preroll_buffer.empty() ? frame : preroll_buffer.data() + preroll_pos;
        if (!preroll_buffer.empty() && preroll_fresh < preroll_size) {
            std::memset(evicted.data() + evicted_pos, 0, FRAME_SAMPLES * sizeof(std::int16_t));
        } else {
            std::memcpy(evicted.data() + evicted_pos, leaving, FRAME_SAMPLES * sizeof(std::int16_t));
        }
        evicted_pos = (evicted_pos + FRAME_SAMPLES) % evicted.size();
    }
    if (preroll_buffer.empty()) return;
    preroll_fresh = std::min<std::uint64_t>(preroll_fresh + FRAME_SAMPLES, preroll_size);
    std::memcpy(preroll_buffer.data() + preroll_pos, frame, FRAME_SAMPLES * sizeof(std::int16_t));
    preroll_pos = (preroll_pos + FRAME_SAMPLES) % preroll_buffer.size();
}

VadEvent VadDetector::process_frame(const std::int16_t* frame, StartGate gate) {
    const float level = compute_rms(frame);
    const float limit = threshold + noise_floor;
    const bool voiced = level > limit;

    switch (state) {
        case VadState::Idle: {
            if (gate == StartGate::kHeld) start_due = false;
            if (voiced && gate != StartGate::kHeld) {
                voiced_count += 1;
                // Reached while deferred, the start waits for the gate to
                // open, the run's own frames or not: a loud onset is often
                // shorter than the wait.
                if (voiced_count >= speech_start_frames && !start_due) {
                    start_due = true;
                    due_frames = -1;  // this frame is the one it came due at
                }
            } else {
                if (!voiced) {
                    const float one_minus_alpha = 1.0f - noise_alpha;
                    noise_floor = level * one_minus_alpha + noise_floor * noise_alpha;
                }
                voiced_count = 0;
            }
            if (start_due) due_frames = std::min(due_frames + 1, kMaxDeferredFrames);
            if (!start_due || gate != StartGate::kOpen) {
                write_preroll(frame);
                return VadEvent::None;
            }
            start_due = false;
            // The ring still holds the frames before this one: they are the
            // pre-roll, and this frame follows them once. Taken from the ring
            // after it was stored, it stood twice in a row: a 10 ms stutter
            // at the word's onset in the audio a recognizer is handed. The
            // ring then holds it as before.
            const VadEvent event = start_utterance(frame);
            write_preroll(frame);
            return event;
        }

        case VadState::Speech: {
            try {
                speech_buffer.insert(speech_buffer.end(), frame, frame + FRAME_SAMPLES);
            } catch (const std::bad_alloc&) {
                // Keep what we have rather than throw through the processing
                // thread; the utterance ends here.
                std::fprintf(stderr, "[vad] Out of memory growing the utterance, ending it early\n");
                return end_utterance();
            }
            speech_count += 1;
            silence_count = voiced ? 0 : silence_count + 1;
            if (silence_count < silence_end_frames && speech_count < max_utterance_frames) return VadEvent::None;
            if (speech_count >= max_utterance_frames) {
                std::printf("[vad] Max utterance reached (%ds)\n", config.max_utterance_ms / 1000);
            }
            return end_utterance();
        }

        case VadState::Ended:
            return VadEvent::None;
    }
    return VadEvent::None;
}

std::uint64_t VadDetector::largest_utterance_samples() const {
    // The triggering frame counts as the first: an utterance ends by length
    // once it holds max_utterance_frames of its own (one, for a limit of 0 or less).
    const auto frames = static_cast<std::uint64_t>(max_utterance_frames > 1 ? max_utterance_frames : 1);
    return preroll_size + frames * FRAME_SAMPLES;
}

VadEvent VadDetector::start_utterance(const std::int16_t* frame) {
    state = VadState::Speech;
    silence_count = 0;
    speech_count = 0;
    speech_buffer.clear();
    const std::size_t ring = preroll_buffer.size();
    // Deferred, the utterance begins where it came due: the frames the ring
    // let go since, then the ring, whose oldest frames are then the rest.
    last_deferred = due_frames;
    const std::size_t back = static_cast<std::size_t>(due_frames) * FRAME_SAMPLES;
    try {
        if (speech_buffer.capacity() < back + ring + kSpeechReserve) {
            speech_buffer.reserve(back + ring + kSpeechReserve);
        }
        if (back > 0) {
            const std::size_t from = (evicted_pos + evicted.size() - back) % evicted.size();
            for (std::size_t i = 0; i < back; ++i) speech_buffer.push_back(evicted[(from + i) % evicted.size()]);
        }
        // Oldest frame first: the one at preroll_pos, wrapping at the end.
        // Only what was written since the detector was last reset (capture
        // switched on, or the last utterance ended) is this utterance's:
        // older frames are from before the previous start, and stand as
        // silence, as in a ring not yet filled.
        const std::size_t fresh = std::min<std::size_t>(preroll_fresh, ring);
        speech_buffer.insert(speech_buffer.end(), ring - fresh, std::int16_t{0});
        for (std::size_t i = 0; i < fresh; ++i) {
            speech_buffer.push_back(preroll_buffer[(preroll_pos + ring - fresh + i) % ring]);
        }
        // The triggering frame, as the utterance's first.
        speech_buffer.insert(speech_buffer.end(), frame, frame + FRAME_SAMPLES);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "[vad] Out of memory starting an utterance, dropping it\n");
        discard_utterance();
        return VadEvent::None;
    }
    speech_count = 1 + due_frames;
    // What the ring holds is this utterance's now.
    preroll_fresh = 0;
    return VadEvent::SpeechStart;
}

VadEvent VadDetector::end_utterance() {
    if (speech_count >= min_speech_frames) {
        state = VadState::Ended;
        return VadEvent::SpeechEnd;
    }
    std::printf("[vad] Speech too short (%dms), discarding\n", speech_count * FRAME_MS);
    discard_utterance();
    return VadEvent::None;
}

void VadDetector::discard_utterance() {
    state = VadState::Idle;
    voiced_count = 0;
    start_due = false;
    due_frames = 0;
    silence_count = 0;
    speech_count = 0;
    speech_buffer.clear();
}

void VadDetector::reset() {
    discard_utterance();
    preroll_fresh = 0;
}

bool VadDetector::force_end() {
    if (state != VadState::Speech || speech_count < min_speech_frames) return false;
    state = VadState::Ended;
    return true;
}
