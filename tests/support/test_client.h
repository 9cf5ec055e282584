#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ipc/ipc_server.h"
#include "ipc/protocol.h"

// A blocking Unix-socket client for tests: every wait is bounded by a receive
// timeout, so a missing message fails the test instead of hanging it.
class TestClient {
public:
    TestClient() = default;
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    // Retries until `timeout` while the server is not yet listening.
    bool connect(const std::string& path, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
    void close();
    bool send_bytes(const std::vector<std::uint8_t>& bytes);
    bool send_command(std::uint8_t type, const std::vector<std::uint8_t>& payload = {});
    // One framed message, or nullopt on timeout, end of stream or error.
    std::optional<ReceivedMessage> receive(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
    // True when the server has closed this connection (end of stream) within the timeout.
    bool wait_for_eof(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Collects a server's callback invocations; a test waits for a count of them.
class CallbackRecorder {
public:
    struct Call {
        std::uint8_t type;
        std::vector<std::uint8_t> payload;
        bool null_payload;
    };
    CommandCallback callback();
    bool wait_for(std::size_t n, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
    std::vector<Call> calls();
    std::vector<std::uint8_t> types();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Call> calls_;
};

// Waits until the server has accepted a client: `probe` (a send) succeeds.
// The probe's message then reaches that client.
bool wait_for_client(IPCServer& server, bool (IPCServer::*probe)() = &IPCServer::send_vad_start);

// Waits until the server has handed `count` messages in all to a command
// callback (bounded by `timeout`).
bool wait_for_commands(const IPCServer& server, std::uint64_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Open descriptors of this process, for leak checks.
int count_open_fds();
