#include "support/audio_fixtures.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "support/test_config.h"
#include "wav_file.h"

std::string fixture_path(const std::string& name) { return std::string(OLVARN_FIXTURE_DIR) + "/" + name; }

Samples read_wav(const std::string& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) return {};
    Samples s(static_cast<std::size_t>(info.frames * info.channels));
    const sf_count_t got = sf_read_short(f, s.data(), static_cast<sf_count_t>(s.size()));
    sf_close(f);
    if (info.channels != 1 || info.samplerate != 16000) return {};
    s.resize(static_cast<std::size_t>(got));
    return s;
}

bool write_wav(const std::string& path, const Samples& samples) {
    return write_wav(path, samples.data(), samples.size());
}

Samples white_noise(std::size_t n, double rms, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> dist(0.0, rms);
    Samples s(n);
    for (auto& v : s) v = static_cast<std::int16_t>(std::clamp(std::lround(dist(gen)), -32768L, 32767L));
    return s;
}

double active_rms(const Samples& s) {
    double peak_frame = 0;
    std::vector<double> frames;
    for (std::size_t i = 0; i + 160 <= s.size(); i += 160) {
        double e = 0;
        for (std::size_t j = i; j < i + 160; ++j) e += static_cast<double>(s[j]) * s[j];
        frames.push_back(e / 160);
        peak_frame = std::max(peak_frame, e / 160);
    }
    double sum = 0;
    std::size_t count = 0;
    for (double e : frames) {
        if (e > peak_frame * 0.01) {  // within 20 dB of the loudest frame
            sum += e;
            ++count;
        }
    }
    return count > 0 ? std::sqrt(sum / static_cast<double>(count)) : 0.0;
}

std::size_t first_above(const Samples& s, int threshold) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (std::abs(s[i]) > threshold) return i;
    }
    return s.size();
}

std::size_t last_above(const Samples& s, int threshold) {
    for (std::size_t i = s.size(); i > 0; --i) {
        if (std::abs(s[i - 1]) > threshold) return i;
    }
    return 0;
}

void mix_into(Samples& a, const Samples& b, std::size_t offset) {
    for (std::size_t i = 0; i < b.size() && offset + i < a.size(); ++i) {
        const int v = a[offset + i] + b[i];
        a[offset + i] = static_cast<std::int16_t>(std::clamp(v, -32768, 32767));
    }
}

double energy_db(const Samples& s, std::size_t begin, std::size_t end) {
    double e = 0;
    for (std::size_t i = begin; i < end && i < s.size(); ++i) e += static_cast<double>(s[i]) * s[i];
    return 10.0 * std::log10(e + 1e-9);
}
