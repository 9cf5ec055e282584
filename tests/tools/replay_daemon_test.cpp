// What olvarn-replay reports for a file matches what the daemon does when the
// same file is played into the virtual microphone.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <algorithm>

#include "replay.h"
#include "support/audio_fixtures.h"
#include "support/private_pipewire.h"
#include "support/process_runner.h"
#include "support/temp_dir.h"
#include "support/test_client.h"

namespace {

using namespace std::chrono_literals;

// The phrase from the first to the last sample whose 10 ms neighbourhood is at
// least half the phrase's speech level: speech that begins and ends with a step
// far through the detector's limit rather than a soft consonant that hovers on
// it. The daemon never sees the file's own samples (the server resamples twice,
// and the file begins anywhere inside one of the daemon's frames), so each
// frame's level differs from replay's by up to a few tens of per cent; on a
// soft onset that hovers at the limit for several frames, such as the "s" of
// "set a timer", that legitimately moves the third voiced frame in a row, and
// with it the start, by up to five frames. A step leaves it no frame to move.
// Even after a step the processor needs three or four frames to open up (its
// noise suppressor and gain control), and their state differs between the two
// runs (the daemon has had seconds of digital silence before the file; replay
// starts on the file): those frames come out at 0.06 to 0.09 in one and 20 %
// lower in the other, right on the default limit of 0.06. Threshold 0.025
// (aggressiveness 1) puts the limit far below that and far above the noise
// (0.001), so both runs start on the same frame, give or take the step's frame.
constexpr int kAggressiveness = 1;
Samples loud_core(const Samples& p) {
    const double half = active_rms(p) / 2;
    const double limit = half * half * 160;
    double energy = 0;
    std::size_t first = p.size(), last = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
        energy += static_cast<double>(p[i]) * p[i];
        if (i >= 160) energy -= static_cast<double>(p[i - 160]) * p[i - 160];
        if (i + 1 >= 160 && energy >= limit) {
            first = std::min(first, i + 1 - 160);
            last = i + 1;
        }
    }
    if (first >= last) return {};
    return Samples(p.begin() + static_cast<std::ptrdiff_t>(first), p.begin() + static_cast<std::ptrdiff_t>(last));
}

TEST(ReplayMatchesDaemon, BoundariesWithinTwoFrames) {
#ifdef OLVARN_SANITIZED
    // The client re-arms capture after each utterance over the socket; in a
    // slowed build frames pass unseen meanwhile, shifting the next start.
    GTEST_SKIP() << "a sanitized build is too slow for a real-time comparison";
#endif
    use_private_pipewire();
    const TempDir tmp;
    const std::string dir = tmp.path();
    // Three phrases with pauses, in noise 30 dB below the speech.
    Samples s(24000, 0);
    for (int i = 1; i <= 3; ++i) {
        const Samples p = loud_core(read_wav(fixture_path("phrase" + std::to_string(i) + ".wav")));
        ASSERT_FALSE(p.empty());
        s.insert(s.end(), p.begin(), p.end());
        s.insert(s.end(), 24000, 0);
    }
    mix_into(s, white_noise(s.size(), active_rms(s) / 31.6, 9), 0);
    ASSERT_TRUE(write_wav(dir + "/in.wav", s));

    testing::internal::CaptureStdout();
    ReplayOptions options;
    options.vad.aggressiveness = kAggressiveness;
    const ReplayResult replayed = replay(s, nullptr, options);
    testing::internal::GetCapturedStdout();
    std::vector<std::pair<long, long>> expected;
    for (const auto& u : replayed.utterances) {
        if (!u.discarded) expected.emplace_back(static_cast<long>(u.start_frame), static_cast<long>(u.end_frame));
    }
    ASSERT_EQ(expected.size(), 3u);

    ProcessRunner daemon;
    ASSERT_TRUE(daemon.spawn(daemon_path(), {{"IPC_SOCKET_PATH", dir + "/s.sock"}, {"VAD_AGGRESSIVENESS", std::to_string(kAggressiveness)}}));
    ASSERT_TRUE(daemon.wait_for_line("[capture] State: paused -> streaming", 10s)) << daemon.err();
    TestClient client;
    ASSERT_TRUE(client.connect(dir + "/s.sock"));
    ASSERT_TRUE(client.send_command(CMD_START_CAPTURE));
    auto player = std::async(std::launch::async, [&] { return play_file(dir + "/in.wav"); });
    // Frame numbers from the AMPLITUDE count: one per frame.
    long frame = -1;
    std::vector<std::pair<long, long>> got;
    long start = 0;
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    while (got.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
        auto m = client.receive(2s);
        ASSERT_TRUE(m.has_value());
        if (m->type == static_cast<std::uint8_t>(MessageType::AMPLITUDE)) ++frame;
        if (m->type == static_cast<std::uint8_t>(MessageType::VAD_START)) start = frame;
        if (m->type == static_cast<std::uint8_t>(MessageType::VAD_END)) {
            got.emplace_back(start, frame);
            ASSERT_TRUE(client.send_command(CMD_START_CAPTURE));  // listen again, as replay does
        }
    }
    EXPECT_TRUE(player.get());
    daemon.send_signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(5s), 0);
    ASSERT_EQ(got.size(), expected.size());

    // The file reached the daemon some frames after the connection: align on
    // the first start, then every other boundary must agree within two frames.
    const long offset = got[0].first - expected[0].first;
    for (std::size_t i = 0; i < got.size(); ++i) {
        std::printf("utterance %zu: replay %ld..%ld, daemon %ld..%ld (aligned)\n", i + 1, expected[i].first,
                    expected[i].second, got[i].first - offset, got[i].second - offset);
        EXPECT_LE(std::labs(got[i].first - offset - expected[i].first), 2) << i;
        EXPECT_LE(std::labs(got[i].second - offset - expected[i].second), 2) << i;
    }
}

}  // namespace
