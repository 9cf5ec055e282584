#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// Open descriptors of this process, for leak checks.
int count_open_fds();
std::string make_temp_dir();
