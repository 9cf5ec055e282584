/*
 * Runs recorded audio through echo removal and speech detection, and turns the detector's state
 * changes into utterance records with levels, limits and end reasons. Each push handles one frame:
 * clean it, trace its level, let the detector judge it, then open, extend or close the current
 * utterance; emit measures and hands out a closed one. finish must follow the last push, or an
 * utterance still open is lost. AudioReader is separate from this: it decodes a file into 16 kHz
 * mono samples and keeps leftovers between reads, so callers may ask for any block size.
 */
#include "replay.h"

#include <sndfile.h>
#include <soxr.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {
// Input frames decoded per block: a tenth of a second at 44.1 kHz.
constexpr sf_count_t kBlockFrames = 4096;

// Silence has no logarithm, so zero maps to -120. The quietest nonzero 16-bit peak, 1/32768, gives
// about -90.3.
double dbfs(double linear) { return linear > 0 ? 20.0 * std::log10(linear) : -120.0; }

void measure(Utterance& u, const Samples& speech) {
    double peak = 0, sum = 0;
    std::size_t clipped = 0;
    for (std::int16_t s : speech) {
        // Widened to double before abs, so -32768 becomes exactly 1.0, which is 0 dBFS.
        const double v = std::abs(static_cast<double>(s)) / 32768.0;
        peak = std::max(peak, v);
        sum += v * v;
        clipped += (s == 32767 || s == -32768);
    }
    u.peak_dbfs = dbfs(peak);
    u.rms_dbfs = speech.empty() ? -120.0 : dbfs(std::sqrt(sum / static_cast<double>(speech.size())));
    u.clipped_share = speech.empty() ? 0.0 : static_cast<double>(clipped) / static_cast<double>(speech.size());
}

// Full scale 1.0 scales to 32768, one more than 16 bits hold; the clamp brings it to 32767 before
// the narrowing cast could wrap it.
std::int16_t to_sample(float v) {
    return static_cast<std::int16_t>(std::lround(std::clamp(v * 32768.0f, -32768.0f, 32767.0f)));
}
}  // namespace

Replayer::Replayer(const ReplayOptions& o, UtteranceSink u, FrameSink f)
    : options(o), on_utterance(std::move(u)), on_frame(std::move(f)), apm(false), vad(o.vad) {
    if (options.apm && !apm.initialize()) {
        std::fprintf(stderr, "replay: echo canceller unavailable, running without it\n");
    }
    (void)vad.initialize();
    // The chain's own detector works with the same threshold as the VAD.
    apm.set_detector_threshold(vad.get_threshold());
}

void Replayer::push(const std::int16_t* mic, const std::int16_t* reference) {
    VadDetector::StartGate gate = VadDetector::StartGate::kOpen;
    if (options.apm) {
        const CaptureTaps& taps = apm.process(mic, reference, moved);
        std::copy(taps.cleaned, taps.cleaned + FRAME_SAMPLES, cleaned);
        std::copy(taps.echo_removed, taps.echo_removed + FRAME_SAMPLES, echo_removed_frame);
        gate = taps.start_gate;
    } else {
        std::copy(mic, mic + FRAME_SAMPLES, cleaned);
        std::copy(mic, mic + FRAME_SAMPLES, echo_removed_frame);
    }
    // One-shot: a move is told to the chain with the first frame after it and no other.
    moved = false;
    // Level and limit are taken before process_frame, so they are the figures this frame is judged
    // by, whatever the detector then does to its noise floor.
    const float level = vad.compute_rms(cleaned);
    const float limit = vad.get_threshold() + vad.get_noise_floor();
    if (on_frame) on_frame(cleaned, FrameTrace{level, limit});
    const VadState before = vad.get_state();
    const float floor_before = vad.get_noise_floor();
    const VadEvent e = vad.process_frame(cleaned, gate);
    if (e == VadEvent::SpeechStart) {
        open = Utterance{};
        // A deferred start began where it came due, its utterance with it.
        open.start_frame = frame - static_cast<std::size_t>(vad.deferred_frames());
        open.start_level = level;
        open.start_limit = limit;
        open.noise_floor = floor_before;
        current.assign(cleaned, cleaned + FRAME_SAMPLES);
    } else if (before == VadState::Speech) {
        current.insert(current.end(), cleaned, cleaned + FRAME_SAMPLES);
    }
    const bool ended = e == VadEvent::SpeechEnd;
    // Speech dropped as too short gives no event; it shows only as a fall from Speech to Idle.
    const bool discarded = before == VadState::Speech && vad.get_state() == VadState::Idle && e == VadEvent::None;
    if (ended || discarded) {
        open.end_frame = frame;
        open.discarded = discarded;
        // The end event carries no reason, so the length decides. Both end frames count: 100 to
        // 399 is 300 frames, which at 10 ms each reaches a 3000 ms maximum.
        open.end_reason = static_cast<std::int64_t>(open.end_frame - open.start_frame + 1) >= options.vad.max_utterance_ms / FRAME_MS
                              ? EndReason::MaxLength
                              : EndReason::Silence;
        emit(ended);
    }
    ++frame;
}

