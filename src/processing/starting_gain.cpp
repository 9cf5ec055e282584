#include "processing/starting_gain.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kSilenceDb = -90.0;  // below any microphone's floor: digital silence
// The floor falls at once and rises 1 dB a second; the loudest of late falls
// 0.5 dB a second.
constexpr double kFloorRiseDbPerFrame = 0.01;
constexpr double kLoudestFallDbPerFrame = 0.005;
// The voice's level: a mean over about half a second of its frames.
constexpr int kVoiceSpanFrames = 50;
// The gain's moves per speech-like frame: a share of the way to the wanted
// level, at most this far (over the first word, then after it).
constexpr double kShareOfTheWay = 0.3;
constexpr double kFirstWordStepDb = 2.0;
constexpr double kStepDb = 0.05;

double level_db(double energy) {
    const double full = frame_energy_at(1.0);
    return energy > 0 ? std::max(10.0 * std::log10(energy / full), kSilenceDb) : kSilenceDb;
}

}  // namespace

void StartingGain::apply(const std::int16_t* in, std::int16_t* out, double most_db) {
    const double target = std::clamp(gain_db_, 0.0, std::max(most_db, 0.0));
    applied_db_ = std::clamp(target, applied_db_ - kEaseDbPerFrame, applied_db_ + kEaseDbPerFrame);
    if (applied_db_ == 0.0) {
        std::copy(in, in + FRAME_SAMPLES, out);
        return;
    }
    const double gain = std::pow(10.0, applied_db_ / 20.0);
    for (std::size_t i = 0; i < FRAME_SAMPLES; ++i) {
        const double v = std::round(static_cast<double>(in[i]) * gain);
        out[i] = static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
}

void StartingGain::observe(double in_energy, double out_energy, bool may_learn) {
    const double in_db = level_db(in_energy);
    if (in_db <= kSilenceDb) {
        onset = 0;
        return;
    }
    if (!levels_known) {
        floor_db = loudest_db = in_db;
        levels_known = true;
    }
    floor_db = std::min(floor_db + kFloorRiseDbPerFrame, in_db);
    loudest_db = std::max(loudest_db - kLoudestFallDbPerFrame, in_db);
    const bool speech_like = may_learn && in_db > floor_db + kOverFloorDb && in_db > loudest_db - kVoiceRangeDb;
    onset = speech_like ? onset + 1 : 0;
    if (onset < kOnsetFrames) return;

    // The output as it would be at the whole gain (the gain eases in).
    const double library_db = level_db(out_energy) - (in_db + applied_db_);
    const double out_db = in_db + gain_db_ + library_db;
    voice_out_db += (out_db - voice_out_db) / std::min(voice_frames + 1, kVoiceSpanFrames);
    ++voice_frames;
    double step = kShareOfTheWay * (kWantedDb - voice_out_db);
    // The gain control's own gain below unity: it is limiting, and more
    // ahead of it would only distort.
    if (library_db < 0.0) step = std::min(step, 0.0);
    const double most = voice_frames <= kFirstWordFrames ? kFirstWordStepDb : kStepDb;
    const double next_db = std::clamp(gain_db_ + std::clamp(step, -most, most), 0.0, kMaxGainDb);
    // The voice's level at the output moves with the gain.
    voice_out_db += next_db - gain_db_;
    gain_db_ = next_db;
}
