#include "ipc/ipc_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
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

// A stream's thread says PIPELINE_ERROR whenever it fails; the processing
// thread ends utterances meanwhile. Nothing may come between a VAD_END and
// its utterance: a client takes the first AUDIO after VAD_END for it.
TEST_F(IpcServerTest, NothingComesBetweenTheEndAndItsUtterance) {
    ASSERT_NO_FATAL_FAILURE(start_with_client());
    constexpr int kEnds = 300;
    std::atomic<bool> done{false};
    std::thread errors([&] {
        while (!done.load()) (void)server.send_pipeline_error("capture stream failed");
    });
    std::vector<std::uint8_t> types;
    std::thread reader([&] {
        // Up to the last end's utterance.
        int ends = 0;
        while (ends < kEnds || types.back() != 0x01) {
            const auto m = client.receive();
            if (!m) break;
            types.push_back(m->type);
            ends += m->type == 0x03;
        }
    });
    const std::vector<short> utterance(320, 5);
    for (int i = 0; i < kEnds; ++i) ASSERT_TRUE(server.send_speech_end(utterance.data(), utterance.size()));
    reader.join();
    done.store(true);
    errors.join();
    int ends = 0, between = 0;
    for (std::size_t i = 0; i < types.size(); ++i) {
        if (types[i] != 0x03) continue;
        ++ends;
        between += i + 1 >= types.size() || types[i + 1] != 0x01;
    }
    EXPECT_EQ(ends, kEnds);
    EXPECT_EQ(between, 0);
}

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
        {"VAD_END and its utterance", [](IPCServer& s) { return s.send_speech_end(utterance.data(), utterance.size()); },
         {0x03, 0, 0, 0, 0, 0x01, 0x00, 0x77, 0x01, 0x00, 0x07, 0x00}, 5 + 5 + 96000},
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

// A client started with the daemon may speak before the processing thread
// installs its handler: the first callback gets what it said, in order.
TEST_F(IpcServerTest, MessagesBeforeTheFirstCallbackAreHandedToIt) {
    ASSERT_NO_FATAL_FAILURE(start_with_client(false));
    ASSERT_TRUE(client.send_bytes({0x80, 0, 0, 0, 0, 0x82, 1, 0, 0, 0, 2, 0x81, 0, 0, 0, 0}));
    ASSERT_TRUE(client.send_bytes({0x7F, 0, 0, 0, 0}));
    // Most likely all four are held by now; any the reader has not reached
    // yet go to the callback directly, in the same order.
    std::this_thread::sleep_for(100ms);
    server.set_command_callback(inbox.callback());
    ASSERT_TRUE(inbox.wait_for(4));
    EXPECT_EQ(inbox.types(), (Bytes{0x80, 0x82, 0x81, 0x7F}));
    EXPECT_EQ(inbox.calls().at(1).payload, Bytes{2});
    EXPECT_EQ(server.commands_handled(), 4u);
}

