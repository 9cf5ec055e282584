#include "processing/echo_delay_estimator.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "processing/frame_dsp.h"

namespace {

constexpr int kBins = EchoDelayEstimator::kFft / 2 + 1;
constexpr double kRate = SAMPLE_RATE / EchoDelayEstimator::kDecimation;
// Speech band, inside the low-pass's pass band: below, a small loudspeaker
// gives little and the room's hum much; above, the decimation filter rolls off.
constexpr int kLowBin = static_cast<int>(150.0 * EchoDelayEstimator::kFft / kRate);
constexpr int kHighBin = static_cast<int>(1800.0 * EchoDelayEstimator::kFft / kRate);
constexpr int kMaxLag = EchoDelayEstimator::kMaxLagMs * static_cast<int>(kRate) / 1000;
static_assert(kMaxLag <= EchoDelayEstimator::kMicWindow);

// Frames of history the reference ring spans, and the mic window.
constexpr int kRingFrames = EchoDelayEstimator::kFft * EchoDelayEstimator::kDecimation / static_cast<int>(FRAME_SAMPLES);
// A window is worth taking once this much of the reference's span had far
// end: less, and most of what the microphone holds is not its echo.
constexpr int kMinFarFrames = 8;
// Each window's phase counts this much less at the next: about a second of
// far end is remembered, so a moved echo takes over within a second.
constexpr float kForget = 0.9f;
// The peak over the correlation's rms. A window of echo alone gives far more
// than 20; uncorrelated signals give about 4 at the highest of 2000 lags.
constexpr double kConfident = 9.0;
// Two windows agree on a lag within this (4 kHz samples: 1 ms).
constexpr int kAgree = 4;
// Windows at twice the rate after a start or a change: 2 s of far end.
constexpr int kFastWindows = 40;
// One window this sure is enough: what matters most is the first sentence.
constexpr double kCertain = 2 * kConfident;
// The first measurement after a start or a change, from two agreeing
// windows: the microphone may then hold the far end's voice from before the
// windows, which matches the same voice by chance up to about 10.
constexpr double kFirstConfident = 11.0;
// A lag given before keeps its place while its peak is at least this share
// of the highest.
constexpr float kHeld = 0.5f;

// Low-pass for 16 -> 4 kHz: windowed sinc, cut-off 1.9 kHz.
constexpr int kTaps = 47;
const std::array<float, kTaps>& low_pass() {
    static const std::array<float, kTaps> taps = [] {
        std::array<float, kTaps> t{};
        const double fc = 1900.0 / SAMPLE_RATE;
        double sum = 0;
        for (int i = 0; i < kTaps; ++i) {
            const double x = i - (kTaps - 1) / 2.0;
            const double sinc = x == 0 ? 2 * fc : std::sin(2 * std::numbers::pi * fc * x) / (std::numbers::pi * x);
            const double w = 0.54 - 0.46 * std::cos(2 * std::numbers::pi * i / (kTaps - 1));
            t[static_cast<std::size_t>(i)] = static_cast<float>(sinc * w);
            sum += sinc * w;
        }
        for (float& v : t) v = static_cast<float>(v / sum);
        return t;
    }();
    return taps;
}

// conj(M) R of bin `b` of the two interleaved spectra, phase only; false
// outside the speech band or where its magnitude is under `floor`.
bool bin_phase(const std::vector<float>& mic, const std::vector<float>& ref, int b, float floor, float& pr,
               float& pi) {
    if (b < kLowBin || b > kHighBin) return false;
    const auto at = static_cast<std::size_t>(2 * b);
    const float gr = mic[at] * ref[at] + mic[at + 1] * ref[at + 1];
    const float gi = mic[at] * ref[at + 1] - mic[at + 1] * ref[at];
    const float mag = std::sqrt(gr * gr + gi * gi);
    if (mag < floor) return false;
    pr = gr / mag;
    pi = gi / mag;
    return true;
}

}  // namespace

