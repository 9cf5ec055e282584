#include "ipc/ipc_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>

namespace {

constexpr std::size_t kMaxPathBytes = sizeof(sockaddr_un{}.sun_path) - 1;  // 107: keep the terminator
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

sockaddr_un address_of(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return addr;
}

}  // namespace

IPCServer::IPCServer(std::string path, std::size_t queue_limit)
    : socket_path(std::move(path)), client(queue_limit) {}

IPCServer::~IPCServer() { stop(); }

bool IPCServer::prepare_path() {
    struct stat st{};
    // Nothing there, or a missing directory: bind reports the latter.
    if (::lstat(socket_path.c_str(), &st) != 0) return true;
    if (!S_ISSOCK(st.st_mode)) {
        std::fprintf(stderr, "[ipc] %s exists and is not a socket; leaving it alone\n", socket_path.c_str());
        return false;
    }
    // A socket file outlives its server: ask whether anybody still answers.
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe.valid()) {
        std::fprintf(stderr, "[ipc] Failed to create socket: %s\n", std::strerror(errno));
        return false;
    }
    const sockaddr_un addr = address_of(socket_path);
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0 || errno == EAGAIN ||
        errno == EINPROGRESS) {
        std::fprintf(stderr, "[ipc] Another server is listening on %s\n", socket_path.c_str());
        return false;
    }
    if (errno == ECONNREFUSED) {
        ::unlink(socket_path.c_str());  // stale: left by a run that ended without stop
        return true;
    }
    std::fprintf(stderr, "[ipc] Cannot tell whether a server owns %s: %s\n", socket_path.c_str(),
                 std::strerror(errno));
    return false;
}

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
    if (!prepare_path()) return false;

    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        std::fprintf(stderr, "[ipc] Failed to create socket: %s\n", std::strerror(errno));
        return false;
    }
    const sockaddr_un addr = address_of(socket_path);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) < 0) {
        std::fprintf(stderr, "[ipc] Failed to bind socket: %s\n", std::strerror(errno));
        return false;
    }
    struct stat st{};
    if (::lstat(socket_path.c_str(), &st) == 0) {
        owns_path = true;
        bound_dev = st.st_dev;
        bound_ino = st.st_ino;
    }
    if (::listen(fd.get(), 1) < 0) {
        std::fprintf(stderr, "[ipc] Failed to listen: %s\n", std::strerror(errno));
        return false;  // the file stays until stop removes it
    }
    listen_fd = std::move(fd);
    running.store(true);
    client.resume_waiting();
    try {
        flush_thread = std::thread(&IPCServer::flush_loop, this);
        accept_thread = std::thread(&IPCServer::accept_loop, this);
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "[ipc] Failed to start server threads: %s\n", e.what());
        running.store(false);
        client.stop_waiting();
        if (flush_thread.joinable()) flush_thread.join();
        listen_fd.reset();
        return false;
    }
    std::printf("[ipc] Server listening on %s\n", socket_path.c_str());
    return true;
}

void IPCServer::remove_own_path() {
    if (!owns_path) return;
    owns_path = false;
    struct stat st{};
    // Another server may have replaced a socket it found stale: its file is
    // not ours to remove.
    if (::lstat(socket_path.c_str(), &st) != 0 || st.st_dev != bound_dev || st.st_ino != bound_ino) return;
    ::unlink(socket_path.c_str());
}

void IPCServer::stop() {
    // Logged once: the destructor stops again after the owner has.
    const bool was_listening = listen_fd.valid();
    running.store(false);
    // What the processing thread queued last (an utterance, its end) goes
    // out to a client that reads; one that does not costs the bound.
    (void)client.drain(kStopDrainLimit);
    (void)client.detach();
    client.stop_waiting();
    if (flush_thread.joinable()) flush_thread.join();
    // Wakes a blocked accept(), which then finds running false.
    if (listen_fd.valid()) ::shutdown(listen_fd.get(), SHUT_RDWR);
    if (accept_thread.joinable()) accept_thread.join();
    listen_fd.reset();
    if (read_thread.joinable()) read_thread.join();
    remove_own_path();
    if (was_listening) std::printf("[ipc] Server stopped\n");
}