void Replayer::finish() {
    // The zero check also keeps frame - 1 below from wrapping. frame already points past the last
    // one pushed: after 100 pushes the end frame is 99.
    if (frame == 0 || !vad.force_end()) return;
    open.end_frame = frame - 1;
    open.end_reason = EndReason::EndOfInput;
    emit(true);
}

void Replayer::emit(bool with_audio) {
    measure(open, current);
    if (with_audio) {
        // The speech buffer must be copied out before the reset re-arms the detector.
        const auto sb = vad.get_speech_buffer();
        open.audio.assign(sb.data, sb.data + sb.size);
        // The client re-arms at once: the daemon resets the detector at the
        // end and again when the start command lands.
        vad.reset();
    }
    // The sink gets a reference to a record that is cleared right after, so it must copy what it
    // wants to keep.
    on_utterance(open);
    open = Utterance{};
    current.clear();
}

struct AudioReader::State {
    SNDFILE* file = nullptr;
    SF_INFO info{};
    soxr_t resampler = nullptr;
    // Two stages of ending: input_done means the file gives no more, drained that nothing more
    // will be added to resampled.
    bool input_done = false;
    bool drained = false;
    // 16-bit mono at 16 kHz: read as it is, the samples it holds.
    bool direct = false;
    std::vector<float> interleaved;
    std::vector<float> mono;
    std::vector<float> resampled;
    // Next sample to hand out; those before it have already gone to the caller.
    std::size_t resampled_pos = 0;
    std::string path;
};

AudioReader::AudioReader() : s(std::make_unique<State>()) {}

AudioReader::~AudioReader() {
    if (s->resampler != nullptr) soxr_delete(s->resampler);
    if (s->file != nullptr) sf_close(s->file);
}