TEST_F(IpcServerTest, AfterTheCallbackIsClearedPayloadsAreReadAndDroppedInStep) {
    server.set_command_callback([](std::uint8_t, const std::uint8_t*, std::uint32_t) {});
    ASSERT_NO_FATAL_FAILURE(start_with_client(false));
    server.set_command_callback(nullptr);
    ASSERT_TRUE(client.send_bytes({0x7F, 4, 0, 0, 0, 0x80, 0x80, 0x80, 0x80}));
    std::this_thread::sleep_for(50ms);
    server.set_command_callback(inbox.callback());
    ASSERT_TRUE(client.send_bytes({0x81, 0, 0, 0, 0}));
    ASSERT_TRUE(inbox.wait_for(1));
    EXPECT_EQ(inbox.types(), Bytes{0x81});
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

// A client that closed its end is a disconnect, never a client "not reading",
// whether the read thread or a send notices first.
TEST_F(IpcServerTest, DisconnectReleasesTheSlotQuietly) {
    ASSERT_NO_FATAL_FAILURE(start_with_client());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    client.close();
    // Sends notice the closed peer at once; the read thread then reports
    // the disconnect and releases the slot.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (server.has_client() && std::chrono::steady_clock::now() < deadline) {
        (void)server.send_amplitude(0.1f);
        std::this_thread::sleep_for(1ms);
    }
    const bool released = !server.has_client();
    EXPECT_FALSE(server.send_amplitude(0.1f));
    EXPECT_FALSE(server.send_audio_frame(nullptr, 0));
    // The next client is served.
    TestClient next;
    ASSERT_TRUE(next.connect(path));
    EXPECT_TRUE(wait_for_client(server));
    server.stop();  // joins the read thread: its line is out
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(released);
    EXPECT_NE(out.find("[ipc] Client disconnected\n"), std::string::npos) << out;
    EXPECT_EQ(err.find("not reading"), std::string::npos) << err;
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
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (server.has_client() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    const bool released = !server.has_client() && !server.send_vad_end();
    server.stop();  // joins the read thread: its line is out
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(released);
    EXPECT_NE(out.find("[ipc] Client disconnected\n"), std::string::npos) << out;
    EXPECT_TRUE(inbox.calls().empty());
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
    EXPECT_EQ(out, "") << "nothing was stopped";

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
    EXPECT_EQ(out, "");

    IPCServer started(path);
    ASSERT_TRUE(started.start());
    testing::internal::CaptureStdout();
    started.stop();
    started.stop();
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[ipc] Server stopped\n") << "logged once";
}

// What may already sit at the socket's path: only a socket nobody answers on
// is replaced; anything else is refused and left as it was.
struct PathCase {
    const char* name;
    // Puts something at `path` (may be empty); returns what start must print.
    std::function<std::string(const std::string& dir, std::string& path)> prepare;
    bool starts;
};

class SocketPaths : public IpcServerTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(SocketPaths, OnlyAStaleSocketIsReplaced) {
    std::string where = path;
    const std::string expected_err = GetParam().prepare(dir, where);
    struct stat before{};
    const bool existed = ::lstat(where.c_str(), &before) == 0;
    IPCServer candidate(where);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const bool started = candidate.start();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected_err);
    EXPECT_EQ(started, GetParam().starts);
    if (started) {
        EXPECT_TRUE(client.connect(where)) << "the new server answers";
    } else if (existed) {
        struct stat after{};
        ASSERT_EQ(::lstat(where.c_str(), &after), 0) << "left in place";
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_size, before.st_size);
    }
}

std::string make_stale_socket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);  // the file stays, nobody listens: as after a crash
    return "";
}