void IPCServer::accept_loop() {
    while (running.load()) {
        sockaddr_un peer{};
        socklen_t peer_len = sizeof(peer);
        const int fd = ::accept4(listen_fd.get(), reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
        if (fd < 0) {
            if (running.load()) {
                std::fprintf(stderr, "[ipc] Accept failed: %s\n", std::strerror(errno));
                // A persistent failure (out of descriptors) must not spin a core.
                std::this_thread::sleep_for(kAcceptRetryPause);
            }
            continue;
        }
        client.attach(fd);
        std::printf("[ipc] Client connected\n");
        // The replaced client's reader ends on the shutdown attach made.
        if (read_thread.joinable()) read_thread.join();
        if (!running.load()) {
            // stop() may have emptied the slot just before we filled it.
            (void)client.detach(fd);
            break;
        }
        if (!client.hand_to_reader(fd)) continue;  // already replaced or dropped, and closed
        try {
            read_thread = std::thread(&IPCServer::read_loop, this, fd);
        } catch (const std::system_error& e) {
            std::fprintf(stderr, "[ipc] Failed to start read thread: %s\n", e.what());
            client.reader_exit(fd, false);
        }
    }
}

void IPCServer::flush_loop() {
    int fd = -1;
    while (client.wait_for_backlog(fd)) {
        // Taking the client out shuts its descriptor down, which ends this
        // wait at once; the bound only covers a number reused meanwhile.
        pollfd p{fd, POLLOUT, 0};
        (void)::poll(&p, 1, 1000);
        client.flush();
    }
}

void IPCServer::read_loop(int fd) {
    ReceivedMessage msg;
    auto recv_exact = [fd](void* buf, std::size_t n) { return recv_all(fd, buf, n); };
    for (;;) {
        if (!client.is_current(fd)) return client.reader_exit(fd, false);
        // Stopping: the slot stays for stop(), which still writes out what
        // is queued (an utterance) to this client before it takes it out.
        if (!running.load()) return client.reader_exit(fd, true);
        switch (read_message(recv_exact, MAX_COMMAND_PAYLOAD, msg)) {
            case ReadStatus::Closed:
            case ReadStatus::PartialHeader:
                std::printf("[ipc] Client disconnected\n");
                return client.reader_exit(fd, false);
            case ReadStatus::Error:
                if (running.load()) std::fprintf(stderr, "[ipc] Read error: %s\n", std::strerror(errno));
                return client.reader_exit(fd, false);
            case ReadStatus::TooLarge:
                std::fprintf(stderr, "[ipc] Command payload too large (%u bytes), dropping client\n", msg.length);
                return client.reader_exit(fd, false);
            case ReadStatus::IncompletePayload:
                // The slot keeps the client: we go on sending to it, but read
                // nothing more until a newer client replaces it.
                std::fprintf(stderr, "[ipc] Incomplete payload read\n");
                return client.reader_exit(fd, true);
            case ReadStatus::Message:
                dispatch(msg);
                break;
        }
    }
}

void IPCServer::dispatch(const ReceivedMessage& msg) {
    std::lock_guard<std::mutex> lock(callback_mutex);
    if (command_callback) {
        command_callback(msg.type, msg.length > 0 ? msg.payload.data() : nullptr, msg.length);
        handled.fetch_add(1, std::memory_order_release);
        return;
    }
    // A client started together with the daemon may speak before the
    // processing thread has installed its handler: keep what it said for
    // that handler rather than lose its start command.
    if (callback_installed) return;
    if (held.size() == kMaxHeldMessages) held.erase(held.begin());
    held.push_back(msg);
}

void IPCServer::set_command_callback(CommandCallback callback) {
    {
        std::lock_guard<std::mutex> lock(callback_mutex);
        command_callback.swap(callback);
        if (command_callback && !callback_installed) {
            callback_installed = true;
            for (const ReceivedMessage& m : held) {
                command_callback(m.type, m.length > 0 ? m.payload.data() : nullptr, m.length);
                handled.fetch_add(1, std::memory_order_release);
            }
            held.clear();
        }
    }
    // `callback` now holds the previous callable; it is destroyed here,
    // outside the lock.
}

bool IPCServer::send_message(std::uint8_t type, const void* payload, std::uint64_t length) {
    if (length > std::numeric_limits<std::uint32_t>::max()) {
        std::fprintf(stderr, "[ipc] A message of %llu bytes is past the protocol's 4 GiB limit, not sent\n",
                     static_cast<unsigned long long>(length));
        return false;
    }
    std::uint8_t header[HEADER_SIZE];
    encode_header(type, static_cast<std::uint32_t>(length), header);
    const ClientSlot::SendResult r = client.send(header, HEADER_SIZE, payload, length);
    return r == ClientSlot::SendResult::Sent || r == ClientSlot::SendResult::Queued;
}

bool IPCServer::send_audio_frame(const std::int16_t* samples, std::int32_t count) {
    return send_message(static_cast<std::uint8_t>(MessageType::AUDIO), samples,
                        static_cast<std::uint64_t>(count > 0 ? count : 0) * 2u);
}

namespace {

// Checked in samples: the byte count itself could wrap.
bool utterance_fits(std::uint64_t count) {
    if (count <= std::numeric_limits<std::uint32_t>::max() / 2) return true;
    std::fprintf(stderr, "[ipc] An utterance of %llu samples is past the protocol's 4 GiB limit, not sent\n",
                 static_cast<unsigned long long>(count));
    return false;
}

}  // namespace

bool IPCServer::send_speech_data(const std::int16_t* samples, std::uint64_t count) {
    if (!utterance_fits(count)) return false;
    return send_message(static_cast<std::uint8_t>(MessageType::AUDIO), samples, count * 2u);
}

bool IPCServer::send_vad_start() { return send_message(static_cast<std::uint8_t>(MessageType::VAD_START), nullptr, 0); }

bool IPCServer::send_vad_end() { return send_message(static_cast<std::uint8_t>(MessageType::VAD_END), nullptr, 0); }

bool IPCServer::send_speech_end(const std::int16_t* samples, std::uint64_t count) {
    if (count == 0 || !utterance_fits(count)) return send_vad_end();
    std::uint8_t headers[2 * HEADER_SIZE];
    encode_header(static_cast<std::uint8_t>(MessageType::VAD_END), 0, headers);
    encode_header(static_cast<std::uint8_t>(MessageType::AUDIO), static_cast<std::uint32_t>(count * 2u),
                  headers + HEADER_SIZE);
    const ClientSlot::SendResult r = client.send(headers, sizeof headers, samples, count * 2u);
    return r == ClientSlot::SendResult::Sent || r == ClientSlot::SendResult::Queued;
}

bool IPCServer::send_amplitude(float level) {
    std::uint8_t payload[4];
    encode_float_le(level, payload);
    return send_message(static_cast<std::uint8_t>(MessageType::AMPLITUDE), payload, sizeof(payload));
}

bool IPCServer::send_pipeline_ready() {
    return send_message(static_cast<std::uint8_t>(MessageType::PIPELINE_READY), nullptr, 0);
}

bool IPCServer::send_pipeline_error(const std::string& text) {
    return send_message(static_cast<std::uint8_t>(MessageType::PIPELINE_ERROR), text.data(), text.size());
}
