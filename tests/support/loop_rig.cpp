/*
 * Brings up the processor, detector and server with one connected client before each test, and
 * takes the connection down afterwards. The socket lives in the fixture's own temporary directory.
 */
#include "support/loop_rig.h"

void LoopRig::SetUp() {
    path = tmp.path() + "/audio.sock";
    server = std::make_unique<IPCServer>(path);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(apm.initialize());
    ASSERT_TRUE(vad.initialize());
    ASSERT_TRUE(server->start());
    testing::internal::GetCapturedStdout();
    // A failed ASSERT only leaves the function it is in, so this wrapper is what stops SetUp too.
    ASSERT_NO_FATAL_FAILURE(connect_client());
}

void LoopRig::TearDown() {
    // A client that read nothing would hold the server's stop for what is
    // queued for it.
    client.reset();
    server.reset();
}

void LoopRig::connect_client() {
    client = std::make_unique<TestClient>();
    ASSERT_TRUE(client->connect(path));
    ASSERT_TRUE(wait_for_client(*server, &IPCServer::send_pipeline_ready));
    auto m = client->receive();
    ASSERT_TRUE(m.has_value());
    ASSERT_EQ(m->type, static_cast<std::uint8_t>(MessageType::PIPELINE_READY));
}

void LoopRig::arm_capture() {
    // Read before sending, so a command handled at once still counts as the one awaited.
    const std::uint64_t before = server->commands_handled();
    ASSERT_TRUE(client->send_command(CMD_START_CAPTURE));
    ASSERT_TRUE(wait_for_commands(*server, before + 1));
}

Samples LoopRig::speech_clip() {
    Samples s(16000, 0);
    const Samples p = read_wav(fixture_path("phrase2.wav"));
    s.insert(s.end(), p.begin(), p.end());
    s.insert(s.end(), 32000, 0);
    // Rounding down drops at most 159 samples, all from the closing silence.
    s.resize(s.size() / 160 * 160);
    return s;
}
