#include "ipc/ipc_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t kMaxPathBytes = sizeof(sockaddr_un{}.sun_path) - 1;  // 107: keep the terminator
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

}  // namespace

IPCServer::IPCServer(std::string path) : socket_path(std::move(path)) {}

IPCServer::~IPCServer() { stop(); }

bool IPCServer::start() {
    if (socket_path.empty()) {
        // An all-zero path would name an abstract socket, which has no file
        // permissions: any local user could connect and hear the microphone.
        std::fprintf(stderr, "[ipc] Socket path is empty\n");
        return false;
    }
    if (socket_path.size() > kMaxPathBytes) {
        std::fprintf(stderr, "[ipc] Socket path too long (%zu bytes, max %zu)\n", socket_path.size(), kMaxPathBytes);
        return false;
    }
    ::unlink(socket_path.c_str());

    listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) {
        std::fprintf(stderr, "[ipc] Failed to create socket: %s\n", std::strerror(errno));
        listen_fd = -1;
        return false;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
    if (::bind(listen_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) < 0) {
        std::fprintf(stderr, "[ipc] Failed to bind socket: %s\n", std::strerror(errno));
        ::close(listen_fd);
        listen_fd = -1;
        return false;
    }
    if (::listen(listen_fd, 1) < 0) {
        std::fprintf(stderr, "[ipc] Failed to listen: %s\n", std::strerror(errno));
        ::close(listen_fd);
        listen_fd = -1;
        return false;
    }
    running.store(true);
    accept_thread = std::thread(&IPCServer::accept_loop, this);
    std::printf("[ipc] Server listening on %s\n", socket_path.c_str());
    return true;
}

void IPCServer::stop() {
    running.store(false);
    const int fd = client_fd.exchange(-1);
    if (fd >= 0) retire(fd, false);
    // Wakes a blocked accept(), which then finds running false.
    if (listen_fd >= 0) ::shutdown(listen_fd, SHUT_RDWR);
    if (accept_thread.joinable()) accept_thread.join();
    if (listen_fd >= 0) {
        ::close(listen_fd);
        listen_fd = -1;
    }
    if (read_thread.joinable()) read_thread.join();
    ::unlink(socket_path.c_str());
    std::printf("[ipc] Server stopped\n");
}

void IPCServer::accept_loop() {
    while (running.load()) {
        sockaddr_un peer{};
        socklen_t peer_len = sizeof(peer);
        const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
        if (fd < 0) {
            if (running.load()) {
                std::fprintf(stderr, "[ipc] Accept failed: %s\n", std::strerror(errno));
                // A persistent failure (out of descriptors) must not spin a core.
                std::this_thread::sleep_for(kAcceptRetryPause);
            }
            continue;
        }
        const int previous = client_fd.exchange(fd);
        if (previous >= 0) retire(previous, false);
        std::printf("[ipc] Client connected\n");
        // The previous reader ends on the shutdown; once joined it can no
        // longer mark its own descriptor as unowned.
        if (read_thread.joinable()) read_thread.join();
        // No read thread yet: whoever takes fd out before one starts closes it.
        finish_reading(fd, true);
        if (!running.load()) {
            // stop() may have emptied the slot just before we filled it.
            int expected = fd;
            if (client_fd.compare_exchange_strong(expected, -1)) retire(fd, false);
            break;
        }
        // From here the read thread owns closing fd, unless a taker already
        // claimed it.
        int expected = fd;
        if (!unowned_fd.compare_exchange_strong(expected, -1)) continue;
        try {
            read_thread = std::thread(&IPCServer::read_loop, this, fd);
        } catch (const std::system_error& e) {
            std::fprintf(stderr, "[ipc] Failed to start read thread: %s\n", e.what());
            finish_reading(fd, false);
        }
    }
}

void IPCServer::read_loop(int fd) {
    ReceivedMessage msg;
    auto recv_exact = [fd](void* buf, std::size_t n) { return recv_all(fd, buf, n); };
    for (;;) {
        if (!running.load() || client_fd.load() != fd) return finish_reading(fd, false);
        switch (read_message(recv_exact, MAX_COMMAND_PAYLOAD, msg)) {
            case ReadStatus::Closed:
            case ReadStatus::PartialHeader:
                std::printf("[ipc] Client disconnected\n");
                return finish_reading(fd, false);
            case ReadStatus::Error:
                if (running.load()) std::fprintf(stderr, "[ipc] Read error: %s\n", std::strerror(errno));
                return finish_reading(fd, false);
            case ReadStatus::TooLarge:
                std::fprintf(stderr, "[ipc] Command payload too large (%u bytes), dropping client\n", msg.length);
                return finish_reading(fd, false);
            case ReadStatus::IncompletePayload:
                // The slot keeps the client: we go on sending to it, but read
                // nothing more until a newer client replaces it.
                std::fprintf(stderr, "[ipc] Incomplete payload read\n");
                return finish_reading(fd, true);
            case ReadStatus::Message: {
                std::lock_guard<std::mutex> lock(callback_mutex);
                if (command_callback) {
                    command_callback(msg.type, msg.length > 0 ? msg.payload.data() : nullptr, msg.length);
                    handled.fetch_add(1, std::memory_order_release);
                }
                break;
            }
        }
    }
}

