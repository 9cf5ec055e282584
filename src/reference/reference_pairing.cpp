/*
 * Lines up reference samples with microphone frames by their counts. pending tells whether waiting
 * can still bring more reference; take then consumes the ring up to the frame's end, so frames
 * must be asked for in rising order. began and gap outlive a call: take sets both, and take_gap
 * clears gap.
 */
#include "reference/reference_pairing.h"

#include <algorithm>

bool ReferencePairing::pending(const TimedRing& mic, SampleTime needed) const {
    const SampleTime ref_end = ref.end_time();
    if (ref_end == TimedRing::kNever || ref_end >= needed) return false;
    const SampleTime mic_stamp = mic.last_stamp();
    const SampleTime ref_stamp = ref.last_stamp();
    const auto ref_count = static_cast<SampleTime>(ref.last_count());
    if (mic_stamp == TimedRing::kNever || ref_stamp == TimedRing::kNever) {
        return mic.end_time() - ref_end <= 2 * ref_count + TimedRing::kTolerance;  // streams without a clock
    }
    // With 256-count buffers, a reference ending 512 behind the microphone is still waited for;
    // beyond 512 plus the tolerance it counts as stopped.
    return (mic_stamp + static_cast<SampleTime>(mic.last_count())) - (ref_stamp + ref_count) <=
           2 * ref_count + TimedRing::kTolerance;
}

bool ReferencePairing::take(SampleTime t, std::size_t n, std::int16_t* out) {
    const auto end = t + static_cast<SampleTime>(n);
    while (ref.available() > 0) {
        const SampleTime at = ref.next_time();
        if (at >= t) break;
        began = true;
        ref.skip(std::min<std::uint64_t>(ref.run_length(), static_cast<std::uint64_t>(t - at)));
    }
    std::size_t filled = 0;  // samples decided so far
    std::size_t found = 0;   // of which the reference had
    while (filled < n && ref.available() > 0) {
        const SampleTime at = ref.next_time();
        const SampleTime want = t + static_cast<SampleTime>(filled);
        if (at >= end) break;
        if (at < want) {  // a run that restarted a little early: those times are done
            ref.skip(std::min<std::uint64_t>(ref.run_length(), static_cast<std::uint64_t>(want - at)));
            continue;
        }
        if (at > want) {  // lost time: silence up to where the reference resumes
            // at is below end here, so lost is less than n - filled and the fill stays inside out.
            const auto lost = static_cast<std::size_t>(at - want);
            gap = gap || began;
            std::fill(out + filled, out + filled + lost, std::int16_t{0});
            filled += lost;
            continue;
        }
        const std::uint64_t k = std::min<std::uint64_t>(ref.run_length(), n - filled);
        (void)ref.read(out + filled, k);
        filled += k;
        found += k;
    }
    std::fill(out + filled, out + n, std::int16_t{0});
    // Read after the drop loop but before this frame's samples count: a reference first appearing
    // partway through the frame gets false, yet sets began for the next.
    const bool ran_before = began;
    began = began || found > 0;
    if (found == n) return true;
    return ran_before && ref.end_time() >= end;
}

bool ReferencePairing::take_gap() {
    const bool g = gap;
    gap = false;
    return g;
}
