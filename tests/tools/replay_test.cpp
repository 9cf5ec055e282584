// olvarn-replay against the daemon's own loop on identical frames, and as
// people run it on bad input.
#include "replay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "ipc/ipc_server.h"
#include "pipeline/processing_loop.h"
#include "processing/apm_processor.h"
#include "support/audio_fixtures.h"
#include "support/process_runner.h"
#include "support/temp_dir.h"
#include "support/test_client.h"
#include "support/test_config.h"

namespace {

using namespace std::chrono_literals;

// Three phrases with pauses, in white noise 30 dB below the speech.
Samples fixture() {
    Samples s(24000, 0);
    for (int i = 1; i <= 3; ++i) {
        const Samples p = read_wav(fixture_path("phrase" + std::to_string(i) + ".wav"));
        s.insert(s.end(), p.begin(), p.end());
        s.insert(s.end(), 24000, 0);
    }
    mix_into(s, white_noise(s.size(), active_rms(s) / 31.6, 5), 0);
    s.resize(s.size() / 160 * 160);
    return s;
}

// The daemon's processing loop fed the same frames one at a time, with a
// client that re-arms capture before the next frame after each utterance.
std::vector<Samples> daemon_utterances(const Samples& audio) {
    const TempDir dir;
    APMProcessor apm;
    VadDetector vad{VadDetector::Config{}};
    IPCServer server(dir.file("s.sock"));
    testing::internal::CaptureStdout();
    EXPECT_TRUE(apm.initialize());
    EXPECT_TRUE(vad.initialize());
    EXPECT_TRUE(server.start());
    auto raw = std::make_unique<SampleRing>();
    auto ref = std::make_unique<SampleRing>();
    std::atomic<bool> running{true};
    TestClient client;
    EXPECT_TRUE(client.connect(dir.file("s.sock")));
    EXPECT_TRUE(wait_for_client(server, &IPCServer::send_pipeline_ready));
    EXPECT_TRUE(client.receive().has_value());
    std::thread loop([&] { run_processing_loop(apm, vad, server, *raw, *ref, running); });
    // Held until the loop installs its handler, then handed to it; no frame
    // is written before the handler has recorded it.
    client.send_command(CMD_START_CAPTURE);
    EXPECT_TRUE(wait_for_commands(server, 1));

    std::vector<Samples> utterances;
    bool after_end = false;
    for (std::size_t f = 0; f + 160 <= audio.size(); f += 160) {
        EXPECT_TRUE(raw->write(audio.data() + f, 160));
        bool rearm = false;
        for (;;) {  // this frame's messages end with its own 320-byte AUDIO
            auto m = client.receive(3s);
            if (!m) {
                ADD_FAILURE() << "no message for frame " << f / 160;
                break;
            }
            if (m->type == static_cast<std::uint8_t>(MessageType::VAD_END)) {
                after_end = true;
            } else if (m->type == static_cast<std::uint8_t>(MessageType::AUDIO) && after_end) {
                const auto* p = reinterpret_cast<const std::int16_t*>(m->payload.data());
                utterances.emplace_back(p, p + m->length / 2);
                after_end = false;
                rearm = true;
            } else if (m->type == static_cast<std::uint8_t>(MessageType::AUDIO)) {
                break;
            }
        }
        if (rearm) {
            // Recorded before the next frame is written, as replay re-arms.
            const std::uint64_t before = server.commands_handled();
            client.send_command(CMD_START_CAPTURE);
            EXPECT_TRUE(wait_for_commands(server, before + 1));
        }
    }
    running.store(false);
    loop.join();
    server.stop();
    testing::internal::GetCapturedStdout();
    return utterances;
}

TEST(Replay, UtterancesEqualWhatTheDaemonSendsForTheSameFrames) {
    const Samples audio = fixture();
    ASSERT_GT(audio.size(), 16000u * 5);
    testing::internal::CaptureStdout();
    const ReplayResult r = replay(audio, nullptr, ReplayOptions{});
    testing::internal::GetCapturedStdout();
    std::vector<Samples> replayed;
    for (const auto& u : r.utterances) {
        if (!u.discarded) replayed.push_back(u.audio);
    }
    const std::vector<Samples> sent = daemon_utterances(audio);
    ASSERT_EQ(replayed.size(), 3u);
    ASSERT_EQ(sent.size(), replayed.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].size(), replayed[i].size()) << i;
        EXPECT_TRUE(sent[i] == replayed[i]) << "utterance " << i << " differs sample for sample";
    }
}

std::string replay_tool() { return OLVARN_REPLAY_PATH; }

int run(const std::string& args, std::string* out = nullptr) {
    const TempDir dir;
    const std::string file = dir.file("out.txt");
    const int status = std::system((replay_tool() + " " + args + " > '" + file + "' 2>&1").c_str());
    if (out != nullptr) {
        std::ifstream in(file);
        out->assign(std::istreambuf_iterator<char>(in), {});
    }
    return WEXITSTATUS(status);
}

TEST(ReplayTool, BadInputIsOneLineAndStatusTwo) {
    const TempDir tmp;
    const std::string dir = tmp.path();
    { std::ofstream(dir + "/empty.wav"); }
    { std::ofstream(dir + "/text.wav") << "not audio at all\n"; }
    for (const std::string& input : {dir + "/missing.wav", dir + "/empty.wav", dir + "/text.wav"}) {
        std::string out;
        EXPECT_EQ(run("'" + input + "'", &out), 2) << input;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        EXPECT_NE(out.find(input), std::string::npos) << out;
    }
    std::string out;
    EXPECT_EQ(run("'" + fixture_path("phrase1.wav") + "' --preroll-ms 70000", &out), 2);
}

TEST(ReplayTool, JsonLinesExplainEachUtteranceAndFilesMatch) {
    const TempDir tmp;
    const std::string dir = tmp.path();
    ASSERT_TRUE(write_wav(dir + "/in.wav", fixture()));
    std::string out;
    ASSERT_EQ(run("'" + dir + "/in.wav' --json --out '" + dir + "'", &out), 0) << out;
    int n = 0;
    for (const auto& line : split_lines(out)) {
        const auto j = nlohmann::json::parse(line);
        for (const char* key : {"start_s", "end_s", "end_reason", "discarded", "peak_dbfs", "rms_dbfs", "noise_floor"}) {
            EXPECT_TRUE(j.contains(key)) << key;
        }
        EXPECT_LT(j["start_s"].get<double>(), j["end_s"].get<double>());
        EXPECT_EQ(j["end_reason"], "silence");
        EXPECT_EQ(read_wav(j["file"].get<std::string>()).size(), j["samples"].get<std::size_t>());
        ++n;
    }
    EXPECT_EQ(n, 3);
}

}  // namespace