INSTANTIATE_TEST_SUITE_P(
    Table, SocketPaths,
    ::testing::Values(
        PathCase{"nothing_there", [](const std::string&, std::string&) { return std::string(); }, true},
        PathCase{"stale_socket", [](const std::string&, std::string& p) { return make_stale_socket(p); }, true},
        PathCase{"regular_file",
                 [](const std::string&, std::string& p) {
                     std::ofstream(p) << "my notes\n";
                     return "[ipc] " + p + " exists and is not a socket; leaving it alone\n";
                 },
                 false},
        PathCase{"directory",
                 [](const std::string&, std::string& p) {
                     ::mkdir(p.c_str(), 0700);
                     return "[ipc] " + p + " exists and is not a socket; leaving it alone\n";
                 },
                 false},
        PathCase{"empty", [](const std::string&, std::string& p) { p.clear(); return std::string("[ipc] Socket path is empty\n"); },
                 false},
        PathCase{"too_long",
                 [](const std::string& d, std::string& p) {
                     p = d + "/" + std::string(200, 'x');
                     return "[ipc] Socket path too long (" + std::to_string(p.size()) + " bytes, max 107)\n";
                 },
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

// A second server on the path of a running one is refused, and the first
// stays reachable; when it stops, it removes only its own socket file.
TEST_F(IpcServerTest, ALiveServerKeepsItsPathAndStopRemovesOnlyItsOwnFile) {
    testing::internal::CaptureStdout();
    ASSERT_TRUE(server.start());
    IPCServer second(path);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(second.start());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ipc] Another server is listening on " + path + "\n");
    second.stop();
    ASSERT_TRUE(client.connect(path));
    EXPECT_TRUE(wait_for_client(server)) << "the first server still answers on its path";

    // Somebody else's socket now at the path (ours was removed under us).
    ASSERT_EQ(::unlink(path.c_str()), 0);
    IPCServer third(path);
    ASSERT_TRUE(third.start());
    server.stop();
    testing::internal::GetCapturedStdout();
    TestClient other;
    EXPECT_TRUE(other.connect(path, 500ms)) << "stopping the first server left the third's file alone";
    third.stop();
    EXPECT_FALSE(file_exists(path));
}

// Ten seconds of what capture sends (a level and a frame every 10 ms) and a
// 1 MB utterance, to a client that reads nothing meanwhile: no send waits,
// and afterwards the client gets every byte in order.
TEST_F(IpcServerTest, PausedClientGetsEveryMessageInOrderAfterwards) {
    ASSERT_NO_FATAL_FAILURE(start_with_client());
    std::vector<short> frame(160);
    const std::vector<short> utterance(500000, 5);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) {
        std::fill(frame.begin(), frame.end(), static_cast<short>(i));
        ASSERT_TRUE(server.send_amplitude(static_cast<float>(i) / 1000.0f));
        ASSERT_TRUE(server.send_audio_frame(frame.data(), 160));
        if (i == 500) {
            ASSERT_TRUE(server.send_speech_data(utterance.data(), utterance.size()));
        }
    }
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GT(server.queued_bytes(), 1000000u);
    std::printf("2001 sends to a paused client took %.1f ms\n", std::chrono::duration<double, std::milli>(took).count());
    for (int i = 0; i < 1000; ++i) {
        auto level = client.receive();
        ASSERT_TRUE(level.has_value()) << i;
        ASSERT_EQ(level->type, 0x04);
        EXPECT_EQ(decode_float_le(level->payload.data()), static_cast<float>(i) / 1000.0f);
        auto f = client.receive();
        ASSERT_TRUE(f.has_value());
        ASSERT_EQ(f->length, 320u);
        EXPECT_EQ(reinterpret_cast<const short*>(f->payload.data())[159], static_cast<short>(i));
        if (i == 500) {
            auto u = client.receive();
            ASSERT_TRUE(u.has_value());
            EXPECT_EQ(u->length, 1000000u);
        }
    }
    // The flush thread updates the count just after its last write, which the
    // client may have read already.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (server.queued_bytes() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(server.queued_bytes(), 0u);
}

// A client that never reads is dropped once its queue would pass the limit,
// with the line, and the next client is served.
TEST_F(IpcServerTest, ClientThatNeverReadsIsDroppedAtTheQueueLimit) {
    ASSERT_NO_FATAL_FAILURE(start_with_client());  // and the client never reads
    const std::vector<short> frame(160, 1);
    testing::internal::CaptureStderr();
    bool dropped = false;
    std::size_t most = 0;
    for (int i = 0; i < 100000 && !dropped; ++i) {
        dropped = !server.send_audio_frame(frame.data(), 160);
        most = std::max(most, server.queued_bytes());
    }
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(dropped);
    EXPECT_LE(most, IPCServer::kDefaultQueueLimit);
    EXPECT_GT(most, IPCServer::kDefaultQueueLimit - 400);
    EXPECT_EQ(err, "[ipc] Client not reading, dropping it\n");
    EXPECT_FALSE(server.send_vad_start());
    EXPECT_TRUE(client.wait_for_eof(10s)) << "its connection is closed";

    TestClient next;
    ASSERT_TRUE(next.connect(path));
    ASSERT_TRUE(wait_for_client(server));
    EXPECT_EQ(read_raw(next, 5), (Bytes{0x02, 0, 0, 0, 0}));
}

// The queue's bound follows the settings: it holds the largest utterance
// they allow and the stream around it. Here a small one (an utterance of
// 600 kB, three times what the socket itself takes): a client that reads
// gets that utterance whole after a backlog of frames; one that stops reading
// is still dropped once its backlog passes the bound.
TEST_F(IpcServerTest, TheBoundHoldsTheLargestUtteranceTheSettingsAllow) {
    constexpr std::size_t kLargest = 600000;
    const std::size_t limit = IPCServer::queue_limit_for(kLargest + 5, 0);
    EXPECT_EQ(IPCServer::queue_limit_for(1000), IPCServer::kDefaultQueueLimit) << "4 MiB stays the floor";
    EXPECT_GT(IPCServer::queue_limit_for(150 * 32000), 150u * 32000u) << "a 150 s utterance fits";
    const std::vector<short> frame(160, 1);
    std::vector<short> utterance(kLargest / 2);
    for (std::size_t i = 0; i < utterance.size(); ++i) utterance[i] = static_cast<short>(i * 7);
    for (const bool reads : {true, false}) {
        SCOPED_TRACE(reads ? "reading client" : "client that stops reading");
        IPCServer s(dir + (reads ? "/r.sock" : "/n.sock"), limit);
        ASSERT_TRUE(s.start());
        TestClient c;
        ASSERT_TRUE(c.connect(dir + (reads ? "/r.sock" : "/n.sock")));
        ASSERT_TRUE(wait_for_client(s));
        testing::internal::CaptureStderr();
        // A second of frames first, unread for now, then the utterance.
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(s.send_audio_frame(frame.data(), 160));
        if (reads) {
            ASSERT_TRUE(s.send_speech_data(utterance.data(), utterance.size()));
            ASSERT_TRUE(s.send_vad_end());
            std::vector<ReceivedMessage> got;
            while (got.empty() || got.back().type != static_cast<std::uint8_t>(MessageType::VAD_END)) {
                auto m = c.receive(3s);
                if (!m) break;
                got.push_back(std::move(*m));
            }
            // After the message wait_for_client sent: the frames, the utterance, its end.
            std::size_t frames = 0, utterances = 0;
            for (const ReceivedMessage& m : got) {
                frames += m.payload.size() == 320;
                if (m.payload.size() == kLargest) {
                    ++utterances;
                    EXPECT_EQ(frames, 100u) << "in order, behind the frames";
                    EXPECT_EQ(std::memcmp(m.payload.data(), utterance.data(), kLargest), 0);
                }
            }
            EXPECT_EQ(frames, 100u);
            EXPECT_EQ(utterances, 1u) << "the utterance, whole";
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got.back().type, static_cast<std::uint8_t>(MessageType::VAD_END));
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        } else {
            bool dropped = false;
            std::size_t most = 0;
            for (int i = 0; i < 100000 && !dropped; ++i) {
                dropped = !s.send_audio_frame(frame.data(), 160);
                most = std::max(most, s.queued_bytes());
            }
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ipc] Client not reading, dropping it\n");
            ASSERT_TRUE(dropped);
            EXPECT_LE(most, limit);
            EXPECT_GT(most, limit - 400);
        }
        s.stop();
    }
}

