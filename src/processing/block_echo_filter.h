#pragma once

#include <complex>
#include <cstdint>
#include <vector>

struct kiss_fftr_state;

// An adaptive filter that learns a room's echo fast: a partitioned-block
// frequency-domain filter (overlap-save, one block per frame, each
// partition constrained in turn) over the reference the aligner has lined
// up with the echo. speexdsp's canceller adapts so cautiously at first that
// over a 300 ms span it held a speech far end only 2-7 dB down for its first
// 8-10 s; this one is 15 dB down after 2 s, and the linear stage takes the
// better of the two (LinearEchoCanceller).
//
// Two filters, so that a user talking over the far end does not make it
// diverge: a background filter adapts on every frame with a normalized step,
// and the foreground filter, whose error is the output, takes the
// background's weights only once the background has been clearly the better
// of the two for a few frames. A user raises both errors alike, and a
// background pulled off by them is worse, not better: the foreground keeps
// the room, and a background gone far astray is put back to it.
//
// Sample-aligned: its output is the frame it was given, less the echo. One
// caller; allocates only in its constructor.
class BlockEchoFilter {
public:
    static constexpr int kFilterMs = 300;  // as speexdsp's beside it
    // The background's normalized step: a fast step converges sooner and
    // settles less deep, so it falls from kFastStep to
    // kSettledStep as the foreground's depth over the last second of far
    // end grows from kFastDepthDb to kSettledDepthDb.
    static constexpr float kFastStep = 0.6f;
    static constexpr float kSettledStep = 0.15f;
    static constexpr double kFastDepthDb = 10.0;
    static constexpr double kSettledDepthDb = 25.0;
    // Each partition's step is this much under the one before it. Music
    // excites a few frequencies at a time: free to spread its weights over
    // every partition, the filter fitted each new note afresh; held toward
    // the first partitions, where the aligner puts a room's echo and most of
    // its energy, what it learns of one note holds for the next. A tail's
    // partitions still learn, at their pace (docs/echo-cancellation.md).
    static constexpr double kPartitionStepDb = 1.0;

    BlockEchoFilter();
    ~BlockEchoFilter();
    BlockEchoFilter(const BlockEchoFilter&) = delete;
    BlockEchoFilter& operator=(const BlockEchoFilter&) = delete;

    [[nodiscard]] bool ready() const { return forward != nullptr && inverse != nullptr; }
    // One 160-sample frame (`reference` null: silence). Without its
    // transforms the microphone passes through.
    void process(const std::int16_t* mic, const std::int16_t* reference, std::int16_t* out);
    void reset();

private:
    using Bin = std::complex<float>;
    void predict(const std::vector<Bin>& weights, float* echo);

    kiss_fftr_state* forward = nullptr;
    kiss_fftr_state* inverse = nullptr;
    std::vector<Bin> spectra;     // the reference's last blocks, newest at `newest`
    std::vector<Bin> background;  // weights per partition and bin
    std::vector<Bin> foreground;
    std::vector<float> partition_step;  // each partition's share of the step
    std::vector<float> power;     // the reference's power per bin over the partitions, each by its share
    std::vector<float> previous;  // the reference's last block
    std::vector<float> time;      // one transform's samples
    std::vector<Bin> bins;        // one transform's bins
    std::vector<float> echo_back, echo_fore, error_back;
    int newest = 0;
    int constrained = 0;  // the partition constrained next
    double back_energy = 0.0, fore_energy = 0.0, mic_energy = 0.0;  // smoothed, per frame
    double depth_mic = 0.0, depth_fore = 0.0;  // the same over about a second of far end
    int back_better = 0;  // frames in a row the background was clearly better
    int silent_frames = 0;  // frames in a row of a silent reference (at most one over the partitions)
};