EchoDelayEstimator::EchoDelayEstimator()
    : forward(kiss_fftr_alloc(kFft, 0, nullptr, nullptr)),
      inverse(kiss_fftr_alloc(kFft, 1, nullptr, nullptr)),
      ref_ring(kFft, 0.0f),
      mic_ring(kFft, 0.0f),
      ref_fir(FRAME_SAMPLES + kTaps - 1, 0.0f),
      mic_fir(FRAME_SAMPLES + kTaps - 1, 0.0f),
      time_buf(kFft, 0.0f),
      spectrum(2 * kBins, 0.0f),
      ref_spec(2 * kBins, 0.0f),
      average(2 * kBins, 0.0f),
      window_phase(2 * kBins, 0.0f),
      mic_snapshot(kFft, 0.0f),
      ref_snapshot(kFft, 0.0f),
      far_history(kRingFrames, 0),
      edge_taper(kTaper, 0.0f),
      check_taper(kCheckTaper, 0.0f) {
    (void)low_pass();
    for (int i = 0; i < kTaper; ++i) {
        edge_taper[static_cast<std::size_t>(i)] =
            static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * (i + 0.5) / kTaper));
    }
    for (int i = 0; i < kCheckTaper; ++i) {
        check_taper[static_cast<std::size_t>(i)] =
            static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * (i + 0.5) / kCheckTaper));
    }
}

EchoDelayEstimator::~EchoDelayEstimator() {
    kiss_fftr_free(forward);
    kiss_fftr_free(inverse);
}

void EchoDelayEstimator::decimate(const std::int16_t* in, std::vector<float>& ring, std::vector<float>& state) {
    // state: the filter's kTaps - 1 previous inputs, then this frame's.
    const auto& taps = low_pass();
    constexpr int keep = kTaps - 1;
    // Silence into a filter holding silence (no reference, or a monitor's
    // digital silence) comes out as silence.
    if (digital_silence(in) && std::all_of(state.end() - keep, state.end(), [](float v) { return v == 0.0f; })) {
        constexpr int kOut = static_cast<int>(FRAME_SAMPLES) / kDecimation;
        for (int i = 0; i < kOut; ++i) ring[static_cast<std::size_t>((pos + i) % kFft)] = 0.0f;
        std::fill(state.begin(), state.end(), 0.0f);
        return;
    }
    std::copy(state.end() - keep, state.end(), state.begin());
    for (std::size_t i = 0; i < FRAME_SAMPLES; ++i) state[keep + i] = in == nullptr ? 0.0f : in[i];
    int at = pos;
    for (std::size_t i = 0; i < FRAME_SAMPLES; i += kDecimation) {
        float acc = 0;
        const float* x = state.data() + i;  // the newest input is x[keep]
        for (int k = 0; k < kTaps; ++k) acc += taps[static_cast<std::size_t>(k)] * x[k];
        ring[static_cast<std::size_t>(at)] = acc;
        at = (at + 1) % kFft;
    }
}

void EchoDelayEstimator::push(const std::int16_t* reference, const std::int16_t* mic) {
    // The window's steps run on the frames after it began, on the snapshot,
    // so this frame's samples join the next window.
    switch (stage) {
        case 1: stage_reference(); break;
        case 2: stage_microphone(); break;
        case 3: stage_correlate(); break;
        default: break;
    }
    if (stage != 0) stage = stage == 3 ? 0 : stage + 1;

    const std::uint8_t far = reference != nullptr && frame_energy(reference) > kFarEndSoundingEnergy ? 1 : 0;
    far_frames += far - far_history[static_cast<std::size_t>(far_pos)];
    far_history[static_cast<std::size_t>(far_pos)] = far;
    far_pos = (far_pos + 1) % kRingFrames;

    decimate(reference, ref_ring, ref_fir);
    decimate(mic, mic_ring, mic_fir);
    pos = (pos + static_cast<int>(FRAME_SAMPLES) / kDecimation) % kFft;
    fresh = std::min(fresh + static_cast<int>(FRAME_SAMPLES) / kDecimation, kFft);

    if (frames_since < kUpdateFrames) ++frames_since;
    // Windows come twice as often until the path is known, for the first
    // 2 s of far end after a start or a change.
    const int every = found || fast_windows >= kFastWindows ? kUpdateFrames : kUpdateFrames / 2;
    // A check's window is taken once the frames it asks about are in, far
    // end this frame or not.
    if (check_due > 0) --check_due;
    const bool checking = check_due == 0 && check_requested && stage == 0 && far_frames >= kMinFarFrames;
    if (checking) {
        check_requested = false;
        take_check_window();
        return;
    }
    if (stage != 0 || frames_since < every || far_frames < kMinFarFrames || !far) return;
    check_window = false;
    frames_since = 0;
    if (!found && fast_windows < kFastWindows) ++fast_windows;
    // Oldest first: the ring's next write position holds its oldest sample.
    for (int i = 0; i < kFft; ++i) ref_snapshot[static_cast<std::size_t>(i)] = ref_ring[static_cast<std::size_t>((pos + i) % kFft)];
    for (int i = 0; i < kMicWindow; ++i) {
        mic_snapshot[static_cast<std::size_t>(i)] = mic_ring[static_cast<std::size_t>((pos + kFft - kMicWindow + i) % kFft)];
    }
    // Both signals end at this frame: cut off square, the two cut-offs
    // correlate at lag 0, and with phase alone they outweigh an echo that
    // has played only a few frames (a device's digital silence before it
    // gives them nothing else to compete with). The microphone's window
    // fades in and out instead.
    for (int i = 0; i < kTaper; ++i) {
        const float g = edge_taper[static_cast<std::size_t>(i)];
        mic_snapshot[static_cast<std::size_t>(i)] *= g;
        mic_snapshot[static_cast<std::size_t>(kMicWindow - 1 - i)] *= g;
    }
    // After signals were forgotten both begin together out of nothing: that
    // common onset is another pair of cut-offs (it read as a 7-22 ms echo
    // when the path had moved to 350 ms), so both fade in from it as well.
    if (fresh < kFft) {
        for (int i = 0; i < kTaper && kFft - fresh + i < kFft; ++i) {
            ref_snapshot[static_cast<std::size_t>(kFft - fresh + i)] *= edge_taper[static_cast<std::size_t>(i)];
        }
        for (int i = 0; i < kTaper && kMicWindow - fresh + i < kMicWindow; ++i) {
            if (kMicWindow - fresh + i < 0) continue;
            mic_snapshot[static_cast<std::size_t>(kMicWindow - fresh + i)] *= edge_taper[static_cast<std::size_t>(i)];
        }
    }
    std::fill(mic_snapshot.begin() + kMicWindow, mic_snapshot.end(), 0.0f);
    stage = 1;
}

