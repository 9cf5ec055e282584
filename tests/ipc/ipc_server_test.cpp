#include "ipc/ipc_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/test_client.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

bool file_exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// Reads exactly n raw bytes, bounded.
Bytes read_raw(TestClient& c, std::size_t n, std::chrono::milliseconds timeout = 3s) {
    Bytes out(n);
    std::size_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got < n && std::chrono::steady_clock::now() < deadline) {
        const ssize_t r = ::recv(c.fd(), out.data() + got, n - got, MSG_DONTWAIT);
        if (r > 0) {
            got += static_cast<std::size_t>(r);
        } else if (r == 0) {
            break;
        } else {
            std::this_thread::sleep_for(1ms);
        }
    }
    out.resize(got);
    return out;
}

// A server on a private path, a recorder for its commands and one client.
class IpcServerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir.empty()); }

    // Starts the server (with the recorder installed unless told otherwise)
    // and connects the client, returning once the server has accepted it.
    void start_with_client(bool with_callback = true) {
        if (with_callback) server.set_command_callback(inbox.callback());
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(client.connect(path));
        ASSERT_TRUE(wait_for_client(server));
        ASSERT_EQ(read_raw(client, 5), (Bytes{0x02, 0, 0, 0, 0}));
    }

    TempDir tmp;
    const std::string dir = tmp.path();
    const std::string path = dir + "/audio.sock";
    CallbackRecorder inbox;  // outlives the server, whose callback refers to it
    IPCServer server{path};
    TestClient client;
};

struct ServerImage {
    const char* name;
    std::function<bool(IPCServer&)> send;
    Bytes expected_prefix;
    std::size_t total;
};

TEST_F(IpcServerTest, EveryServerMessageHasItsByteImage) {
    static const std::vector<short> frame(160, 0x0102);
    static const std::vector<short> utterance(48000, 7);
    const std::vector<ServerImage> cases = {
        {"VAD_START", [](IPCServer& s) { return s.send_vad_start(); }, {0x02, 0, 0, 0, 0}, 5},
        {"VAD_END", [](IPCServer& s) { return s.send_vad_end(); }, {0x03, 0, 0, 0, 0}, 5},
        {"PIPELINE_READY", [](IPCServer& s) { return s.send_pipeline_ready(); }, {0x05, 0, 0, 0, 0}, 5},
        {"AMPLITUDE 0.5", [](IPCServer& s) { return s.send_amplitude(0.5f); }, {0x04, 4, 0, 0, 0, 0, 0, 0, 0x3F}, 9},
        {"AMPLITUDE 1.0", [](IPCServer& s) { return s.send_amplitude(1.0f); }, {0x04, 4, 0, 0, 0, 0, 0, 0x80, 0x3F}, 9},
        {"AUDIO frame", [](IPCServer& s) { return s.send_audio_frame(frame.data(), 160); },
         {0x01, 0x40, 0x01, 0, 0, 0x02, 0x01, 0x02, 0x01}, 5 + 320},
        {"AUDIO utterance", [](IPCServer& s) { return s.send_speech_data(utterance.data(), utterance.size()); },
         {0x01, 0x00, 0x77, 0x01, 0x00, 0x07, 0x00}, 5 + 96000},
        {"PIPELINE_ERROR abc", [](IPCServer& s) { return s.send_pipeline_error("abc"); },
         {0x06, 3, 0, 0, 0, 0x61, 0x62, 0x63}, 8},
        {"PIPELINE_ERROR empty", [](IPCServer& s) { return s.send_pipeline_error(""); }, {0x06, 0, 0, 0, 0}, 5},
        {"generic", [](IPCServer& s) { return s.send_message(0x7F, "\x01\x02", 2); }, {0x7F, 2, 0, 0, 0, 1, 2}, 7},
    };
    ASSERT_NO_FATAL_FAILURE(start_with_client());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.send(server));
        const Bytes got = read_raw(client, c.total);
        ASSERT_EQ(got.size(), c.total);
        EXPECT_TRUE(std::equal(c.expected_prefix.begin(), c.expected_prefix.end(), got.begin()));
    }
}

struct ClientImage {
    const char* name;
    Bytes bytes;
    std::uint8_t type;
    Bytes payload;
    friend void PrintTo(const ClientImage& c, std::ostream* os) { *os << c.name; }
};

