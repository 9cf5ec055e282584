/*
 * Simulates what a microphone picks up from a loudspeaker and measures how much of it a canceller
 * removed, all on 16 kHz samples in memory. far_end_sentences lays out the loudspeaker signal and
 * marks where speech lies, room_microphone turns that signal into delayed echo plus optional tail
 * and noise, and reduction_db compares the result with a processed version over a chosen range.
 * The noise generators start from given seeds, so equal inputs give equal signals.
 */
#include "support/echo_room.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "support/audio_fixtures.h"

namespace {

std::uint32_t next(std::uint32_t& seed) {
    seed = seed * 1664525u + 1013904223u;
    return seed;
}

// Uniform in [-1, 1).
double uniform(std::uint32_t& seed) { return static_cast<double>(next(seed) >> 8) / 8388608.0 - 1.0; }

// The tail's impulse response: decaying noise, 60 dB down after 0.3 s,
// scaled to a tenth of the direct path's energy, starting 2 ms behind it.
std::vector<double> tail_response(double gain) {
    const std::size_t n = 16000 * 3 / 10;
    std::vector<double> h(n, 0.0);
    std::uint32_t seed = 77;
    double energy = 0;
    // Starts at sample 32, which is 2 ms at 16 kHz. The exponent reaches -3 at i = n, a thousandth
    // of the amplitude or -60 dB; halfway, at 2400, it is -30 dB.
    for (std::size_t i = 32; i < n; ++i) {
        h[i] = uniform(seed) * std::pow(10.0, -3.0 * static_cast<double>(i) / static_cast<double>(n));
        energy += h[i] * h[i];
    }
    // Makes the squares of h sum to 0.1 * gain * gain, whatever the noise happened to add up to.
    const double scale = gain * std::sqrt(0.1 / energy);
    for (double& v : h) v *= scale;
    return h;
}

}  // namespace

Samples room_microphone(const Samples& far, const EchoRoom& room, std::uint32_t seed) {
    std::vector<double> echo(far.size(), 0.0);
    auto add_path = [&](std::size_t from, std::size_t to, int delay_ms) {
        const std::size_t d = static_cast<std::size_t>(delay_ms) * 16;
        for (std::size_t i = from; i < to; ++i) {
            // The first d samples have no source yet and stay silent; a 40 ms delay gives d = 640.
            if (i >= d) echo[i] += room.gain * far[i - d];
        }
    };
    // A switch beyond the end is clamped, which leaves the second path an empty range.
    const std::size_t cut = room.switch_at > 0 ? std::min(room.switch_at, far.size()) : far.size();
    add_path(0, cut, room.delay_ms);
    add_path(cut, far.size(), room.delay_after_ms);
    if (room.tail) {
        // Sparse far end (sentences and pauses): convolve only where it plays.
        const std::vector<double> h = tail_response(1.0);
        // The tail is built from a copy, or echo already added would be convolved again. The copy
        // already carries room.gain, hence the gain of 1.0 above.
        std::vector<double> direct = echo;
        for (std::size_t i = 0; i < far.size(); ++i) {
            if (direct[i] == 0.0) continue;
            const std::size_t m = std::min(h.size(), far.size() - i);
            for (std::size_t k = 32; k < m; ++k) echo[i + k] += direct[i] * h[k];
        }
    }
    Samples mic(far.size());
    for (std::size_t i = 0; i < mic.size(); ++i) {
        // -60 dBFS of white noise: uniform with an rms of 32.8.
        const double v = echo[i] + (room.noise_floor ? uniform(seed) * 56.8 : 0.0);
        // Loud sums saturate at the 16-bit limits instead of wrapping round.
        mic[i] = static_cast<std::int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
    }
    return mic;
}

Samples far_end_sentences(int sentences, double first_s, double every_s, std::vector<std::size_t>& starts,
                          std::vector<std::size_t>& ends) {
    std::vector<Samples> voices;
    for (const char* name : {"farend.wav", "phrase2.wav", "phrase4.wav", "phrase1.wav", "phrase3.wav"}) {
        Samples s = read_wav(fixture_path(name));
        // At most 6 s of each, so sentences never run into the next.
        if (s.size() > 6 * 16000) s.resize(6 * 16000);
        voices.push_back(std::move(s));
    }
    const auto total = static_cast<std::size_t>((first_s + every_s * sentences + 2.0) * 16000);
    // Rounds down to whole frames of 160 samples, 10 ms each.
    Samples far(total / 160 * 160, 0);
    starts.clear();
    ends.clear();
    for (int k = 0; k < sentences; ++k) {
        const auto at = static_cast<std::size_t>((first_s + every_s * k) * 16000);
        const Samples& v = voices[static_cast<std::size_t>(k) % voices.size()];
        // Copying replaces samples and does not mix them, so sentences stay separate only while
        // every_s is at least the clip length.
        std::copy(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(v.size(), far.size() - at)),
                  far.begin() + static_cast<std::ptrdiff_t>(at));
        starts.push_back(at);
        ends.push_back(std::min(at + v.size(), far.size()));
    }
    return far;
}

double reduction_db(const Samples& mic, const Samples& out, std::size_t begin, std::size_t end) {
    double in = 0, o = 0;
    end = std::min({end, mic.size(), out.size()});
    for (std::size_t i = begin; i < end; ++i) {
        in += static_cast<double>(mic[i]) * mic[i];
        o += static_cast<double>(out[i]) * out[i];
    }
    // The added 1.0 keeps the ratio finite: silence on both sides, or an empty range, gives 0 dB.
    return 10.0 * std::log10((in + 1.0) / (o + 1.0));
}