// A length the 32-bit header cannot carry is refused whole: sent truncated,
// it would tell the client a wrong size and every later message would be
// misread. The samples are never touched.
TEST_F(IpcServerTest, ALengthPastTheHeadersRangeIsRefusedNotTruncated) {
    start_with_client();
    const short few[4] = {1, 2, 3, 4};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(server.send_speech_data(few, std::uint64_t{1} << 31));  // 4 GiB of bytes
    EXPECT_FALSE(server.send_speech_data(few, ~std::uint64_t{0}));       // its byte count overflows 64 bits
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[ipc] An utterance of 2147483648 samples is past the protocol's 4 GiB limit, not sent\n"
              "[ipc] An utterance of 18446744073709551615 samples is past the protocol's 4 GiB limit, not sent\n");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(server.send_message(0x06, few, std::uint64_t{1} << 32));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[ipc] A message of 4294967296 bytes is past the protocol's 4 GiB limit, not sent\n");
    ASSERT_TRUE(server.send_vad_end());
    auto m = client.receive(3s);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->type, static_cast<std::uint8_t>(MessageType::VAD_END)) << "nothing went out before it";
}

// Stopping first writes out what is queued for a client that reads (an
// utterance queued while it was busy, and what followed), for half a second
// at most; a client that reads nothing costs the stop that bound, and is
// dropped with the usual line.
TEST_F(IpcServerTest, StopWritesOutTheQueueToAReadingClientWithinHalfASecond) {
    std::vector<short> utterance(400000);
    for (std::size_t i = 0; i < utterance.size(); ++i) utterance[i] = static_cast<short>(i * 3);
    enum class Client { Reads, SpeaksThenReads, NeverReads };
    for (const Client kind : {Client::Reads, Client::SpeaksThenReads, Client::NeverReads}) {
        const bool reads = kind != Client::NeverReads;
        // A command read once the stop has begun (or a reader thread that
        // only starts then) must not take the client out before its audio.
        SCOPED_TRACE(kind == Client::Reads             ? "client reads again once stop begins"
                     : kind == Client::SpeaksThenReads ? "client sends a command, then reads, once stop begins"
                                                       : "client never reads");
        IPCServer s(dir + (reads ? "/r.sock" : "/n.sock"));
        ASSERT_TRUE(s.start());
        TestClient c;
        ASSERT_TRUE(c.connect(dir + (reads ? "/r.sock" : "/n.sock")));
        ASSERT_TRUE(wait_for_client(s));
        ASSERT_TRUE(s.send_vad_end());
        ASSERT_TRUE(s.send_speech_data(utterance.data(), utterance.size()));
        ASSERT_GT(s.queued_bytes(), 0u) << "more than the socket takes";
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        const auto t0 = std::chrono::steady_clock::now();
        std::thread stopper([&] { s.stop(); });
        std::vector<std::uint8_t> got;
        if (reads) {
            std::this_thread::sleep_for(100ms);  // still busy when the stop begins
            if (kind == Client::SpeaksThenReads) {
                ASSERT_TRUE(c.send_command(CMD_STOP_CAPTURE));
            }
            while (auto m = c.receive(3s)) {
                if (m->payload.size() > 1000) got = std::move(m->payload);
            }
        }
        stopper.join();
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        std::printf("stop took %.0f ms\n", ms);
        if (reads) {
            ASSERT_EQ(got.size(), utterance.size() * 2) << "the whole utterance; the server said: " << err;
            EXPECT_EQ(std::memcmp(got.data(), utterance.data(), got.size()), 0);
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(err, "[ipc] Client not reading, dropping it\n");
            EXPECT_GE(ms, 450.0);
            EXPECT_TRUE(c.wait_for_eof(3s));
        }
    }
}

