#include "replay.h"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "processing/apm_processor.h"

namespace {
constexpr std::size_t kFrame = 160;

double dbfs(double linear) { return linear > 0 ? 20.0 * std::log10(linear) : -120.0; }

void measure(Utterance& u, const Samples& speech) {
    double peak = 0, sum = 0;
    std::size_t clipped = 0;
    for (std::int16_t s : speech) {
        const double v = std::abs(static_cast<double>(s)) / 32768.0;
        peak = std::max(peak, v);
        sum += v * v;
        clipped += (s == 32767 || s == -32768);
    }
    u.peak_dbfs = dbfs(peak);
    u.rms_dbfs = speech.empty() ? -120.0 : dbfs(std::sqrt(sum / static_cast<double>(speech.size())));
    u.clipped_share = speech.empty() ? 0.0 : static_cast<double>(clipped) / static_cast<double>(speech.size());
}
}  // namespace

bool load_audio(const std::string& path, Samples& out, std::string& error) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) {
        error = path + ": " + sf_strerror(nullptr);
        return false;
    }
    if (info.frames <= 0 || info.channels <= 0) {
        sf_close(f);
        error = path + ": no audio in the file";
        return false;
    }
    std::vector<float> interleaved(static_cast<std::size_t>(info.frames * info.channels));
    const sf_count_t got = sf_readf_float(f, interleaved.data(), info.frames);
    sf_close(f);
    std::vector<float> mono(static_cast<std::size_t>(got));
    for (sf_count_t i = 0; i < got; ++i) {
        float sum = 0;
        for (int c = 0; c < info.channels; ++c) sum += interleaved[static_cast<std::size_t>(i * info.channels + c)];
        mono[static_cast<std::size_t>(i)] = sum / static_cast<float>(info.channels);
    }
    std::vector<float> resampled;
    if (info.samplerate == 16000) {
        resampled = std::move(mono);
    } else {
        resampled.resize(mono.size() * 16000 / static_cast<std::size_t>(info.samplerate) + 16);
        std::size_t done = 0;
        const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
        const soxr_error_t e = soxr_oneshot(info.samplerate, 16000, 1, mono.data(), mono.size(), nullptr,
                                            resampled.data(), resampled.size(), &done, nullptr, &q, nullptr);
        if (e != nullptr) {
            error = path + ": resampling failed: " + e;
            return false;
        }
        resampled.resize(done);
    }
    out.resize(resampled.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::int16_t>(std::lround(std::clamp(resampled[i] * 32768.0f, -32768.0f, 32767.0f)));
    }
    if (out.size() < kFrame) {
        error = path + ": shorter than one 10 ms frame";
        return false;
    }
    return true;
}

ReplayResult replay(const Samples& mic, const Samples* reference, const ReplayOptions& options,
                    void (*progress)(double)) {
    ReplayResult r;
    APMProcessor apm;
    if (options.apm) {
        if (!apm.initialize()) std::fprintf(stderr, "replay: echo canceller unavailable, running without it\n");
    }
    VadDetector vad(options.vad);
    (void)vad.initialize();
    const std::size_t frames = mic.size() / kFrame;
    r.processed.resize(frames * kFrame);
    r.trace.reserve(frames);
    Samples current;  // this utterance's frames since its start
    Utterance open;
    for (std::size_t f = 0; f < frames; ++f) {
        const std::int16_t* in = mic.data() + f * kFrame;
        std::int16_t* out = r.processed.data() + f * kFrame;
        if (options.apm) {
            if (reference != nullptr && (f + 1) * kFrame <= reference->size()) apm.process_render(reference->data() + f * kFrame);
            apm.process_capture(in, out);
        } else {
            std::copy(in, in + kFrame, out);
        }
        const float level = vad.compute_rms(out);
        const float limit = vad.get_threshold() + vad.get_noise_floor();
        r.trace.push_back({level, limit});
        const VadState before = vad.get_state();
        const float floor_before = vad.get_noise_floor();
        const VadEvent e = vad.process_frame(out);
        if (e == VadEvent::SpeechStart) {
            open = Utterance{};
            open.start_frame = f;
            open.start_level = level;
            open.start_limit = limit;
            open.noise_floor = floor_before;
            current.assign(out, out + kFrame);
        } else if (before == VadState::Speech) {
            current.insert(current.end(), out, out + kFrame);
        }
        const bool ended = e == VadEvent::SpeechEnd;
        const bool discarded = before == VadState::Speech && vad.get_state() == VadState::Idle && e == VadEvent::None;
        if (ended || discarded) {
            open.end_frame = f;
            open.discarded = discarded;
            open.max_length = static_cast<std::int64_t>(current.size() / kFrame) >= options.vad.max_utterance_ms / 10;
            measure(open, current);
            if (ended) {
                const auto sb = vad.get_speech_buffer();
                open.audio.assign(sb.data, sb.data + sb.size);
                // The client re-arms at once: the daemon resets the detector
                // at the end and again when the start command lands.
                vad.reset();
            }
            r.utterances.push_back(std::move(open));
            current.clear();
        }
        if (progress != nullptr && f % 1000 == 0) progress(static_cast<double>(f) / static_cast<double>(frames));
    }
    if (progress != nullptr) progress(1.0);
    return r;
}