void IPCServer::finish_reading(int fd, bool keep_in_slot) {
    if (keep_in_slot) {
        // No reader from now on: whoever takes fd out of the slot closes it.
        unowned_fd.store(fd);
        if (client_fd.load() == fd) return;
        // Taken out meanwhile: close it here unless the taker already claimed it.
        int expected = fd;
        if (!unowned_fd.compare_exchange_strong(expected, -1)) return;
    } else {
        int expected = fd;
        client_fd.compare_exchange_strong(expected, -1);
        ::shutdown(fd, SHUT_RDWR);
    }
    // Out of the slot, so no new send can pick it up; the lock waits out a
    // send that took it before.
    std::lock_guard<std::mutex> lock(send_mutex);
    ::close(fd);
}

void IPCServer::retire(int fd, bool send_lock_held) {
    // Makes a blocked recv or send on it return at once.
    ::shutdown(fd, SHUT_RDWR);
    int expected = fd;
    if (!unowned_fd.compare_exchange_strong(expected, -1)) return;  // its read thread closes it
    if (send_lock_held) {
        ::close(fd);
    } else {
        std::lock_guard<std::mutex> lock(send_mutex);
        ::close(fd);
    }
}

void IPCServer::set_command_callback(CommandCallback callback) {
    {
        std::lock_guard<std::mutex> lock(callback_mutex);
        command_callback.swap(callback);
    }
    // `callback` now holds the previous callable; it is destroyed here,
    // outside the lock.
}

bool IPCServer::write_all(int fd, const void* data, std::size_t size,
                          std::chrono::steady_clock::time_point deadline) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            p += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd pfd{fd, POLLOUT, 0};
            if (::poll(&pfd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
            continue;
        }
        return false;
    }
    return true;
}

bool IPCServer::send_message(std::uint8_t type, const void* payload, std::uint32_t length) {
    std::lock_guard<std::mutex> lock(send_mutex);
    const int fd = client_fd.load();
    if (fd < 0) return false;
    std::uint8_t header[HEADER_SIZE];
    encode_header(type, length, header);
    // One deadline for the whole message: a client that trickles a few bytes
    // now and then must not hold the sender for minutes.
    const auto deadline = std::chrono::steady_clock::now() + kSendTimeout;
    if (write_all(fd, header, HEADER_SIZE, deadline) && (length == 0 || write_all(fd, payload, length, deadline))) {
        return true;
    }
    // A message cut short leaves the stream out of step, so the client goes.
    int expected = fd;
    if (client_fd.compare_exchange_strong(expected, -1)) {
        std::fprintf(stderr, "[ipc] Client not reading, dropping it\n");
        retire(fd, true);
    }
    return false;
}

bool IPCServer::send_audio_frame(const std::int16_t* samples, std::int32_t count) {
    const auto bytes = static_cast<std::uint32_t>(count) * 2u;
    return send_message(static_cast<std::uint8_t>(MessageType::AUDIO), samples, bytes);
}

bool IPCServer::send_speech_data(const std::int16_t* samples, std::uint64_t count) {
    const auto bytes = static_cast<std::uint32_t>(count * 2u);
    return send_message(static_cast<std::uint8_t>(MessageType::AUDIO), samples, bytes);
}

bool IPCServer::send_vad_start() { return send_message(static_cast<std::uint8_t>(MessageType::VAD_START), nullptr, 0); }

bool IPCServer::send_vad_end() { return send_message(static_cast<std::uint8_t>(MessageType::VAD_END), nullptr, 0); }

bool IPCServer::send_amplitude(float level) {
    std::uint8_t payload[4];
    encode_float_le(level, payload);
    return send_message(static_cast<std::uint8_t>(MessageType::AMPLITUDE), payload, sizeof(payload));
}

bool IPCServer::send_pipeline_ready() {
    return send_message(static_cast<std::uint8_t>(MessageType::PIPELINE_READY), nullptr, 0);
}

bool IPCServer::send_pipeline_error(const std::string& text) {
    return send_message(static_cast<std::uint8_t>(MessageType::PIPELINE_ERROR), text.data(),
                        static_cast<std::uint32_t>(text.size()));
}