void EchoDelayEstimator::take_check_window() {
    // The reference's whole ring, and of the microphone only the frames
    // since the check was asked for: what came before is the echo as it was.
    for (int i = 0; i < kFft; ++i) ref_snapshot[static_cast<std::size_t>(i)] = ref_ring[static_cast<std::size_t>((pos + i) % kFft)];
    std::fill(mic_snapshot.begin(), mic_snapshot.end(), 0.0f);
    const int from = kMicWindow - kCheckSamples;
    for (int i = 0; i < kCheckSamples; ++i) {
        float v = mic_ring[static_cast<std::size_t>((pos + kFft - kCheckSamples + i) % kFft)];
        // Faded at both ends, as the measurement's window is.
        if (i < kCheckTaper) v *= check_taper[static_cast<std::size_t>(i)];
        if (kCheckSamples - 1 - i < kCheckTaper) v *= check_taper[static_cast<std::size_t>(kCheckSamples - 1 - i)];
        mic_snapshot[static_cast<std::size_t>(from + i)] = v;
    }
    check_window = true;
    stage = 1;
}

void EchoDelayEstimator::stage_reference() {
    kiss_fftr(forward, ref_snapshot.data(), reinterpret_cast<kiss_fft_cpx*>(ref_spec.data()));
}

void EchoDelayEstimator::stage_microphone() {
    kiss_fftr(forward, mic_snapshot.data(), reinterpret_cast<kiss_fft_cpx*>(spectrum.data()));
    // conj(M) R, phase only, in the speech band.
    float pr = 0, pi = 0;
    for (int b = 0; b < kBins; ++b) {
        const auto at = static_cast<std::size_t>(2 * b);
        if (check_window) {
            // Kept apart: one window of a few frames, not averaged in.
            const bool has = bin_phase(spectrum, ref_spec, b, 1e-6f, pr, pi);
            window_phase[at] = has ? pr : 0.0f;
            window_phase[at + 1] = has ? pi : 0.0f;
            continue;
        }
        average[at] *= kForget;
        average[at + 1] *= kForget;
        // A silent bin has no phase to speak of.
        if (!bin_phase(spectrum, ref_spec, b, 1e-3f, pr, pi)) continue;
        average[at] += pr;
        average[at + 1] += pi;
    }
}

