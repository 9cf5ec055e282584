#pragma once

#include <cstdint>
#include <string>

#include "processing/vad_detector.h"

// Unset: the default. Set: read as a 64-bit integer in base 10 (saturating),
// low 32 bits kept, on every architecture; "250ms" is 250,
// "" and "abc" are 0. No range check: the detector decides what values mean.
std::int32_t get_env_int(const char* name, std::int32_t default_value);

// The clean source's node name unless CLEAN_SOURCE_NAME says otherwise.
inline constexpr const char* kDefaultCleanSourceName = "olvarn-clean-mic";
// The echo-cancelled microphone's node name.
inline constexpr const char* kAecSourceName = "olvarn-aec-mic";

struct Settings {
    std::string device;
    std::string socket_path;
    bool clean_source = true;
    std::string clean_source_name;
    bool aec_source = true;
    VadDetector::Config vad;
};

// The environment settings, read once in table order.
Settings read_settings();
