// olvarn-replay against the daemon's own loop on identical frames, and as
// people run it on bad input.
#include "replay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sndfile.h>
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
    auto raw = std::make_unique<TimedRing>();
    auto ref = std::make_unique<TimedRing>();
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
        EXPECT_TRUE(raw->push(audio.data() + f, 160));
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

std::string replay_tool() { return program_command(OLVARN_REPLAY_PATH); }

// Runs the tool through the shell (so a test can pipe into it), in `cwd`
// when given; its standard output and error apart.
int run(const std::string& args, std::string* out = nullptr, std::string* err = nullptr, const std::string& cwd = "") {
    const TempDir dir;
    const std::string o = dir.file("out.txt"), e = dir.file("err.txt");
    const std::string cd = cwd.empty() ? "" : "cd '" + cwd + "' && ";
    const int status = std::system((cd + args + " > '" + o + "' 2> '" + e + "'").c_str());
    for (auto [path, text] : {std::pair{o, out}, std::pair{e, err}}) {
        if (text == nullptr) continue;
        std::ifstream in(path);
        text->assign(std::istreambuf_iterator<char>(in), {});
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::uint8_t> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void put_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// Files as they come in bug reports: headers that lie or say nothing of the
// length, files cut short, and things that are no audio at all. None may
// crash the tool or make it allocate what a header claims.
struct HostileCase {
    const char* name;
    std::string (*make)(const std::string& dir);  // the command line's input part
    int status;
    std::size_t utterances;  // reported on standard output
    friend void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }
};

std::string wav_with_unknown_sizes(const std::string& dir) {
    EXPECT_TRUE(write_wav(dir + "/in.wav", fixture()));
    auto b = file_bytes(dir + "/in.wav");
    for (std::size_t at : {std::size_t{4}, std::size_t{40}}) std::fill(b.begin() + at, b.begin() + at + 4, 0xFF);
    EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
    put_bytes(dir + "/in.wav", b);
    return "cat '" + dir + "/in.wav' | " + replay_tool() + " -";
}

// 16 kHz, 16-bit, in any format libsndfile writes; `interleaved` holds
// `channels` samples per frame.
void write_sound(const std::string& path, int format, int channels, const Samples& interleaved) {
    SF_INFO info{};
    info.samplerate = 16000;
    info.channels = channels;
    info.format = format | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    sf_writef_short(f, interleaved.data(), static_cast<sf_count_t>(interleaved.size() / static_cast<std::size_t>(channels)));
    sf_close(f);
}

std::string au_of_unknown_length(const std::string& dir) {
    write_sound(dir + "/in.au", SF_FORMAT_AU, 1, fixture());
    auto b = file_bytes(dir + "/in.au");
    std::fill(b.begin() + 8, b.begin() + 12, 0xFF);  // data size: unknown
    put_bytes(dir + "/in.au", b);
    return "cat '" + dir + "/in.au' | " + replay_tool() + " -";
}

std::string flac_claiming_2_pow_36_frames_of_8_channels(const std::string& dir) {
    write_sound(dir + "/in.flac", SF_FORMAT_FLAC, 8, Samples(8 * 160, 1000));
    auto b = file_bytes(dir + "/in.flac");
    // STREAMINFO's 36-bit total sample count ends its 64-bit word at byte 25.
    b[21] = static_cast<std::uint8_t>(b[21] | 0x0F);
    std::fill(b.begin() + 22, b.begin() + 26, 0xFF);
    put_bytes(dir + "/in.flac", b);
    return replay_tool() + " '" + dir + "/in.flac'";
}

std::string truncated_wav(const std::string& dir) {
    EXPECT_TRUE(write_wav(dir + "/in.wav", fixture()));
    auto b = file_bytes(dir + "/in.wav");
    b.resize(b.size() / 2);  // the header still claims the whole length; the cut falls in phrase 2
    put_bytes(dir + "/in.wav", b);
    return replay_tool() + " '" + dir + "/in.wav'";
}

class HostileInput : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileInput, RightStatusAtMostOneLineNoCrash) {
    const TempDir dir;
    const std::string command = GetParam().make(dir.path());
    std::string out, err;
    const int status = run(command, &out, &err);
    EXPECT_EQ(status, GetParam().status) << err;
    EXPECT_LE(std::count(err.begin(), err.end(), '\n'), 1) << err;
    if (status == 2) {
        EXPECT_NE(err.find("olvarn-replay: "), std::string::npos) << err;
    }
    const auto lines = split_lines(out);
    const std::size_t rows = lines.empty() ? 0 : lines.size() - 1;  // under the table's heading
    EXPECT_EQ(rows, GetParam().utterances) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileInput,
    ::testing::Values(HostileCase{"wav_sizes_ffffffff_on_a_pipe", wav_with_unknown_sizes, 0, 3},
                      HostileCase{"au_unknown_length_on_a_pipe", au_of_unknown_length, 0, 3},
                      HostileCase{"flac_header_claims_2_pow_36_frames", flac_claiming_2_pow_36_frames_of_8_channels, 0, 0},
                      HostileCase{"truncated_wav", truncated_wav, 0, 2},
                      HostileCase{"empty_file",
                                  [](const std::string& d) {
                                      put_bytes(d + "/empty.wav", {});
                                      return replay_tool() + " '" + d + "/empty.wav'";
                                  },
                                  2, 0},
                      HostileCase{"text_file",
                                  [](const std::string& d) {
                                      std::ofstream(d + "/text.wav") << "not audio at all\n";
                                      return replay_tool() + " '" + d + "/text.wav'";
                                  },
                                  2, 0},
                      HostileCase{"directory", [](const std::string& d) { return replay_tool() + " '" + d + "'"; }, 2, 0},
                      HostileCase{"missing",
                                  [](const std::string& d) { return replay_tool() + " '" + d + "/missing.wav'"; }, 2, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Every write is checked: a report, a cleaned stream or an utterance file
// that cannot be written is one line naming it and the reason, and status 2.
// A report whose reader went away (| head) ends the run at once, silently,
// as SIGPIPE ends a tool in a pipeline.
struct WriteFailureCase {
    const char* name;
    bool full_disk;  // needs a small tmpfs at DIR/full (root), else skipped
    std::string (*command)(const std::string& dir, const std::string& input);
    int status;
    const char* line;  // the start of the one line on standard error; "" for none
    friend void PrintTo(const WriteFailureCase& c, std::ostream* os) { *os << c.name; }
};

class WriteFailures : public ::testing::TestWithParam<WriteFailureCase> {};

TEST_P(WriteFailures, OneLineAndStatusTwo) {
    const WriteFailureCase& c = GetParam();
    const TempDir dir;
    // Five minutes: long enough that a run stopped early is plain to see.
    Samples input = fixture();
    while (input.size() < 300 * 16000) {
        const Samples again = input;
        input.insert(input.end(), again.begin(), again.end());
    }
    ASSERT_TRUE(write_wav(dir.file("in.wav"), input));
    if (c.full_disk) {
        std::filesystem::create_directory(dir.file("full"));
        if (run("mount -t tmpfs -o size=16k tmpfs '" + dir.file("full") + "'") != 0) {
            GTEST_SKIP() << "mounting a small tmpfs needs root";
        }
    }
    std::string out, err;
    const int status = run(c.command(dir.path(), dir.file("in.wav")), &out, &err);
    if (c.full_disk) {
        EXPECT_EQ(run("umount '" + dir.file("full") + "'"), 0);
    }
    EXPECT_EQ(status, c.status) << err;
    if (*c.line == '\0') {
        EXPECT_EQ(err, "");
    } else {
        EXPECT_EQ(err.rfind(c.line, 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    if (std::string(c.name) == "report_reader_gone") {
        EXPECT_LT(std::filesystem::file_size(dir.file("p.wav")), input.size() / 2) << "the rest of the input was not run";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, WriteFailures,
    ::testing::Values(
        WriteFailureCase{"report_to_dev_full", false,
                         [](const std::string&, const std::string& in) {
                             return "{ " + replay_tool() + " '" + in + "' > /dev/full; }";
                         },
                         2, "olvarn-replay: cannot write the report: No space left on device"},
        WriteFailureCase{"report_to_a_closed_stdout", false,
                         [](const std::string&, const std::string& in) {
                             return "{ " + replay_tool() + " '" + in + "' >&-; }";
                         },
                         2, "olvarn-replay: cannot write the report: standard output is closed"},
        WriteFailureCase{"processed_to_dev_full", false,
                         [](const std::string&, const std::string& in) {
                             return replay_tool() + " '" + in + "' --processed /dev/full";
                         },
                         2, "olvarn-replay: cannot write /dev/full: "},
        WriteFailureCase{"echo_removed_to_dev_full", false,
                         [](const std::string&, const std::string& in) {
                             return replay_tool() + " '" + in + "' --echo-removed /dev/full";
                         },
                         2, "olvarn-replay: cannot write /dev/full: "},
        WriteFailureCase{"stages_to_dev_full", false,
                         [](const std::string&, const std::string& in) {
                             return replay_tool() + " '" + in + "' --stages /dev/full";
                         },
                         2, "olvarn-replay: cannot write /dev/full: "},
        WriteFailureCase{"processed_on_a_full_disk", true,
                         [](const std::string& d, const std::string& in) {
                             return replay_tool() + " '" + in + "' --processed '" + d + "/full/p.wav'";
                         },
                         2, "olvarn-replay: cannot write "},
        WriteFailureCase{"utterances_on_a_full_disk", true,
                         [](const std::string& d, const std::string& in) {
                             return replay_tool() + " '" + in + "' --out '" + d + "/full'";
                         },
                         2, "olvarn-replay: cannot write "},
        WriteFailureCase{"report_reader_gone", false,
                         [](const std::string& d, const std::string& in) {
                             return "bash -c \"" + replay_tool() + " '" + in + "' --processed '" + d +
                                    "/p.wav' | head -1 > /dev/null; exit \\${PIPESTATUS[0]}\"";
                         },
                         128 + SIGPIPE, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReplayTool, JsonLinesExplainEachUtteranceAndFilesMatch) {
    const TempDir tmp;
    const std::string dir = tmp.path();
    ASSERT_TRUE(write_wav(dir + "/in.wav", fixture()));
    std::string out;
    ASSERT_EQ(run(replay_tool() + " '" + dir + "/in.wav' --json --out '" + dir + "'", &out), 0) << out;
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
    EXPECT_EQ(run(replay_tool() + " '" + dir + "/in.wav' --preroll-ms 70000"), 2) << "bad usage";
}

// The stream with only the echo removed, beside the cleaned one: with no far
// end the canceller passes the microphone through, so it is the input
// frame for frame, where the cleaned stream is not (noise, gain).
TEST(ReplayTool, EchoRemovedStreamIsTheMicrophoneWithoutAFarEnd) {
    const TempDir tmp;
    const std::string dir = tmp.path();
    const Samples in = fixture();
    ASSERT_TRUE(write_wav(dir + "/in.wav", in));
    ASSERT_EQ(run(replay_tool() + " '" + dir + "/in.wav' --json --echo-removed '" + dir + "/aec.wav' --processed '" +
                  dir + "/clean.wav'"),
              0);
    const Samples aec = read_wav(dir + "/aec.wav");
    const Samples clean = read_wav(dir + "/clean.wav");
    ASSERT_EQ(aec.size(), in.size() / 160 * 160);
    ASSERT_EQ(clean.size(), aec.size());
    EXPECT_TRUE(std::equal(aec.begin(), aec.end(), in.begin()));
    EXPECT_FALSE(std::equal(clean.begin(), clean.end(), in.begin()));
}

// The stages' record: a line per frame under a header, the microphone's level
// as the test measures it, nothing of a far end without a reference, and
// with one the far end heard and the echo's delay found.
TEST(ReplayTool, StagesRecordTellsEachFrame) {
    const TempDir dir;
    const Samples far = fixture();
    Samples mic(640, 0);  // the echo, 40 ms late and 6 dB down
    for (std::size_t i = 0; i + 640 < far.size(); ++i) mic.push_back(static_cast<std::int16_t>(far[i] / 2));
    ASSERT_TRUE(write_wav(dir.file("mic.wav"), mic));
    ASSERT_TRUE(write_wav(dir.file("far.wav"), far));
    const std::size_t frames = mic.size() / 160;
    const auto columns = [](const std::string& line) {
        std::vector<std::string> c;
        std::size_t at = 0;
        for (std::size_t comma; (comma = line.find(',', at)) != std::string::npos; at = comma + 1) {
            c.push_back(line.substr(at, comma - at));
        }
        c.push_back(line.substr(at));
        return c;
    };
    for (const bool with_far : {false, true}) {
        SCOPED_TRACE(with_far);
        std::string err;
        ASSERT_EQ(run(replay_tool() + " '" + dir.file("mic.wav") + "' --stages '" + dir.file("s.csv") + "'" +
                          (with_far ? " --reference '" + dir.file("far.wav") + "'" : ""),
                      nullptr, &err),
                  0)
            << err;
        std::ifstream f(dir.file("s.csv"));
        std::string line;
        ASSERT_TRUE(std::getline(f, line));
        const auto header = columns(line);
        ASSERT_EQ(header.size(), 17u) << line;
        EXPECT_EQ(header[0], "t_s");
        EXPECT_EQ(header[10], "mic_dbfs");
        std::size_t n = 0, sounding = 0, at_40_ms = 0;
        while (std::getline(f, line)) {
            const auto c = columns(line);
            ASSERT_EQ(c.size(), 17u) << line;
            EXPECT_NEAR(std::stod(c[0]), static_cast<double>(n) / 100.0, 1e-9);
            double e = 0;
            for (std::size_t i = 0; i < 160; ++i) e += static_cast<double>(mic[n * 160 + i]) * mic[n * 160 + i];
            const double level = e > 0 ? 10.0 * std::log10(e / (160.0 * 32768.0 * 32768.0)) : -120.0;
            EXPECT_NEAR(std::stod(c[10]), std::max(level, -120.0), 0.051) << "frame " << n;
            sounding += c[1] == "1";
            at_40_ms += c[9] == "40";
            if (!with_far) {
                EXPECT_EQ(c[11], "-120.0") << "a reference without one, frame " << n;
            }
            ++n;
        }
        EXPECT_EQ(n, frames);
        if (with_far) {
            EXPECT_GT(sounding, frames / 4);
            EXPECT_GT(at_40_ms, frames / 4) << "the echo's delay, once measured";
        } else {
            EXPECT_EQ(sounding, 0u);
            EXPECT_EQ(at_40_ms, 0u);
        }
    }
    std::string err;
    EXPECT_EQ(run(replay_tool() + " '" + dir.file("mic.wav") + "' --no-apm --stages '" + dir.file("s.csv") + "'",
                  nullptr, &err),
              2);
    EXPECT_EQ(err, "olvarn-replay: --stages needs the processing: it cannot go with --no-apm\n");
}

// A recording that stops mid-phrase still reports that phrase, marked as cut
// by the end of the input, and writes it out.
TEST(ReplayTool, UtteranceCutByTheEndOfTheInputIsReported) {
    const TempDir dir;
    Samples s(16000, 0);
    const Samples p = read_wav(fixture_path("phrase2.wav"));
    s.insert(s.end(), p.begin(), p.end());  // and no silence after it
    ASSERT_TRUE(write_wav(dir.file("cut.wav"), s));
    std::string out, err;
    ASSERT_EQ(run(replay_tool() + " '" + dir.file("cut.wav") + "' --json --out '" + dir.path() + "'", &out, &err), 0)
        << err;
    const auto lines = split_lines(out);
    ASSERT_EQ(lines.size(), 1u) << out;
    const auto j = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(j["end_reason"], "eof");
    EXPECT_FALSE(j["discarded"].get<bool>());
    EXPECT_NEAR(j["end_s"].get<double>(), static_cast<double>(s.size() / 160 - 1) / 100.0, 1e-9);
    EXPECT_EQ(read_wav(j["file"].get<std::string>()).size(), j["samples"].get<std::size_t>());
    ASSERT_EQ(run(replay_tool() + " '" + dir.file("cut.wav") + "'", &out, &err), 0);
    EXPECT_NE(out.find("end of input"), std::string::npos) << out;
}

// The picture's path is data, never a command: quotes, spaces and $ in it
// reach gnuplot quoted for its own syntax, with no shell between, and no
// file beside the picture is made or removed.
TEST(ReplayTool, PlotPathWithQuotesSpacesAndDollarIsJustAName) {
    const TempDir dir;
    ASSERT_TRUE(write_wav(dir.file("in.wav"), fixture()));
    const std::string name = "it's a $HOME plot'; touch pwned; echo '.png";
    std::ofstream(dir.file(name + ".dat")) << "keep me\n";
    std::string out, err;
    // Single-quoted for the shell that runs the tool, so the tool sees the name as is.
    std::string quoted;
    for (char c : name) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    ASSERT_EQ(run(replay_tool() + " in.wav --plot '" + quoted + "'", &out, &err, dir.path()), 0) << err;
    std::ifstream picture(dir.file(name), std::ios::binary);
    char magic[4] = {};
    picture.read(magic, 4);
    EXPECT_EQ(std::string(magic + 1, 3), "PNG");
    EXPECT_FALSE(std::ifstream(dir.file("pwned")).good()) << "a command ran";
    std::ifstream kept(dir.file(name + ".dat"));
    std::string line;
    std::getline(kept, line);
    EXPECT_EQ(line, "keep me");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 3u) << "in.wav, the picture and the file that was there before";
}

}  // namespace
