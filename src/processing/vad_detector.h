#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/audio_format.h"

enum class VadEvent : int { None = 0, SpeechStart = 1, SpeechEnd = 2 };
enum class VadState : int { Idle = 0, Speech = 1, Ended = 2 };

// RMS of one 160-sample frame, full scale 1.0: squares of the scaled samples
// summed in double precision, then sqrt, then single precision. Every term
// and partial sum is exact, so the result does not depend on summation order.
float frame_rms(const std::int16_t* frame);

// Level of a processed frame for AMPLITUDE: RMS over a double-precision sum,
// scaled by 2^-15, single precision, clamped to 1.0. The same figure as
// frame_rms: scaling each sample by 2^-15 before squaring, or the root after,
// gives the same double bit for bit (powers of two scale exactly).
float compute_level(const std::int16_t* frame);

// Indexed by aggressiveness clamped to 0..3.
inline constexpr float THRESHOLD_MULTIPLIERS[4] = {3.0f, 5.0f, 8.0f, 12.0f};

// Energy-based detector with pre-roll. Not thread-safe: one caller at a time
// (the processing thread). The arithmetic is fixed to single or double
// precision step by step so that levels and decisions reproduce bit for bit.
class VadDetector {
public:
    struct Config {
        std::int32_t aggressiveness = 3;
        std::int32_t preroll_ms = 300;
        std::int32_t speech_start_ms = 30;
        std::int32_t silence_end_ms = 800;
        std::int32_t min_speech_ms = 500;
        std::int32_t max_utterance_ms = 30000;
    };

    struct SpeechView {
        const std::int16_t* data;
        std::size_t size;
    };

    // A minute of pre-roll is far beyond any use, and keeps the ring's length
    // (ms / FRAME_MS * FRAME_SAMPLES) inside a signed 32-bit product.
    static constexpr std::int32_t kMaxPrerollMs = 60000;
    // Ten minutes is longer than any spoken request, and bounds what one
    // utterance (and so the client's queue) can hold at 19.2 MB.
    static constexpr std::int32_t kMaxUtteranceMs = 600000;
    // Capacity reserved at each start: 30 s on top of the pre-roll.
    static constexpr std::size_t kSpeechReserve = 30 * SAMPLE_RATE;

    explicit VadDetector(const Config& config);

    // Allocates the pre-roll ring; false (with a line on stderr) when the
    // pre-roll or the utterance limit is too long or memory runs out.
    [[nodiscard]] bool initialize();
    // Held, an idle detector keeps the frame in its pre-roll but neither
    // opens nor counts it towards a start, nor takes it into its noise floor
    // (see EchoGuard). Deferred, it counts the frame but does not open yet:
    // a start once open comes at once, its pre-roll holding what was
    // deferred (a decision a few frames late costs no word).
    enum class StartGate { kOpen, kHeld, kDeferred };
    // The longest a due start is deferred and still begins where it came
    // due: its frames, and the pre-roll before them, are kept.
    static constexpr std::int32_t kMaxDeferredFrames = 30;
    // Of the last start: the frames it was deferred after it came due. Its
    // utterance holds them, and the pre-roll before them.
    [[nodiscard]] std::int32_t deferred_frames() const { return last_deferred; }
    VadEvent process_frame(const std::int16_t* frame, StartGate gate = StartGate::kOpen);
    void reset();
    bool force_end();
    [[nodiscard]] float compute_rms(const std::int16_t* frame) const;
    // The longest utterance these settings can produce, pre-roll included.
    [[nodiscard]] std::uint64_t largest_utterance_samples() const;
    [[nodiscard]] bool is_voiced(const std::int16_t* frame) const;
    // Valid until the next process_frame or reset.
    [[nodiscard]] SpeechView get_speech_buffer() const { return {speech_buffer.data(), speech_buffer.size()}; }

    // Read-only views for tools and tests.
    [[nodiscard]] VadState get_state() const { return state; }
    [[nodiscard]] float get_threshold() const { return threshold; }
    [[nodiscard]] float get_noise_floor() const { return noise_floor; }
    [[nodiscard]] std::uint64_t get_preroll_pos() const { return preroll_pos; }
    [[nodiscard]] std::uint64_t get_preroll_size() const { return preroll_size; }
    [[nodiscard]] std::int32_t get_speech_count() const { return speech_count; }
    [[nodiscard]] std::size_t get_speech_capacity() const { return speech_buffer.capacity(); }

private:
    void write_preroll(const std::int16_t* frame);
    VadEvent start_utterance(const std::int16_t* frame);
    VadEvent end_utterance();
    void discard_utterance();

    Config config;
    VadState state = VadState::Idle;
    float threshold;
    float noise_floor = 0.01f;
    float noise_alpha = 0.995f;
    std::vector<std::int16_t> preroll_buffer;
    std::uint64_t preroll_pos = 0;
    std::uint64_t preroll_size = 0;  // 0: no pre-roll (preroll_ms below 10)
    // Samples written to the ring since the last reset or start: only those
    // are a next utterance's pre-roll.
    std::uint64_t preroll_fresh = 0;
    std::vector<std::int16_t> speech_buffer;
    std::int32_t voiced_count = 0;
    bool start_due = false;  // a start came due while deferred
    std::int32_t due_frames = 0;  // frames since it came due
    std::int32_t last_deferred = 0;
    // The frames the pre-roll ring let go while a start was due (or,
    // without a ring, those frames themselves), the newest kMaxDeferredFrames.
    std::vector<std::int16_t> evicted;
    std::size_t evicted_pos = 0;
    std::int32_t silence_count = 0;
    std::int32_t speech_count = 0;
    std::int32_t speech_start_frames;
    std::int32_t silence_end_frames;
    std::int32_t min_speech_frames;
    std::int32_t max_utterance_frames;
};
