#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

using Samples = std::vector<std::int16_t>;

// A room for the echo canceller, offline: what a microphone hears of a
// loudspeaker playing `far`, over a -60 dBFS floor (or, without
// `noise_floor`, digital silence: a virtual device's). The echo is a direct
// path at `gain`, `delay_ms` late, plus (with `tail`) a reverberant tail
// with an RT60 of 0.3 s at a tenth of the direct path's energy; the delay
// may change once, at `switch_at` samples, to `delay_after_ms` (an output
// moved to another device).
struct EchoRoom {
    int delay_ms = 40;
    bool tail = false;
    double gain = 0.7;
    std::size_t switch_at = 0;  // 0: no switch
    int delay_after_ms = 0;
    bool noise_floor = true;
};
Samples room_microphone(const Samples& far, const EchoRoom& room, std::uint32_t seed = 1);

// The far end of the tables: `sentences` sentences from the speech fixtures,
// one every `every_s` seconds from `first_s` on, then 2 s of quiet. The
// start of each sentence (in samples) goes to `starts`, its end to `ends`.
Samples far_end_sentences(int sentences, double first_s, double every_s, std::vector<std::size_t>& starts,
                          std::vector<std::size_t>& ends);

// The canceller's reduction over [begin, end): the microphone's energy over
// the output's, in dB.
double reduction_db(const Samples& mic, const Samples& out, std::size_t begin, std::size_t end);
