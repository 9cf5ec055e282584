#pragma once

#include <cstdint>
#include <memory>

namespace webrtc {
class AudioProcessing;
}

// The WebRTC library's instances as the chain builds them: each runs only
// the components it is given, fed only the stage before it. In one instance
// the noise suppressor analyses the microphone before the canceller, so it
// counts the echo as noise and suppresses a user under it with it, and the
// echo pushes the gain control down.
struct CancellerOptions {
    bool echo = true;   // echo cancellation, without drift compensation
    bool noise = true;  // high noise suppression and the high-pass filter
    bool gain = true;   // adaptive digital gain towards -3 dBFS
    // The canceller's suppression level, as the library numbers it (0 low,
    // 1 moderate, 2 high).
    int suppression = 1;
    // The canceller's own delay search stays off: the chain lines the echo up
    // itself and tells a fixed delay, so the search, which moves the filter
    // only 15 s after start and then in steps that cost a sentence, never
    // runs.
    bool delay_agnostic = false;
    bool extended_filter = false;
};

struct AudioProcessingBuild {
    std::unique_ptr<webrtc::AudioProcessing> instance;  // empty when creation failed
    int init_error = 0;                                  // Initialize's result; components set only on 0
};
AudioProcessingBuild build_audio_processing(const CancellerOptions& options = {});

// A reference frame for the instance's next capture frame.
void render_frame(webrtc::AudioProcessing& apm, const std::int16_t* reference);
// The instance's capture processing of one frame into `out`; the input
// unchanged where the library fails on it. The reference is already lined
// up with the echo: the delay told is 0.
void capture_frame(webrtc::AudioProcessing& apm, const std::int16_t* in, std::int16_t* out);
