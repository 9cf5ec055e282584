#include "processing/echo_aligner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "processing/frame_dsp.h"

EchoAligner::EchoAligner(bool log)
    : log(log), line(kLine, 0), real(kLine, 0), out_frame(FRAME_SAMPLES, 0) {}

void EchoAligner::process(CaptureFrame& f) {
    f.reference = align(f.paired_reference, f.mic);
    f.far_sounding = far_end_sounds(f.reference);
    f.echo_moved = take_moved();
    f.echo_delay_samples = measured;
}

const std::int16_t* EchoAligner::align(const std::int16_t* reference, const std::int16_t* mic) {
    estimate.push(reference, mic);
    if (const std::optional<int> m = estimate.take_measurement()) {
        const int want = std::clamp(*m - kMarginSamples, 0, kMaxDelaySamples);
        if (!measured || std::abs(want - applied) >= kMoveSamples) {
            if (log) {
                if (measured) {
                    std::printf("[aec] Echo delay %d ms (was %d ms), reference moved to match\n", ms_of_samples(*m),
                                ms_of_samples(*measured));
                } else {
                    std::printf("[aec] Echo delay %d ms, reference moved to match\n", ms_of_samples(*m));
                }
                std::fflush(stdout);
            }
            moved = moved || want != applied || !measured;
            applied = want;
            measured = m;
            // The canceller learns the new alignment from nothing.
            if (mute_search) settle = kSettleFrames;
            check_frames = 0;
            check_in = check_out = 0;
        }
        mute_search = false;
    }
    if (const std::optional<EchoDelayEstimator::Check> c = estimate.take_check()) {
        echo_check = c;
        if (*c == EchoDelayEstimator::Check::kElsewhere && measured) {
            if (log) {
                std::printf("[aec] Echo no longer at %d ms, measuring again\n", ms_of_samples(*measured));
                std::fflush(stdout);
            }
            search_again(true);
        }
    }

    since_far = reference != nullptr && frame_energy(reference) > kFarEndSoundingEnergy
                    ? 0
                    : std::min(since_far + 1, kEchoSpanFrames);
    if (settle > 0) {
        --settle;
        mute = since_far < kEchoSpanFrames;
    } else {
        mute = mute_search && since_far < kEchoSpanFrames && muted_frames < kMaxMuteFrames;
        // Only far end that sounds spends the search's budget: the frames
        // after a short chime are muted for an echo still on its way, and
        // spent, they left the sentence after it uncancelled.
        if (mute && since_far == 0) ++muted_frames;
    }
    if (mute) ++muted_count;

    for (std::size_t i = 0; i < FRAME_SAMPLES; ++i) {
        line[(write + i) % kLine] = reference == nullptr ? std::int16_t{0} : reference[i];
        real[(write + i) % kLine] = reference == nullptr ? 0 : 1;
    }
    write = (write + FRAME_SAMPLES) % kLine;
    if (applied == 0) {
        rendered = reference != nullptr;
        rendered_far = reference != nullptr && frame_energy(reference) > kFarEndSoundingEnergy;
        return reference;
    }
    // The frame that ends `applied` samples before the newest.
    const std::size_t from = (write + kLine - FRAME_SAMPLES - static_cast<std::size_t>(applied)) % kLine;
    bool any = false;
    for (std::size_t i = 0; i < FRAME_SAMPLES; ++i) {
        out_frame[i] = line[(from + i) % kLine];
        any = any || real[(from + i) % kLine] != 0;
    }
    rendered = any;
    rendered_far = any && frame_energy(out_frame.data()) > kFarEndSoundingEnergy;
    return any ? out_frame.data() : nullptr;
}

void EchoAligner::observe(const std::int16_t* mic, const std::int16_t* out) {
    // Only a measured path is judged: without one the canceller was never
    // shown where the echo is, and a room whose microphone does not hear the
    // loudspeaker never shows a reduction at all.
    // Only frames whose reference sounds count: the room's noise and the
    // echo's tail pass the noise suppressor and the gain at nearly their own
    // level, so they would read as a canceller that fails.
    if (!measured || !rendered_far || mute_search || settle > 0) return;
    const double in = frame_energy(mic);
    // Below -50 dBFS the room's noise, not an echo, is what the canceller has.
    if (in < 1e-5 * 32768.0 * 32768.0 * FRAME_SAMPLES) return;
    check_in += in;
    check_out += frame_energy(out);
    if (++check_frames < kCheckFrames) return;
    // The user talking over the far end reads the same way, so this search
    // mutes nothing: only a delay that really moved costs a moment of output.
    if (check_in < check_out * std::pow(10.0, kPoorReductionDb / 10.0)) search_again(false);
    check_frames = 0;
    check_in = check_out = 0;
}

void EchoAligner::path_changed() { search_again(true); }

void EchoAligner::check_echo() {
    echo_check.reset();
    // A drift of a few ms (two clocks, before the lock has caught it) is
    // not a move: the filters span it, and the delay is not moved for it.
    if (measured) estimate.request_check(*measured, kMoveSamples);
}

std::optional<EchoDelayEstimator::Check> EchoAligner::take_echo_check() {
    std::optional<EchoDelayEstimator::Check> c = echo_check;
    echo_check.reset();
    return c;
}

void EchoAligner::search_again(bool muted) {
    // A change the pipeline saw happened now; a poor reduction was seen a
    // while after its cause, which the last windows hold.
    estimate.restart(muted);
    ++search_count;
    mute_search = muted;
    muted_frames = 0;
    settle = 0;
    check_frames = 0;
    check_in = check_out = 0;
}

bool EchoAligner::take_moved() {
    const bool m = moved;
    moved = false;
    return m;
}
