#pragma once

// The measurements olvarn-doctor makes, on recorded samples and levels, with
// no server involved, so the tests can hand them known signals.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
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
// The level of the daemon's AMPLITUDE values taken together (their RMS);
// -120 for none.
double levels_db(const std::vector<float>& levels);
// printf of one number, for the report's lines.
std::string format(const char* f, double v);

// Below this a level is digital silence, not a quiet room: one step of
// noise in a 10 ms frame is already -112 dBFS.
inline constexpr double kDigitalFloorDbfs = -100.0;

// Takes the recording's mean out (a cheap microphone's DC offset would
// otherwise count as noise and swamp the correlation) and returns it in
// dBFS, -120 for none.
double remove_dc(Samples& s);
// Offsets above this are worth a line in the report.
inline constexpr double kLargeDcDbfs = -60.0;

// The echo of `reference` in `mic`, both 16 kHz, free of DC and starting
// at the same instant: the delay (mic behind reference, samples,
// fractional, at that instant), how much it moved per sample over the
// recording (the two clocks' drift), the normalised correlation at the peak
// with its sign (negative: the echo comes back inverted, as from a speaker
// wired the other way round), and the echo's level against the reference's,
// both measured where the reference sounds.
struct EchoFit {
    bool heard = false;
    bool inverted = false;
    double delay_samples = 0;
    double drift_ppm = 0;
    double correlation = 0;
    double gain_db = -120;
    std::size_t windows = 0;  // one-second windows that found the peak
};
EchoFit fit_echo(const Samples& reference, const Samples& mic, std::size_t max_lag);
// Farther apart than a crystal's tolerance allows for one clock.
inline bool two_clocks(const EchoFit& f) { return f.heard && f.drift_ppm * f.drift_ppm > 25.0; }

enum class Status { Pass, Warn, Fail };
const char* status_name(Status s);

// How much the daemon reduced the echo: the microphone's level against the
// daemon's processed levels (its AMPLITUDE messages) over the same stretch.
// Only levels really sent and above digital silence measure anything: with
// none, or with silence from the daemon while the microphone hears the echo
// (the daemon listens to another microphone, or a muted one), the reduction
// is unmeasured and the check says why.
struct Reduction {
    std::optional<double> db;
    Status status = Status::Fail;
    std::string value;
    std::string advice;
};
// `quiet_floor_dbfs`: the microphone's floor in the quiet room, where it was
// measured. A daemon that takes the echo down to digital silence on a
// microphone whose floor is digital silence (a virtual device) reduced it by
// at least the echo's level over that floor.
Reduction echo_reduction(double raw_dbfs, const std::vector<float>& processed_levels, bool two_clocks,
                         std::optional<double> quiet_floor_dbfs = std::nullopt);

// The play's figures in one place: DC out of both recordings, the echo's
// fit, the microphone's level from `from` on and the reduction against the
// levels the daemon sent over that stretch.
struct EchoAnalysis {
    EchoFit fit;
    double dc_dbfs = -120;   // the microphone's offset, removed
    double raw_dbfs = -120;  // the microphone from `from` on, DC removed
    std::optional<Reduction> reduction;  // when the echo was heard
};
EchoAnalysis analyze_echo(Samples reference, Samples mic, const std::vector<float>& processed_levels,
                          std::size_t from, std::optional<double> quiet_floor_dbfs = std::nullopt);

// Whether the quiet room's raw floor (the doctor's recording) and processed
// floor (the daemon's levels) can come from one microphone. The processor
// takes 10-20 dB off a steady noise floor and adds little, so digital
// silence on one side only, or a gap far outside that, means the two
// listen to different devices; the text says so, empty when they agree.
std::string floors_disagree(double raw_dbfs, double processed_dbfs);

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

struct Check {
    std::string name;
    Status status;
    std::string value;
    std::string advice;  // empty on PASS
};

// 0 all pass, 1 a warning, 2 a failure.
int exit_status(const std::vector<Check>& checks);

// Whether two recordings are one signal (the "raw" microphone recorded is
// the daemon's clean one, say): over the loudest second of `a`, a normalized
// correlation above 0.98 with `b` at some lag within 50 ms of `b_offset`
// samples (where b's sample for a's sample i is i + b_offset). Silence is no
// signal: false.
bool same_signal(const Samples& a, const Samples& b, std::int64_t b_offset);

}  // namespace doctor