EchoDelayEstimator::Check EchoDelayEstimator::check_window_alone() {
    kiss_fftri(inverse, reinterpret_cast<const kiss_fft_cpx*>(window_phase.data()), time_buf.data());
    const int lags = std::min(kMaxLag, fresh);
    float peak = 0, at_given = 0;
    double sum = 0;
    for (int lag = 0; lag <= lags; ++lag) {
        const float v = std::fabs(time_buf[static_cast<std::size_t>(kMicWindow - lag)]);
        sum += static_cast<double>(v) * v;
        peak = std::max(peak, v);
        if (std::abs(lag - check_lag) <= check_within) at_given = std::max(at_given, v);
    }
    const double rms = std::sqrt(sum / (lags + 1));
    if (rms <= 0) return Check::kUnsure;
    // As the averaged measurement holds a lag once given: its own peak at
    // half the highest or more keeps it (a steady beat's neighbours).
    if (at_given >= kHeld * peak) return at_given / rms >= kConfident ? Check::kThere : Check::kUnsure;
    // Elsewhere only when another lag stands out as no chance does: the
    // answer mutes the output, and a user talking over the far end matched
    // its voice by chance up to about 9 (a moved echo: 14-25).
    return peak / rms >= kFirstConfident ? Check::kElsewhere : Check::kUnsure;
}

void EchoDelayEstimator::stage_correlate() {
    if (check_window) {
        check = check_window_alone();
        check_window = false;
        return;
    }
    kiss_fftri(inverse, reinterpret_cast<const kiss_fft_cpx*>(average.data()), time_buf.data());
    int best = -1;
    float peak = 0;
    double sum = 0;
    // Soon after the signals were forgotten only short lags have both
    // signals in the windows: longer ones hold nothing, and counted in the
    // rms they would make chance at a short lag look sure.
    const int lags = std::min(kMaxLag, fresh);
    for (int lag = 0; lag <= lags; ++lag) {
        const float v = std::fabs(time_buf[static_cast<std::size_t>(kMicWindow - lag)]);
        sum += static_cast<double>(v) * v;
        if (v > peak) {
            peak = v;
            best = lag;
        }
    }
    const double rms = std::sqrt(sum / (lags + 1));
    const double confidence = rms > 0 ? peak / rms : 0.0;
    // Overlapping windows of the same chance match agree with themselves,
    // so the first measurement asks more of the second window (the far end
    // playing before the start, or the old path's tail after a move).
    const bool sure = confidence >= kConfident;
    const bool agrees = sure && last_peak >= 0 && std::abs(best - last_peak) <= kAgree;
    // Music with a steady beat peaks a beat either side of the true lag as
    // well, and chance lifts one of them above it now and then: a lag once
    // given stays while its own peak holds up. A path that really moved
    // fades there within a second of far end (kForget).
    bool held = false;
    if (given >= 0 && std::abs(best - given) > kAgree) {
        float at_given = 0;
        for (int lag = std::max(0, given - kAgree); lag <= std::min(lags, given + kAgree); ++lag) {
            at_given = std::max(at_given, std::fabs(time_buf[static_cast<std::size_t>(kMicWindow - lag)]));
        }
        held = at_given >= kHeld * peak;
    }
    if (!held && (confidence >= kCertain || (agrees && confidence >= (found ? kConfident : kFirstConfident)))) {
        pending = best * kDecimation;
        given = best;
        found = true;
    }
    last_peak = sure ? best : -1;
}

void EchoDelayEstimator::request_check(int lag, int within) {
    check_requested = true;
    check_lag = lag / kDecimation;
    check_within = std::max(within / kDecimation, kAgree);
    check_due = kCheckFrames;
    check.reset();
}

std::optional<EchoDelayEstimator::Check> EchoDelayEstimator::take_check() {
    std::optional<Check> c = check;
    check.reset();
    return c;
}

std::optional<int> EchoDelayEstimator::take_measurement() {
    std::optional<int> m = pending;
    pending.reset();
    return m;
}

void EchoDelayEstimator::restart(bool forget_signals) {
    if (forget_signals) {
        std::fill(ref_ring.begin(), ref_ring.end(), 0.0f);
        std::fill(mic_ring.begin(), mic_ring.end(), 0.0f);
        std::fill(far_history.begin(), far_history.end(), std::uint8_t{0});
        far_frames = 0;
        fresh = 0;
    }
    std::fill(average.begin(), average.end(), 0.0f);
    // A check asks about the frames to come; with the signals forgotten it
    // would have nothing of the echo before them to compare.
    if (forget_signals) {
        check_requested = check_window = false;
        check_due = 0;
        check.reset();
    }
    found = false;
    given = -1;
    fast_windows = 0;
    last_peak = -1;
    pending.reset();
    // A window already under way was taken from before the change.
    stage = 0;
    // A check under way is taken again at once, from the same frames on.
    if (check_window) check_requested = true;
    check_window = false;
}
