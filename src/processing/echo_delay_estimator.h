#pragma once

#include <cstdint>
#include <optional>
#include <vector>

struct kiss_fftr_state;

// Measures how far the echo in the microphone lags the reference the
// canceller is given: a cross-correlation with phase transform (each bin's
// phase only, so a room's colour and a voice's spectrum weigh nothing) of the
// last half second of microphone against the last second of reference, at
// 4 kHz, averaged over successive windows of far end. Lags 0..500 ms.
//
// Only the phase that agrees from window to window adds up: the echo does,
// the user talking over it, the room's noise and the far end's own pauses do
// not. A measurement is given only when its peak stands far above the rest
// of the correlation in one window, or a little less far in two successive
// windows at the same lag.
//
// Memory is taken once at construction; push() never allocates. The FFT work
// of one window is split over three frames, so no frame pays for all of it.
class EchoDelayEstimator {
public:
    // 4 kHz samples, counts of the decimated signals: speech's echo is found
    // below 1.8 kHz as well as anywhere, at a quarter of the work.
    static constexpr int kDecimation = 4;
    static constexpr int kFft = 4096;            // the reference window: 1.024 s
    static constexpr int kMicWindow = kFft / 2;  // 512 ms: also the longest lag
    static constexpr int kMaxLagMs = 500;
    // A window every 100 ms of far end (50 ms until the first measurement).
    static constexpr int kUpdateFrames = 10;

    EchoDelayEstimator();
    ~EchoDelayEstimator();
    EchoDelayEstimator(const EchoDelayEstimator&) = delete;
    EchoDelayEstimator& operator=(const EchoDelayEstimator&) = delete;

    // One 160-sample frame of each: the reference as the canceller would be
    // given it without a delay (nullptr when it was given none) and the raw
    // microphone at the same time.
    void push(const std::int16_t* reference, const std::int16_t* mic);

    // The newest confident measurement, in 16 kHz samples, once; empty
    // otherwise.
    std::optional<int> take_measurement();

    // Where the echo is in one window of its own, not averaged with those
    // before: asked for when the cancellers suddenly leave the echo in (a
    // user talking over it, or a path that moved by itself), answered within
    // a few frames of far end. A user under the echo leaves the echo's peak
    // where it was; a moved echo peaks elsewhere.
    enum class Check { kThere, kElsewhere, kUnsure };
    // The frames a check looks at, from the request on: 120 ms (at 80 a moved
    // echo stood out of chance only 10-13 times its rms; at 120, 11-24).
    static constexpr int kCheckFrames = 12;
    // `lag`: where the echo was measured, and `within`: how far from it the
    // echo still counts as there (a move the caller would not follow), in
    // 16 kHz samples.
    void request_check(int lag, int within);
    // The answer, once, after a request: empty until it is ready.
    std::optional<Check> take_check();

    // Forget what was averaged (the echo path changed): the next measurement
    // comes from windows after this call only. With `forget_signals` the
    // windows hold nothing from before it either: after a move to another
    // output the microphone's last half second is the old path's echo, which
    // would be measured again.
    void restart(bool forget_signals = false);

private:
    void decimate(const std::int16_t* in, std::vector<float>& ring, std::vector<float>& state);
    void stage_reference();
    void stage_microphone();
    void stage_correlate();
    void take_check_window();
    Check check_window_alone();

    kiss_fftr_state* forward = nullptr;
    kiss_fftr_state* inverse = nullptr;

    // Decimated history, rings of kFft samples each, one write position.
    std::vector<float> ref_ring;
    std::vector<float> mic_ring;
    std::vector<float> ref_fir;  // the low-pass's last input samples of each signal
    std::vector<float> mic_fir;
    int pos = 0;

    std::vector<float> time_buf;     // one FFT's input or output
    std::vector<float> spectrum;     // complex, kFft/2+1 bins, interleaved
    std::vector<float> ref_spec;     // the snapshot's reference spectrum
    std::vector<float> average;      // averaged phase-only cross-spectrum
    std::vector<float> window_phase;  // the checked window's own, alone
    std::vector<float> mic_snapshot;
    std::vector<float> ref_snapshot;

    int stage = 0;          // 0: idle, 1..3: the window's steps, one per frame
    int frames_since = 0;   // frames since the last window began
    int far_frames = 0;     // frames with far end in the reference ring's span
    int last_peak = -1;     // the previous window's peak lag (4 kHz), -1 none
    bool found = false;     // a measurement was given since restart()
    int given = -1;         // the lag (4 kHz) last given since restart(), -1 none
    int fast_windows = 0;   // windows taken at the fast rate since restart()
    std::optional<int> pending;
    bool check_requested = false;
    bool check_window = false;  // the window under way answers a check
    int check_due = 0;          // frames until the checked frames are in
    int check_lag = 0;          // 4 kHz samples
    int check_within = 0;       // 4 kHz samples, given with each request
    std::optional<Check> check;
    std::vector<std::uint8_t> far_history;  // per frame over the mic window: far end sounded
    static constexpr int kTaper = 128;  // 32 ms at each end of the microphone's window
    std::vector<float> edge_taper;      // rising half of a Hann window
    static constexpr int kCheckSamples = kCheckFrames * 160 / kDecimation;
    static constexpr int kCheckTaper = 16;  // 4 ms
    std::vector<float> check_taper;
    int far_pos = 0;
    int fresh = kFft;  // decimated samples since the signals were last forgotten
};
