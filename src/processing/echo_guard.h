#pragma once

#include <cstdint>

// Holds speech starts back while the echo canceller is still learning the
// room: its first moments of far end (the first words an assistant plays
// after start) pass it nearly untouched, and an energy detector would take
// them for the user (a client that stops its own speech on a start would cut
// itself off). Only starts are held, only while the far end sounds and its
// echo's tail after, and only until the canceller has been seen to take the
// echo out; after that the detector is as it was. The held audio stays in the
// detector's pre-roll, so a user who spoke then is heard, from the pre-roll
// on, once the hold lifts.
//
// One caller (the processing thread, or a replay of its recording).
class EchoGuard {
public:
    // Once per frame, with the reference the canceller was given (nullptr
    // when none), its input and its output. True while a start must wait.
    bool hold(const std::int16_t* reference, const std::int16_t* mic, const std::int16_t* out);
    // The echo path moved (the reference was realigned): learn it again.
    void reset();

    [[nodiscard]] bool converged() const { return learned; }

    // Windows of far end over which the canceller's reduction is judged.
    static constexpr int kWindowFrames = 10;
    // Taken as learned once a window's output is this far below its input.
    static constexpr double kLearnedDb = 25.0;
    // Or once it has heard this much far end: a room in which the microphone
    // does not hear the loudspeaker (or the user talking over all of it)
    // never shows a reduction.
    static constexpr int kMaxHeldFrames = 300;
    // The echo outlasts the far end by the room's tail and the path's delay.
    static constexpr int kTailFrames = 30;

private:
    bool learned = false;
    int heard = 0;
    int tail = 0;  // frames of hold left after the far end went quiet
    int window = 0;
    double window_in = 0.0;
    double window_out = 0.0;
};
