/*
 * Drives an IPC server from a test, over its Unix socket and through its command callback. The
 * client sends framed commands and reads messages on one descriptor, with the kernel's receive
 * timeout bounding each read. The recorder's callback copies invocations into a list under a mutex
 * and wakes waiters, so the callback and the test may run on different threads. The remaining
 * helpers poll the server's state or count this process's descriptors.
 */
#include "support/test_client.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

TestClient::~TestClient() { close(); }

bool TestClient::connect(const std::string& path, std::chrono::milliseconds timeout) {
    close();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // A new socket for each attempt, since POSIX leaves a socket's state unspecified after a
        // failed connect.
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return true;
        ::close(fd_);
        fd_ = -1;
        // Checked after an attempt, so even a zero timeout tries once.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void TestClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool TestClient::send_bytes(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return; SIGPIPE would kill the test
        // process. A short send continues from `done`.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool TestClient::send_command(std::uint8_t type, const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> bytes(HEADER_SIZE);
    encode_header(type, static_cast<std::uint32_t>(payload.size()), bytes.data());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return send_bytes(bytes);
}

namespace {
// Splits the timeout for the kernel: 1500 ms becomes 1 s and 500000 us. It must be positive, as a
// zero timeval means no limit.
void set_timeout(int fd, std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}
}  // namespace

std::optional<ReceivedMessage> TestClient::receive(std::chrono::milliseconds timeout) {
    if (fd_ < 0) return std::nullopt;
    set_timeout(fd_, timeout);
    auto recv_exact = [this](void* buf, std::size_t n) { return recv_all(fd_, buf, n); };
    ReceivedMessage msg;
    if (read_message(recv_exact, 0xffffffffu, msg) != ReadStatus::Message) return std::nullopt;
    return msg;
}

bool TestClient::wait_for_eof(std::chrono::milliseconds timeout) {
    set_timeout(fd_, timeout);
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
        if (n == 0) return true;
        // A reset also means the peer closed, as when it left data unread; a timeout gives another
        // errno and so false. Data that arrives first is discarded, and each read restarts the
        // timeout.
        if (n < 0) return errno == ECONNRESET;
    }
}

CommandCallback CallbackRecorder::callback() {
    // The lambda holds `this`, so the recorder must outlive its use by the server.
    return [this](std::uint8_t type, const std::uint8_t* payload, std::uint32_t length) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The copy of a null payload looks like an empty one, so the null is recorded separately.
        calls_.push_back({type, std::vector<std::uint8_t>(payload, payload + length), payload == nullptr});
        cv_.notify_all();
    };
}

bool CallbackRecorder::wait_for(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Calls made before the wait count too.
    return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
}

std::vector<CallbackRecorder::Call> CallbackRecorder::calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

std::vector<std::uint8_t> CallbackRecorder::types() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::uint8_t> t;
    for (const auto& c : calls_) t.push_back(c.type);
    return t;
}

bool wait_for_client(IPCServer& server, bool (IPCServer::*probe)()) {
    // At most 500 probes 10 ms apart, about 5 s.
    for (int i = 0; i < 500; ++i) {
        if ((server.*probe)()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool wait_for_commands(const IPCServer& server, std::uint64_t count, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (server.commands_handled() < count) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

int count_open_fds() {
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    // With 0, 1 and 2 open the loop counts 4, giving 3.
    return count - 1;  // the directory stream's own descriptor
}
