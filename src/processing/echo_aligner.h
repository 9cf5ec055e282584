#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "processing/capture_frame.h"
#include "processing/echo_delay_estimator.h"

// Puts the echo where the canceller's filter sees it. The canceller's linear
// filter spans 48 ms from a fixed point behind the reference it was given;
// its own delay search starts only 15 s after start and moves in steps that
// cost a sentence. Real paths lag by 10 to several hundred ms (a USB
// microphone, HDMI or Bluetooth output, a HAT on a small board), so the
// reference is delayed here by the echo's measured bulk delay, less a margin
// that keeps the direct path inside the filter's first blocks and leaves the
// rest of the window for the room's tail.
//
// One caller (the processing thread, or a replay of its recording). No
// allocation after construction.
class EchoAligner {
public:
    // The longest delay measured and applied: 500 ms.
    static constexpr int kMaxDelaySamples = samples_of_ms(EchoDelayEstimator::kMaxLagMs);
    // Of the measured delay, this much is left to the canceller's own window:
    // told a delay of 0, it cancels an echo 5 to 50 ms behind what it was
    // given at once, so 12 ms leaves room for a measurement a little long
    // and the rest of the window for the room's tail.
    static constexpr int kMarginSamples = samples_of_ms(12);
    // A measurement this close to the applied delay changes nothing: the
    // filter covers it, and every move costs it some of what it learned.
    static constexpr int kMoveSamples = samples_of_ms(8);
    // The canceller's reduction judged over this much far end that the
    // microphone hears...
    static constexpr int kCheckFrames = 30;
    // ...this low means the path has moved: measure afresh.
    static constexpr double kPoorReductionDb = 12.0;

    // Until the echo's delay is measured the canceller passes the echo
    // nearly untouched (and its gain makes it louder), so the output is
    // muted while an echo may be arriving: from the far end sounding to this
    // long after it went quiet (the longest path and a room's tail)...
    static constexpr int kEchoSpanFrames = 80;
    // ...for at most this many frames of far end sounding per search: a
    // microphone that never hears the loudspeaker (headphones), or a user
    // talking over all of it, is heard again after a second of far end.
    static constexpr int kMaxMuteFrames = 100;
    // After the measurement the canceller still needs a moment to converge.
    static constexpr int kSettleFrames = 30;

    explicit EchoAligner(bool log = true);

    // Once per frame, before the canceller: the reference paired with this
    // microphone frame (nullptr when it has none) and the raw microphone.
    // Gives the reference to render, delayed by the applied delay (nullptr:
    // no render call, as the pairing decides without a delay).
    const std::int16_t* align(const std::int16_t* reference, const std::int16_t* mic);
    // The chain's first stage: reads mic and paired_reference; writes
    // reference, far_sounding, echo_moved and echo_delay_samples.
    void process(CaptureFrame& f);
    // After the canceller, with its input and output of the same frame.
    void observe(const std::int16_t* mic, const std::int16_t* out);
    // The path changed by what the pipeline saw (the reference realigned, a
    // gap in it, the output moved): measure from what comes after.
    void path_changed();
    // True once after the applied delay moved: whoever judges the canceller's
    // learning starts again.
    bool take_moved();

    // Is the echo still where it was measured? Asked when the cancellers
    // suddenly leave it in: a user talking over it, or a device whose delay
    // changed by itself, which nothing else would see before a sentence had
    // passed uncancelled. Answered within a few frames of far end: an echo
    // found elsewhere is measured again at once, with the output muted as
    // after an output move.
    void check_echo();
    // The answer, once; empty until it is ready.
    std::optional<EchoDelayEstimator::Check> take_echo_check();

    // True while this frame's output must be muted: the far end may be in
    // the microphone and the canceller has not been shown where.
    [[nodiscard]] bool muting() const { return mute; }
    // Frames muted since construction, and searches begun after the first.
    [[nodiscard]] long muted_total() const { return muted_count; }
    [[nodiscard]] int searches_again() const { return search_count; }

    // The measured bulk delay (16 kHz samples) the reference is delayed for,
    // empty before the first measurement.
    [[nodiscard]] std::optional<int> measured_samples() const { return measured; }

private:
    void search_again(bool muted);

    bool log;
    EchoDelayEstimator estimate;
    // The undelayed reference, newest last: a ring of kLine samples and a flag
    // per sample for whether it was real reference or only time that had none.
    static constexpr std::size_t kLine = 16384;
    static_assert(kLine >= kMaxDelaySamples + kFrameSamples);
    std::vector<std::int16_t> line;
    std::vector<std::uint8_t> real;
    std::size_t write = 0;
    std::vector<std::int16_t> out_frame;
    int applied = 0;
    std::optional<int> measured;
    bool moved = false;
    std::optional<EchoDelayEstimator::Check> echo_check;
    bool rendered = false;      // this frame's reference went to the canceller
    bool rendered_far = false;  // and it sounded
    // Searching after the start or a change the pipeline saw, with the output
    // muted until the measurement.
    bool mute_search = true;
    bool mute = false;
    int since_far = kEchoSpanFrames;  // frames since the far end last sounded
    int muted_frames = 0;             // in this search
    int settle = 0;                   // muted frames left after a measurement
    long muted_count = 0;
    int search_count = 0;
    int check_frames = 0;
    double check_in = 0;
    double check_out = 0;
};
