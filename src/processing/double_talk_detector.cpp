#include "processing/double_talk_detector.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "processing/frame_dsp.h"

namespace {

double ratio(double db) { return std::pow(10.0, db / 10.0); }

}  // namespace

bool DoubleTalkDetector::detect(const Frame& f) {
    static const double kLinear = ratio(kLinearWithinDb);
    static const double kQuietUser = ratio(kQuietUserWithinDb);
    static const double kBehind = ratio(kBehindWithinDb);
    static const double kEchoSaid = ratio(kEchoSaidDb);
    static const double kMinLinear = ratio(kMinLevelDbfs) * 32768.0 * 32768.0 * FRAME_SAMPLES;
    static const double kSoundingMic = ratio(kMicHeardDbfs) * 32768.0 * 32768.0 * FRAME_SAMPLES;
    // Unconverged, the linear stage's output is mostly echo: it says
    // nothing of a user, and taking it would let the echo through.
    if (!f.linear_trusted) {
        reset();
        return false;
    }
    // Until the linear stage has held the echo this far down over a whole
    // window of far end, its output's peaks come as near the microphone as
    // a user would; once it has, it stays (a user under the echo would
    // otherwise look like a filter that lost the room) until the echo path
    // changes.
    if (!deep_ && f.far_end && f.mic > kSoundingMic) {
        window_mic += f.mic;
        window_linear += f.linear;
        if (++window == kWindowFrames) {
            deep_ = window_mic > window_linear * ratio(kConvergedDb);
            window = 0;
            window_mic = window_linear = 0.0;
        }
    }
    const bool heard = f.far_end && f.mic > kSoundingMic;
    const double depth_db = heard ? 10.0 * std::log10((f.linear + 1.0) / f.mic) : 0.0;
    const double linear_db = heard ? 10.0 * std::log10(f.linear + 1.0) : 0.0;
    // A user starts: the linear output rises well above where it has lately
    // been, against the microphone and in itself. Against the microphone
    // alone it also rises where the far end falls quiet and the filter's
    // residual of the louder sound before lingers.
    const bool risen = baseline_count == kBaselineFrames && depth_db > baseline_sum / kBaselineFrames + kRiseDb &&
                       linear_db > level_sum / kBaselineFrames + kRiseDb;
    // A user already heard keeps the hold through a novel far end: losing
    // their words costs more than the echo let through with them.
    mic_peak_db = *std::max_element(std::begin(mic_recent), std::end(mic_recent));
    mic_recent[mic_next] = heard ? 10.0 * std::log10(f.mic + 1.0) : 0.0;
    mic_next = (mic_next + 1) % kPeakFrames;
    const bool baseline_known = baseline_count == kBaselineFrames;
    // Closer than kQuietUserWithinDb to the microphone, or over what the far
    // end's loudest of late leaves.
    const bool near_mic = f.linear > f.mic * kLinear ||
                          (f.linear > f.mic * kQuietUser && baseline_known &&
                           linear_db > mic_peak_db + baseline_sum / kBaselineFrames + kOverPeakDb);
    const bool user = deep_ && heard && ((risen && !f.far_end_novel) || hold > 0) && near_mic &&
                      f.behind > f.linear_lined * kBehind && f.linear > kMinLinear;
    run = user ? run + 1 : 0;
    if (heard && run == 0 && hold == 0) {
        baseline_sum += depth_db - baseline[baseline_next];
        baseline[baseline_next] = depth_db;
        level_sum += linear_db - level[baseline_next];
        level[baseline_next] = linear_db;
        baseline_next = (baseline_next + 1) % kBaselineFrames;
        baseline_count = std::min(baseline_count + 1, kBaselineFrames);
    }
    // A loud residual that the canceller behind takes for echo: the rise
    // was the far end's (its first frames pass everything), not a user. In
    // a user's pauses the residual falls back under kLinearWithinDb, and the
    // hold goes on.
    echo_run = heard && f.linear_lined > f.mic * kLinear && f.behind < f.linear_lined * kEchoSaid ? echo_run + 1 : 0;
    if (echo_run >= kEchoSaidFrames) {
        hold = 0;
        run = 0;
    }
    if (run >= kFramesInARow) {
        hold = kHoldFrames;
    } else if (hold > 0) {
        --hold;
    }
    return hold > 0;
}

double DoubleTalkDetector::expected_residual() const {
    const double depth_db = deep_ && baseline_count == kBaselineFrames ? baseline_sum / kBaselineFrames : 0.0;
    return std::pow(10.0, (mic_peak_db + std::min(depth_db, 0.0)) / 10.0);
}

void DoubleTalkDetector::reset() {
    run = 0;
    echo_run = 0;
    hold = 0;
    deep_ = false;
    window = 0;
    window_mic = window_linear = 0.0;
    baseline_sum = level_sum = 0.0;
    std::fill(std::begin(level), std::end(level), 0.0);
    baseline_next = baseline_count = 0;
    std::fill(std::begin(baseline), std::end(baseline), 0.0);
    std::fill(std::begin(mic_recent), std::end(mic_recent), 0.0);
    mic_next = 0;
    mic_peak_db = 0.0;
}

void DoubleTalkDetector::process(CaptureFrame& f) {
    f.talking = detect({frame_energy(f.mic), frame_energy(f.linear), frame_energy(f.behind),
                        frame_energy(f.linear_lined), f.far_sounding, f.far_novel, f.linear_trusted});
    f.expected_residual = expected_residual();
    // Settled on one of the two (most frames), the mix is that one exactly.
    if (weight == (f.talking ? 1.0f : 0.0f)) {
        std::memcpy(f.cancelled, f.talking ? f.linear_lined : f.far_alone, sizeof f.cancelled);
        return;
    }
    const float step = f.talking ? (1.0f - weight) / static_cast<float>(FRAME_SAMPLES)
                                 : -1.0f / static_cast<float>(FRAME_SAMPLES * kReleaseFrames);
    for (std::size_t i = 0; i < FRAME_SAMPLES; ++i) {
        weight = std::clamp(weight + step, 0.0f, 1.0f);
        f.cancelled[i] = static_cast<std::int16_t>(std::lround(static_cast<float>(f.linear_lined[i]) * weight +
                                                               static_cast<float>(f.far_alone[i]) * (1.0f - weight)));
    }
}
