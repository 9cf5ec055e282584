#include "pipeline/settings.h"

#include <cstdlib>

std::int32_t get_env_int(const char* name, std::int32_t default_value) {
    const char* text = std::getenv(name);
    if (text == nullptr) return default_value;
    // 64 bits on every architecture: a 32-bit long would saturate where
    // a 64-bit one wraps, and a setting must mean the same on every board.
    const long long value = std::strtoll(text, nullptr, 10);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

namespace {
std::string get_env_text(const char* name, const char* default_value) {
    const char* text = std::getenv(name);
    return text != nullptr ? std::string(text) : std::string(default_value);
}
}  // namespace

Settings read_settings() {
    Settings s;
    s.device = get_env_text("AUDIO_INPUT_DEVICE", "default");
    s.socket_path = get_env_text("IPC_SOCKET_PATH", "/run/olvarn/audio.sock");
    s.vad.aggressiveness = get_env_int("VAD_AGGRESSIVENESS", 3);
    s.vad.preroll_ms = get_env_int("VAD_PREROLL_MS", 300);
    s.vad.speech_start_ms = get_env_int("VAD_SPEECH_START_MS", 30);
    s.vad.silence_end_ms = get_env_int("VAD_SILENCE_END_MS", 800);
    s.vad.min_speech_ms = get_env_int("VAD_MIN_SPEECH_MS", 500);
    s.vad.max_utterance_ms = get_env_int("VAD_MAX_UTTERANCE_MS", 30000);
    s.clean_source = get_env_int("CLEAN_SOURCE", 1) != 0;
    s.clean_source_name = get_env_text("CLEAN_SOURCE_NAME", kDefaultCleanSourceName);
    s.aec_source = get_env_int("AEC_SOURCE", 1) != 0;
    return s;
}