bool AudioReader::open(const std::string& path, std::string& error) {
    s->path = path;
    struct stat st{};
    // If stat itself fails, sf_open goes on to give the reason.
    if (path != "-" && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        error = path + ": is a directory";
        return false;
    }
    // libsndfile reads standard input for "-"; formats that need seeking
    // (FLAC, Ogg) then fail to open with its own reason.
    s->file = sf_open(path.c_str(), SFM_READ, &s->info);
    if (s->file == nullptr) {
        // No handle exists after a failed open, so the library's global error is asked for.
        error = path + ": " + sf_strerror(nullptr);
        return false;
    }
    // The header's frame count is not trusted (it may be absent on a pipe,
    // or lie): only the channel count and rate shape the blocks.
    if (s->info.channels <= 0 || s->info.channels > 1024 || s->info.samplerate <= 0) {
        error = path + ": no usable audio format in the file";
        return false;
    }
    if (s->info.samplerate != SAMPLE_RATE) {
        const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
        soxr_error_t e = nullptr;
        // One channel is enough, since read mixes to mono first. With no I/O spec soxr takes and
        // returns 32-bit floats, as the buffers hold.
        s->resampler = soxr_create(s->info.samplerate, SAMPLE_RATE, 1, &e, nullptr, &q, nullptr);
        if (s->resampler == nullptr || e != nullptr) {
            error = path + ": cannot resample from " + std::to_string(s->info.samplerate) + " Hz: " + (e ? e : "?");
            return false;
        }
    }
    s->direct = s->info.samplerate == SAMPLE_RATE && s->info.channels == 1 &&
                (s->info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
    s->interleaved.resize(static_cast<std::size_t>(kBlockFrames) * static_cast<std::size_t>(s->info.channels));
    s->mono.resize(static_cast<std::size_t>(kBlockFrames));
    return true;
}

// Samples decoded before an error are still returned, so `error` can be set along with a nonzero
// count. It is never cleared here.
std::size_t AudioReader::read(std::int16_t* out, std::size_t max, std::string& error) {
    if (s->direct) {
        if (s->input_done) return 0;
        std::size_t done = 0;
        while (done < max) {
            const sf_count_t got = sf_readf_short(s->file, out + done, static_cast<sf_count_t>(max - done));
            if (got <= 0) {
                s->input_done = true;
                if (sf_error(s->file) != SF_ERR_NO_ERROR) error = s->path + ": " + sf_strerror(s->file);
                break;
            }
            done += static_cast<std::size_t>(got);
        }
        return done;
    }
    std::size_t done = 0;
    while (done < max) {
        // Serves leftovers first. With 160-sample reads and a 4096-sample block, 25 reads use
        // 4000; the 26th takes the last 96 and decodes on for 64 more.
        if (s->resampled_pos < s->resampled.size()) {
            const std::size_t n = std::min(max - done, s->resampled.size() - s->resampled_pos);
            for (std::size_t i = 0; i < n; ++i) out[done + i] = to_sample(s->resampled[s->resampled_pos + i]);
            s->resampled_pos += n;
            done += n;
            continue;
        }
        if (s->drained) break;
        s->resampled.clear();
        s->resampled_pos = 0;
        sf_count_t got = 0;
        if (!s->input_done) {
            got = sf_readf_float(s->file, s->interleaved.data(), kBlockFrames);
            if (got <= 0) {
                s->input_done = true;
                if (sf_error(s->file) != SF_ERR_NO_ERROR) error = s->path + ": " + sf_strerror(s->file);
            }
        }
        const int ch = s->info.channels;
        for (sf_count_t i = 0; i < got; ++i) {
            float sum = 0;
            for (int c = 0; c < ch; ++c) sum += s->interleaved[static_cast<std::size_t>(i * ch + c)];
            // The average, not the sum, keeps the mix within the channels' own range: 0.5 and 0.25
            // give 0.375.
            s->mono[static_cast<std::size_t>(i)] = sum / static_cast<float>(ch);
        }
        if (s->resampler == nullptr) {
            s->resampled.assign(s->mono.begin(), s->mono.begin() + got);
            if (s->input_done) s->drained = true;
            continue;
        }
        // At the end, a null input flushes what the resampler still holds.
        const std::size_t room = static_cast<std::size_t>(got) * SAMPLE_RATE / static_cast<std::size_t>(s->info.samplerate) + 1024;
        s->resampled.resize(room);
        std::size_t produced = 0;
        const soxr_error_t e =
            soxr_process(s->resampler, s->input_done ? nullptr : s->mono.data(), static_cast<std::size_t>(got), nullptr,
                         s->resampled.data(), room, &produced);
        if (e != nullptr) {
            error = s->path + ": resampling failed: " + e;
            s->resampled.clear();
            s->drained = true;
            break;
        }
        s->resampled.resize(produced);
        // One flush may not empty the resampler, so only an empty one ends it. Before the input is
        // done, zero output just means another block is needed.
        if (s->input_done && produced == 0) s->drained = true;
    }
    return done;
}

ReplayResult replay(const Samples& mic, const Samples* reference, const ReplayOptions& options) {
    ReplayResult r;
    Replayer replayer(
        options, [&r](const Utterance& u) { r.utterances.push_back(u); },
        [&r](const std::int16_t* processed, const FrameTrace& t) {
            r.trace.push_back(t);
            r.processed.insert(r.processed.end(), processed, processed + FRAME_SAMPLES);
        });
    // A partial last frame is dropped: 1000 samples make 6 frames, and the last 40 are not pushed.
    const std::size_t frames = mic.size() / FRAME_SAMPLES;
    for (std::size_t f = 0; f < frames; ++f) {
        // A reference shorter than the microphone signal counts only where it fills a whole frame;
        // after that, frames go in without one.
        const bool has_ref = reference != nullptr && (f + 1) * FRAME_SAMPLES <= reference->size();
        replayer.push(mic.data() + f * FRAME_SAMPLES, has_ref ? reference->data() + f * FRAME_SAMPLES : nullptr);
    }
    replayer.finish();
    return r;
}
