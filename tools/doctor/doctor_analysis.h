#pragma once

// The measurements olvarn-doctor makes, on recorded samples and levels, with
// no server involved, so the tests can hand them known signals.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace doctor {

using Samples = std::vector<std::int16_t>;

// A speech-like test signal: voiced syllables (a glottal pulse train through
// two formant resonators, pitch gliding), unvoiced hiss and short pauses at
// a syllable rate, so its spectrum and envelope are those of speech and its
// cross-correlation has one sharp peak. `rms_dbfs` is the level while it
// sounds, pauses excluded. Same seed, same signal.
Samples test_signal(std::size_t samples, double rms_dbfs, std::uint32_t seed = 1);

// Level of samples in dB below full scale (a full-scale square wave is 0);
// -120 for silence.
double rms_dbfs(const std::int16_t* s, std::size_t n);
inline double rms_dbfs(const Samples& s) { return rms_dbfs(s.data(), s.size()); }
double peak_dbfs(const Samples& s);
// Share of samples at or within one step of full scale.
double clipped_share(const Samples& s);
double level_db(double linear);  // 20 log10, -120 floor

// The echo of `reference` in `mic`, both 16 kHz and starting at the same
// instant: the delay (mic behind reference, samples, fractional, at that
// instant), how much it moved per sample over the recording (the two
// clocks' drift), the
// normalised correlation at the peak, and the echo's level against the
// reference's, both measured where the reference sounds.
struct EchoFit {
    bool heard = false;
    double delay_samples = 0;
    double drift_ppm = 0;
    double correlation = 0;
    double gain_db = -120;
    std::size_t windows = 0;  // one-second windows that found the peak
};
EchoFit fit_echo(const Samples& reference, const Samples& mic, std::size_t max_lag);

// Which aggressiveness settings the processed levels of a quiet room would
// cross: the detector opens on three frames in a row above its threshold
// plus the noise floor it tracks, so the loudest such run is compared with
// each setting's limit. `recommended` is the most sensitive setting whose
// limit stays at least `kMargin` times above that run; -1 when none does.
struct Aggressiveness {
    std::array<bool, 4> crossed{};
    float floor = 0;       // mean processed level
    float loudest_run = 0;  // the loudest three frames in a row (their minimum)
    int recommended = -1;
};
inline constexpr float kMargin = 1.5f;
Aggressiveness recommend_aggressiveness(const std::vector<float>& levels);

enum class Status { Pass, Warn, Fail };
const char* status_name(Status s);

struct Check {
    std::string name;
    Status status;
    std::string value;
    std::string advice;  // empty on PASS
};

// 0 all pass, 1 a warning, 2 a failure.
int exit_status(const std::vector<Check>& checks);

}  // namespace doctor