// Stopping never waits on a client beyond the half second it gives one to
// read what is queued: one with a nearly full queue, and one reading a
// trickle in the middle of a 1 MB utterance.
TEST_F(IpcServerTest, StopIsPromptWhateverTheClientDoes) {
    for (const bool trickle : {false, true}) {
        SCOPED_TRACE(trickle ? "trickling client" : "stalled client with a full queue");
        IPCServer s(dir + (trickle ? "/t.sock" : "/f.sock"));
        TestClient c;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(s.start());
        ASSERT_TRUE(c.connect(dir + (trickle ? "/t.sock" : "/f.sock")));
        ASSERT_TRUE(wait_for_client(s));
        std::atomic<bool> reading{trickle};
        std::thread reader([&] {
            char buf[64];
            while (reading.load()) {
                (void)::recv(c.fd(), buf, sizeof(buf), MSG_DONTWAIT);
                std::this_thread::sleep_for(20ms);
            }
        });
        const std::vector<short> utterance(500000, 3);
        EXPECT_TRUE(s.send_speech_data(utterance.data(), utterance.size()));
        if (!trickle) {
            const std::vector<short> frame(160, 1);
            while (s.queued_bytes() + 400 < IPCServer::kDefaultQueueLimit) ASSERT_TRUE(s.send_audio_frame(frame.data(), 160));
        }
        testing::internal::CaptureStderr();
        const auto t0 = std::chrono::steady_clock::now();
        s.stop();
        const auto took = std::chrono::steady_clock::now() - t0;
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ipc] Client not reading, dropping it\n");
        reading.store(false);
        reader.join();
        EXPECT_LT(took, IPCServer::kStopDrainLimit + 100ms);
    }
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
