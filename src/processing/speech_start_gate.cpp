#include "processing/speech_start_gate.h"

#include <algorithm>
#include <cmath>

#include "processing/echo_aligner.h"

void SpeechStartGate::process(CaptureFrame& f) {
    const bool guarded = guard.hold(f.reference, f.mic, f.cancelled);
    learned = guard.converged();
    f.echo_learned = learned;
    novel_tail = f.far_novel ? kNovelTailFrames : std::max(novel_tail - 1, 0);

    // An echo the cancellers suddenly leave in: is it still where it was?
    static const double kEscape = std::pow(10.0, kEscapeDb / 10.0);
    const double mic_energy = frame_energy(f.mic);
    const bool escaped = learned && f.far_in_signal && mic_energy > kMicLoudEnergy &&
                         frame_energy(f.cancelled) * kEscape > mic_energy;
    bool answered = false;
    if (escape_wait > 0) {
        // Answered either way, the wait ends: a moved echo is muted now and
        // measured again, and starts are held once it is.
        answered = aligner.take_echo_check().has_value();
        if (answered || --escape_wait == 0) escape_wait = 0;
    } else if (escaped && since_escaped >= kEscapeQuietFrames && novel_tail == 0) {
        // While the far end is new, what the cancellers leave in is its echo
        // as often as not, and starts are held for it already.
        aligner.check_echo();
        escape_wait = kEscapeCheckFrames;
    }
    since_escaped = escaped ? 0 : std::min(since_escaped + 1, kEscapeQuietFrames);
    // Muted, no start may come (a deferred one included: the echo moved).
    // While the check runs, and at its answer, a far end turning new holds
    // no start back: a start that came due meanwhile came from the frames
    // before it turned new.
    const bool held = guarded || aligner.muting();
    const bool checking = escape_wait > 0 || answered;
    f.start_gate = held                          ? VadDetector::StartGate::kHeld
                   : escape_wait > 0             ? VadDetector::StartGate::kDeferred
                   : !checking && novel_tail > 0 ? VadDetector::StartGate::kHeld
                                                 : VadDetector::StartGate::kOpen;
}

void SpeechStartGate::reset() {
    guard.reset();
    learned = false;
    novel_tail = 0;
    escape_wait = 0;
    since_escaped = kEscapeQuietFrames;
}