class ClientImages : public IpcServerTest, public ::testing::WithParamInterface<ClientImage> {};

TEST_P(ClientImages, ReachTheCallbackWhole) {
    ASSERT_NO_FATAL_FAILURE(start_with_client());
    ASSERT_TRUE(client.send_bytes(GetParam().bytes));
    ASSERT_TRUE(inbox.wait_for(1));
    const auto m = inbox.calls().at(0);
    EXPECT_EQ(m.type, GetParam().type);
    EXPECT_EQ(m.payload, GetParam().payload);
    EXPECT_EQ(m.null_payload, GetParam().payload.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ClientImages,
    ::testing::Values(ClientImage{"start", {0x80, 0, 0, 0, 0}, 0x80, {}},
                      ClientImage{"stop", {0x81, 0, 0, 0, 0}, 0x81, {}},
                      ClientImage{"set_mode_2", {0x82, 1, 0, 0, 0, 2}, 0x82, {2}},
                      ClientImage{"start_with_payload", {0x80, 2, 0, 0, 0, 9, 9}, 0x80, {9, 9}},
                      ClientImage{"unlisted_type", {0x7F, 3, 0, 0, 0, 1, 2, 3}, 0x7F, {1, 2, 3}},
                      ClientImage{"server_type_sent_back", {0x01, 0, 0, 0, 0}, 0x01, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IpcServerTest, FramingIsIndependentOfHowBytesAreWritten) {
    ASSERT_NO_FATAL_FAILURE(start_with_client());

    // Two commands in one write.
    ASSERT_TRUE(client.send_bytes({0x80, 0, 0, 0, 0, 0x82, 1, 0, 0, 0, 3}));
    // One written byte by byte.
    for (std::uint8_t b : Bytes{0x82, 1, 0, 0, 0, 2}) {
        ASSERT_TRUE(client.send_bytes({b}));
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(inbox.wait_for(3));
    const auto m = inbox.calls();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].type, 0x80);
    EXPECT_TRUE(m[0].null_payload);
    EXPECT_EQ(m[1].payload, Bytes{3});
    EXPECT_EQ(m[2].payload, Bytes{2});
}

TEST_F(IpcServerTest, WithoutACallbackPayloadsAreReadAndDroppedInStep) {
    ASSERT_NO_FATAL_FAILURE(start_with_client(false));
    ASSERT_TRUE(client.send_bytes({0x7F, 4, 0, 0, 0, 0x80, 0x80, 0x80, 0x80}));
    std::this_thread::sleep_for(50ms);
    CallbackRecorder inbox;
    server.set_command_callback(inbox.callback());
    ASSERT_TRUE(client.send_bytes({0x81, 0, 0, 0, 0}));
    ASSERT_TRUE(inbox.wait_for(1));
    EXPECT_EQ(inbox.calls().at(0).type, 0x81);
    EXPECT_EQ(inbox.calls().size(), 1u);
}

TEST_F(IpcServerTest, NewestClientWins) {
    ASSERT_NO_FATAL_FAILURE(start_with_client());
    TestClient& first = client;
    TestClient second;
    ASSERT_TRUE(second.connect(path));
    EXPECT_TRUE(first.wait_for_eof()) << "the replaced client reads the end of its stream";
    ASSERT_TRUE(wait_for_client(server));
    EXPECT_EQ(read_raw(second, 5), (Bytes{0x02, 0, 0, 0, 0}));
    ASSERT_TRUE(second.send_command(CMD_STOP_CAPTURE));
    ASSERT_TRUE(inbox.wait_for(1));
    EXPECT_EQ(inbox.calls().at(0).type, CMD_STOP_CAPTURE);
}

TEST_F(IpcServerTest, DisconnectReleasesTheSlot) {
    ASSERT_NO_FATAL_FAILURE(start_with_client());
    testing::internal::CaptureStdout();
    client.close();
    // No send until the read thread has seen the end of the stream: a send
    // to the closed peer would fail and drop the client itself.
    std::this_thread::sleep_for(300ms);
    const bool released = !server.send_vad_end();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(released);
    EXPECT_NE(out.find("[ipc] Client disconnected\n"), std::string::npos) << out;
    EXPECT_FALSE(server.send_amplitude(0.1f));
    EXPECT_FALSE(server.send_audio_frame(nullptr, 0));
    // The next client is served.
    TestClient next;
    ASSERT_TRUE(next.connect(path));
    EXPECT_TRUE(wait_for_client(server));
}

TEST_F(IpcServerTest, ClientClosingMidPayloadKeepsTheSlotUntilReplaced) {
    ASSERT_NO_FATAL_FAILURE(start_with_client());
    testing::internal::CaptureStderr();
    ASSERT_TRUE(client.send_bytes({0x82, 10, 0, 0, 0, 1, 2}));
    ::shutdown(client.fd(), SHUT_WR);
    std::this_thread::sleep_for(200ms);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[ipc] Incomplete payload read\n"), std::string::npos) << err;
    EXPECT_TRUE(inbox.calls().empty());
    // The slot still holds that client: sends go to it.
    EXPECT_TRUE(server.send_vad_end());
    EXPECT_EQ(read_raw(client, 5), (Bytes{0x03, 0, 0, 0, 0}));
    TestClient next;
    ASSERT_TRUE(next.connect(path));
    EXPECT_TRUE(client.wait_for_eof());
}

TEST_F(IpcServerTest, OversizedHeaderDropsTheClientUnread) {
    ASSERT_NO_FATAL_FAILURE(start_with_client());
    testing::internal::CaptureStderr();
    Bytes msg(5);
    encode_header(0x80, MAX_COMMAND_PAYLOAD + 1, msg.data());
    ASSERT_TRUE(client.send_bytes(msg));
    EXPECT_TRUE(client.wait_for_eof());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[ipc] Command payload too large (4097 bytes), dropping client\n"), std::string::npos) << err;
    EXPECT_FALSE(server.send_vad_start());
    EXPECT_TRUE(inbox.calls().empty());
}

TEST_F(IpcServerTest, PartialHeaderCountsAsADisconnect) {
    ASSERT_NO_FATAL_FAILURE(start_with_client());
    testing::internal::CaptureStdout();
    ASSERT_TRUE(client.send_bytes({0x80, 0, 0}));
    client.close();
    // No send until the read thread has seen the end of the stream: a send
    // to the closed peer would fail and drop the client itself.
    std::this_thread::sleep_for(300ms);
    const bool released = !server.send_vad_end();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(released);
    EXPECT_NE(out.find("[ipc] Client disconnected\n"), std::string::npos);
}

TEST_F(IpcServerTest, StopWithAClientDisconnectsItFirstAndRemovesTheFile) {
    ASSERT_NO_FATAL_FAILURE(start_with_client());
    ASSERT_TRUE(file_exists(path));
    // Let its read thread reach its wait for a message.
    std::this_thread::sleep_for(200ms);
    testing::internal::CaptureStdout();
    server.stop();
    const std::string out = testing::internal::GetCapturedStdout();
    const auto disc = out.find("[ipc] Client disconnected\n");
    const auto stopped = out.find("[ipc] Server stopped\n");
    ASSERT_NE(disc, std::string::npos) << out;
    ASSERT_NE(stopped, std::string::npos);
    EXPECT_LT(disc, stopped);
    EXPECT_FALSE(file_exists(path));
    EXPECT_TRUE(client.wait_for_eof());
}

TEST_F(IpcServerTest, StopIsSafeInEveryStateAndRepeatable) {
    IPCServer never_started(path);
    testing::internal::CaptureStdout();
    never_started.stop();
    never_started.stop();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[ipc] Server stopped\n[ipc] Server stopped\n");

    IPCServer failed(dir + "/missing/audio.sock");
    testing::internal::CaptureStderr();
    const int fds_before = count_open_fds();
    EXPECT_FALSE(failed.start());
    EXPECT_EQ(count_open_fds(), fds_before) << "a failed start leaves no descriptor open";
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, std::string("[ipc] Failed to bind socket: ") + std::strerror(ENOENT) + "\n");
    testing::internal::CaptureStdout();
    failed.stop();
    failed.stop();
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[ipc] Server stopped\n[ipc] Server stopped\n");
}

TEST_F(IpcServerTest, StaleSocketFileIsReplaced) {
    {
        IPCServer earlier(path);
        ASSERT_TRUE(earlier.start());
    }
    // Leave a file where the socket goes, as a crashed run would.
    ASSERT_EQ(::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
    ASSERT_TRUE(server.start());
    EXPECT_TRUE(client.connect(path));
}

TEST_F(IpcServerTest, UnusablePathsAreRefused) {
    struct Case {
        std::string path;
        std::string line;
    };
    const std::string long_path = dir + "/" + std::string(200, 'x');
    for (const Case& c : {Case{"", "[ipc] Socket path is empty\n"},
                          Case{long_path, "[ipc] Socket path too long (" + std::to_string(long_path.size()) +
                                              " bytes, max 107)\n"}}) {
        IPCServer refused(c.path);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(refused.start());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    }
}

// A client that never reads fills its socket buffer; the send must give up
// within about a second, drop it, and serve the next client.
TEST_F(IpcServerTest, ClientThatStopsReadingIsDroppedWithinASecond) {
    ASSERT_NO_FATAL_FAILURE(start_with_client());  // and the client never reads
    const std::vector<short> frame(160, 1);
    testing::internal::CaptureStderr();
    const auto t0 = std::chrono::steady_clock::now();
    bool dropped = false;
    for (int i = 0; i < 100000 && !dropped; ++i) dropped = !server.send_audio_frame(frame.data(), 160);
    const auto took = std::chrono::steady_clock::now() - t0;
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(dropped);
    EXPECT_LT(took, 3s);
    EXPECT_NE(err.find("[ipc] Client not reading, dropping it\n"), std::string::npos);
    EXPECT_FALSE(server.send_vad_start());

    TestClient next;
    ASSERT_TRUE(next.connect(path));
    ASSERT_TRUE(wait_for_client(server));
    EXPECT_EQ(read_raw(next, 5), (Bytes{0x02, 0, 0, 0, 0}));
}

// A client that reads a trickle is dropped on the whole message's deadline,
// not kept alive by each bit of progress.
TEST_F(IpcServerTest, TricklingClientIsDroppedDuringALongUtterance) {
    ASSERT_NO_FATAL_FAILURE(start_with_client());
    TestClient& trickle = client;
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        char buf[64];
        while (reading.load()) {
            ::recv(trickle.fd(), buf, sizeof(buf), MSG_DONTWAIT);
            std::this_thread::sleep_for(100ms);
        }
    });
    const std::vector<short> utterance(484800, 3);
    testing::internal::CaptureStderr();
    const auto t0 = std::chrono::steady_clock::now();
    const bool sent = server.send_speech_data(utterance.data(), utterance.size());
    const auto took = std::chrono::steady_clock::now() - t0;
    const std::string err = testing::internal::GetCapturedStderr();
    reading.store(false);
    reader.join();
    EXPECT_FALSE(sent);
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 2s);
    EXPECT_NE(err.find("[ipc] Client not reading, dropping it\n"), std::string::npos);
    const auto t1 = std::chrono::steady_clock::now();
    server.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 1s);
}

TEST_F(IpcServerTest, StopCompletesPromptlyWhileASendIsBlocked) {
    ASSERT_NO_FATAL_FAILURE(start_with_client());  // and the client never reads
    const std::vector<short> utterance(484800, 3);
    std::thread sender([&] { server.send_speech_data(utterance.data(), utterance.size()); });
    std::this_thread::sleep_for(100ms);
    const auto t0 = std::chrono::steady_clock::now();
    server.stop();
    sender.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
}

TEST_F(IpcServerTest, ThousandConnectionsLeakNoDescriptor) {
    ASSERT_TRUE(server.start());
    const int before = count_open_fds();
    for (int i = 0; i < 1000; ++i) {
        TestClient c;
        ASSERT_TRUE(c.connect(path));
        if (i % 2 == 0) {
            ASSERT_TRUE(wait_for_client(server));
        }
    }
    // Let the accept thread take the last connections from its backlog and
    // their read threads see the end of their streams.
    int after = -1;
    for (int i = 0; i < 50 && after != before; ++i) {
        std::this_thread::sleep_for(100ms);
        after = count_open_fds();
    }
    EXPECT_EQ(after, before);
}

}  // namespace
