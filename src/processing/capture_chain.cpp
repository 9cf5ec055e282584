#include "processing/capture_chain.h"

#include <cstring>

CaptureChain::CaptureChain(bool log_echo_delay) : aligner(log_echo_delay) {
    taps.echo_removed = frame.echo_removed;
    taps.cleaned = frame.cleaned;
}

bool CaptureChain::initialize(int& error) {
    int clean_error = 0;
    const bool cancellers_built = cancellers.initialize(error);
    const bool clean_up_built = clean_up.initialize(clean_error);
    if (cancellers_built && !clean_up_built) error = clean_error;
    return cancellers_built && clean_up_built;
}

const CaptureTaps& CaptureChain::process(const std::int16_t* mic, const std::int16_t* paired_reference,
                                         bool path_changed) {
    if (!cancellers.ready() || !clean_up.ready()) return pass_through(mic);
    CaptureFrame& f = frame;
    f.mic = mic;
    f.paired_reference = paired_reference;

    if (path_changed) aligner.path_changed();
    aligner.process(f);      // the reference where the echo is
    if (path_changed || f.echo_moved) reset_path();
    rest.process(f);         // has nothing played for long?
    linear.process(f);       // most of the echo out, a user kept
    cancellers.process(f);   // the library's canceller on the microphone and behind the linear stage
    novelty.process(f);      // is the far end new to them?
    talk.process(f);         // a user over the far end: the linear output
    mute.process(f);         // silent while the echo's place is unknown
    clean_up.process(f);     // high-pass, noise, gain
    gate.process(f);         // may a speech start come?

    taps.echo_removed_delay_samples = f.echo_removed_delay_samples;
    taps.cleaned_delay_samples = f.cleaned_delay_samples;
    taps.start_gate = f.start_gate;
    taps.echo_moved = f.echo_moved;
    taps.echo_delay_samples = f.echo_delay_samples;
    return taps;
}

void CaptureChain::reset_path() {
    rest.reset();
    linear.reset();
    cancellers.reset();
    novelty.reset();
    talk.reset();
    mute.reset();
    clean_up.reset();
    gate.reset();
    frame.echo_learned = false;
}

const CaptureTaps& CaptureChain::pass_through(const std::int16_t* mic) {
    std::memcpy(frame.echo_removed, mic, sizeof frame.echo_removed);
    std::memcpy(frame.cleaned, mic, sizeof frame.cleaned);
    taps.start_gate = VadDetector::StartGate::kOpen;
    taps.echo_removed_delay_samples = taps.cleaned_delay_samples = 0;
    taps.echo_moved = false;
    return taps;
}
