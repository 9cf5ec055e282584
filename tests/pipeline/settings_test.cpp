#include "pipeline/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

struct EnvCase {
    const char* name;
    std::optional<std::string> value;
    std::int32_t expected;
};

class GetEnvInt : public ::testing::TestWithParam<EnvCase> {
protected:
    void TearDown() override { ::unsetenv("VAD_PREROLL_MS"); }
};

TEST_P(GetEnvInt, ParsesLikeStrtolAndKeepsTheLow32Bits) {
    const EnvCase& c = GetParam();
    if (c.value) {
        ::setenv("VAD_PREROLL_MS", c.value->c_str(), 1);
    } else {
        ::unsetenv("VAD_PREROLL_MS");
    }
    EXPECT_EQ(get_env_int("VAD_PREROLL_MS", 300), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, GetEnvInt,
    ::testing::Values(EnvCase{"unset", std::nullopt, 300}, EnvCase{"empty", "", 0}, EnvCase{"letters", "abc", 0},
                      EnvCase{"trailing_unit", "250ms", 250}, EnvCase{"leading_space", " 40", 40},
                      EnvCase{"plus_sign", "+7", 7}, EnvCase{"negative", "-5", -5},
                      EnvCase{"wraps_to_low_32_bits", "4294967297", 1},
                      EnvCase{"beyond_long_saturates", "99999999999999999999", -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadSettings, DefaultsWhenUnsetAndEmptyTextKept) {
    for (const char* v : {"AUDIO_INPUT_DEVICE", "IPC_SOCKET_PATH", "VAD_AGGRESSIVENESS", "VAD_PREROLL_MS",
                          "VAD_SPEECH_START_MS", "VAD_SILENCE_END_MS", "VAD_MIN_SPEECH_MS", "VAD_MAX_UTTERANCE_MS",
                          "CLEAN_SOURCE", "CLEAN_SOURCE_NAME"}) {
        ::unsetenv(v);
    }
    Settings s = read_settings();
    EXPECT_EQ(s.device, "default");
    EXPECT_EQ(s.socket_path, "/run/olvarn/audio.sock");
    EXPECT_EQ(s.vad.aggressiveness, 3);
    EXPECT_EQ(s.vad.preroll_ms, 300);
    EXPECT_EQ(s.vad.speech_start_ms, 30);
    EXPECT_EQ(s.vad.silence_end_ms, 800);
    EXPECT_EQ(s.vad.min_speech_ms, 500);
    EXPECT_EQ(s.vad.max_utterance_ms, 30000);
    EXPECT_TRUE(s.clean_source);
    EXPECT_EQ(s.clean_source_name, "olvarn-clean-mic");

    ::setenv("AUDIO_INPUT_DEVICE", "", 1);
    ::setenv("IPC_SOCKET_PATH", "", 1);
    ::setenv("VAD_MAX_UTTERANCE_MS", "1500", 1);
    ::setenv("CLEAN_SOURCE", "0", 1);
    ::setenv("CLEAN_SOURCE_NAME", "kitchen-mic", 1);
    s = read_settings();
    EXPECT_FALSE(s.clean_source);
    EXPECT_EQ(s.clean_source_name, "kitchen-mic");
    EXPECT_EQ(s.device, "");
    EXPECT_EQ(s.socket_path, "");
    EXPECT_EQ(s.vad.max_utterance_ms, 1500);
    ::unsetenv("AUDIO_INPUT_DEVICE");
    ::unsetenv("IPC_SOCKET_PATH");
    ::unsetenv("VAD_MAX_UTTERANCE_MS");
    ::unsetenv("CLEAN_SOURCE");
    ::unsetenv("CLEAN_SOURCE_NAME");
}

}  // namespace
