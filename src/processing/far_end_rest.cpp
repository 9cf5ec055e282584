#include "processing/far_end_rest.h"

#include <algorithm>

void FarEndRest::process(CaptureFrame& f) {
    absent = f.reference == nullptr ? std::min(absent + 1, kAbsentFrames + 1) : 0;
    silent = digital_silence(f.reference) ? std::min(silent + 1, kSilentFrames + 1) : 0;
    f.far_resting = absent > kAbsentFrames || silent > kSilentFrames;
}
