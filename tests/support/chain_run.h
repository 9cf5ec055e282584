#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "processing/capture_chain.h"
#include "processing/vad_detector.h"

using Samples = std::vector<std::int16_t>;

// An utterance the detector found, by frame.
struct ChainUtterance {
    std::size_t start_frame = 0;  // where it began (a deferred start: where it came due)
    std::size_t end_frame = 0;
    bool discarded = false;       // too short
};

// The capture chain and the detector as the daemon runs them, fed frame by
// frame, with a client that re-arms capture at once after each utterance.
class ChainRunner {
public:
    explicit ChainRunner(int aggressiveness = 0);
    // `reference` may be null: no render call for this frame.
    void push(const std::int16_t* mic, const std::int16_t* reference);
    // The output moved to another device before the next frame.
    void output_moved() { moved = true; }
    // An utterance open at the end counts when it is long enough.
    void finish();
    [[nodiscard]] const EchoAligner& echo_aligner() const { return chain.echo_aligner(); }

    Samples cleaned;
    Samples echo_removed;
    std::vector<ChainUtterance> utterances;

private:
    CaptureChain chain{false};
    VadDetector vad;
    bool moved = false;
    std::size_t frame = 0;
    ChainUtterance open;
};
