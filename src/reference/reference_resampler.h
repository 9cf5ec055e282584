#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/timed_ring.h"

struct SpeexResamplerState_;

// Reads the echo reference at a ratio a little off 1:1 (reference samples per
// microphone sample) and knows, exactly, which reference count each output
// stands for: its phase is kept as the library keeps it, a whole count and a
// numerator over the fixed denominator, in 64-bit integers. So the position is
// as exact after a year of uptime as after a second, and the loop that steers
// it sees what the library really does.
//
// Invariant: the next output stands for reference count
// `whole + frac / kDen` (less the filter's constant latency); the input it
// reads next is count `next_input()`, `carried` samples of which are held back
// from the last call.
//
// Processing thread only.
class ReferenceResampler {
public:
    // Prime, so the library never reduces num/den to another denominator
    // (which would rescale, and round, its phase), and below 2^16, since the
    // library rescales its phase in 32-bit arithmetic. Steps of 15.3 ppm.
    static constexpr std::uint32_t kDen = 65521;

    ReferenceResampler();
    ~ReferenceResampler();
    ReferenceResampler(const ReferenceResampler&) = delete;
    ReferenceResampler& operator=(const ReferenceResampler&) = delete;

    [[nodiscard]] bool valid() const { return state != nullptr; }
    // The filter's latency in reference samples: the output stands for the
    // input this much earlier than the position. A constant.
    [[nodiscard]] std::size_t latency() const { return latency_samples; }

    // History dropped; the next output stands exactly for reference count `at`.
    void restart(SampleTime at);
    // The ratio as numerator over kDen; kDen is 1:1, at which the library
    // keeps no fraction (it reduces to 1/1): a phase within a sample is then
    // dropped, and the position follows it. False if the library refused.
    bool set_numerator(std::uint32_t num);
    [[nodiscard]] std::uint32_t numerator() const { return num; }
    [[nodiscard]] double ratio() const { return static_cast<double>(num) / kDen; }

    [[nodiscard]] SampleTime next_input() const { return feed; }
    // Input for n outputs at this ratio, and one more so the library never
    // runs short; no more, since each sample asked for beyond the frame's own
    // time may have to be waited for.
    [[nodiscard]] std::size_t input_wanted(std::size_t n) const;
    // n outputs from `count` input samples (counts next_input() on); what it
    // does not consume yet it keeps for the next call.
    void process(const std::int16_t* input, std::size_t count, std::int16_t* out, std::size_t n);

    // The position (the count the next output stands for) less `origin`, in
    // reference samples: the subtraction is done in integers, so the result
    // keeps its fraction at any uptime.
    [[nodiscard]] double position_from(SampleTime origin) const {
        return static_cast<double>(whole - origin) + static_cast<double>(frac) / kDen;
    }

private:
    SpeexResamplerState_* state = nullptr;
    std::size_t latency_samples = 0;
    std::uint32_t num = kDen;
    SampleTime whole = 0;
    std::uint32_t frac = 0;  // 0..kDen-1; always 0 at 1:1
    SampleTime feed = 0;
    // Input read but not yet consumed: the library takes what the ratio
    // needs, a sample or two less than given.
    std::int16_t carry[64]{};
    std::size_t carried = 0;
};
