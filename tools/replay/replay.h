#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/audio_format.h"
#include "processing/apm_processor.h"
#include "processing/vad_detector.h"

// The daemon's processing, offline: the same APMProcessor and VadDetector,
// fed the same 10 ms frames, with a client that re-arms capture at once
// after each utterance. Everything streams: memory stays flat whatever the
// length of the input.

using Samples = std::vector<std::int16_t>;

struct ReplayOptions {
    VadDetector::Config vad;
    bool apm = true;
};

enum class EndReason { Silence, MaxLength, EndOfInput };

struct Utterance {
    std::size_t start_frame = 0;  // the frame that started it
    std::size_t end_frame = 0;    // the frame that ended it (the last one, at the end of the input)
    float start_level = 0;        // level of the starting frame
    float start_limit = 0;        // threshold + noise floor it was above
    float noise_floor = 0;        // noise floor at the start
    bool discarded = false;       // too short
    EndReason end_reason = EndReason::Silence;
    double peak_dbfs = -120;
    double rms_dbfs = -120;
    double clipped_share = 0;     // samples at full scale, of the speech frames
    Samples audio;                // as the daemon would send it (empty when discarded)
};

struct FrameTrace {
    float level;
    float limit;  // threshold + noise floor in force for the frame
};

// Frame by frame: push 160-sample frames, then finish at the end of the
// input. Utterances and per-frame figures go to callbacks as they happen.
class Replayer {
public:
    using UtteranceSink = std::function<void(const Utterance&)>;
    using FrameSink = std::function<void(const std::int16_t* processed, const FrameTrace&)>;

    Replayer(const ReplayOptions& options, UtteranceSink on_utterance, FrameSink on_frame = nullptr);
    // `reference` may be null: no render call for this frame, as in the daemon.
    void push(const std::int16_t* mic, const std::int16_t* reference);
    // An utterance still open at the end of the input is reported with
    // EndReason::EndOfInput when it is at least the minimum speech length.
    void finish();
    [[nodiscard]] std::size_t frames() const { return frame; }
    [[nodiscard]] const EchoAligner& echo_aligner() const { return apm.capture_chain().echo_aligner(); }
    // The last frame with only the echo removed (what olvarn-aec-mic carries).
    [[nodiscard]] const std::int16_t* echo_removed() const { return echo_removed_frame; }
    // What each stage of the chain made of the last frame.
    [[nodiscard]] const CaptureFrame& stages() const { return apm.capture_chain().frame_record(); }
    // The output moved to another device before the next frame, as the
    // daemon hears from the server: the echo is measured and learned again.
    void output_moved() { moved = true; }

private:
    // Reports the open utterance; a finished one (not discarded) with the
    // detector's speech buffer, after which the detector is re-armed.
    void emit(bool with_audio);

    ReplayOptions options;
    UtteranceSink on_utterance;
    FrameSink on_frame;
    APMProcessor apm;
    VadDetector vad;
    bool moved = false;  // the output moved before the next frame
    std::int16_t cleaned[FRAME_SAMPLES];
    std::int16_t echo_removed_frame[FRAME_SAMPLES];
    Samples current;  // this utterance's frames since its start
    Utterance open;
    std::size_t frame = 0;
};

// Decodes any file libsndfile reads ("-" is standard input), block by block,
// mixed to mono and resampled to 16 kHz with libsoxr, to the input's real
// end whatever its header claims.
class AudioReader {
public:
    AudioReader();
    ~AudioReader();
    AudioReader(const AudioReader&) = delete;
    AudioReader& operator=(const AudioReader&) = delete;

    // False with a one-line reason in `error`.
    [[nodiscard]] bool open(const std::string& path, std::string& error);
    // Up to `max` 16 kHz samples; 0 at the end of the input. A read error
    // ends the input too, with `error` set.
    std::size_t read(std::int16_t* out, std::size_t max, std::string& error);

private:
    struct State;
    std::unique_ptr<State> s;
};

struct ReplayResult {
    std::vector<Utterance> utterances;
    std::vector<FrameTrace> trace;
    Samples processed;
};

// In memory, for tests and short clips.
ReplayResult replay(const Samples& mic, const Samples* reference, const ReplayOptions& options);
