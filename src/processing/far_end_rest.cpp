#include "processing/far_end_rest.h"

#include <algorithm>

namespace {

bool digital_silence(const std::int16_t* frame) {
    return std::all_of(frame, frame + kFrameSamples, [](std::int16_t s) { return s == 0; });
}

}  // namespace

void FarEndRest::process(CaptureFrame& f) {
    const bool none = f.reference == nullptr;
    absent = none ? std::min(absent + 1, kAbsentFrames + 1) : 0;
    silent = none || digital_silence(f.reference) ? std::min(silent + 1, kSilentFrames + 1) : 0;
    f.far_resting = absent > kAbsentFrames || silent > kSilentFrames;
}
