/*
 * Runs each frame through the capture chain and feeds its cleaned samples and start gate to the
 * detector, turning the detector's events and state changes into a list of utterances with frame
 * bounds.
 */
#include "support/chain_run.h"

#include <gtest/gtest.h>

namespace {

VadDetector::Config config_of(int aggressiveness) {
    VadDetector::Config c;
    c.aggressiveness = aggressiveness;
    return c;
}

}  // namespace

ChainRunner::ChainRunner(int aggressiveness) : vad(config_of(aggressiveness)) {
    int error = 0;
    EXPECT_TRUE(chain.initialize(error)) << "the library's error " << error;
    EXPECT_TRUE(vad.initialize());
}

void ChainRunner::push(const std::int16_t* mic, const std::int16_t* reference) {
    const CaptureTaps& taps = chain.process(mic, reference, moved);
    moved = false;
    cleaned.insert(cleaned.end(), taps.cleaned, taps.cleaned + FRAME_SAMPLES);
    echo_removed.insert(echo_removed.end(), taps.echo_removed, taps.echo_removed + FRAME_SAMPLES);
    // A discard raises no event, so it shows only as Speech before the frame, Idle after it and
    // None returned.
    const VadState before = vad.get_state();
    const VadEvent e = vad.process_frame(taps.cleaned, taps.start_gate);
    if (e == VadEvent::SpeechStart) {
        open = ChainUtterance{};
        // With frame at 50 and 3 deferred frames, the start is 47.
        open.start_frame = frame - static_cast<std::size_t>(vad.deferred_frames());
    }
    const bool discarded = before == VadState::Speech && vad.get_state() == VadState::Idle && e == VadEvent::None;
    if (e == VadEvent::SpeechEnd || discarded) {
        open.end_frame = frame;
        open.discarded = discarded;
        utterances.push_back(open);
        if (!discarded) vad.reset();
    }
    ++frame;
}

void ChainRunner::finish() {
    if (frame == 0 || !vad.force_end()) return;
    // push() has already advanced the counter, so the last frame fed is one less.
    open.end_frame = frame - 1;
    utterances.push_back(open);
}
