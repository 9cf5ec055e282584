#include "ipc/client_slot.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// A queue that emptied keeps at most this much memory for the next stall.
constexpr std::size_t kKeptCapacity = 1u << 20;
constexpr int kSendFlags = MSG_DONTWAIT | MSG_NOSIGNAL;

bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }
// The client closed its end: its read thread sees the end of the stream,
// reports the disconnect and releases the slot.
bool peer_closed(int e) { return e == EPIPE || e == ECONNRESET || e == ENOTCONN; }

}  // namespace

void ClientSlot::attach(int fd) {
    std::lock_guard<std::mutex> lock(mutex);
    if (fd_ >= 0) take_out_locked();
    fd_ = fd;
    reader = false;
}

bool ClientSlot::hand_to_reader(int fd) {
    std::lock_guard<std::mutex> lock(mutex);
    if (fd_ != fd) return false;
    reader = true;
    return true;
}

void ClientSlot::reader_exit(int fd, bool keep) {
    std::lock_guard<std::mutex> lock(mutex);
    if (fd_ == fd) {
        if (keep) {
            reader = false;
            return;
        }
        ::shutdown(fd, SHUT_RDWR);
        fd_ = -1;
        reader = false;
        clear_queue_locked();
    }
    // Taken out by someone else while this reader owned it: theirs was the
    // shutdown, ours is the close.
    ::close(fd);
}

bool ClientSlot::detach(int fd) {
    std::lock_guard<std::mutex> lock(mutex);
    if (fd_ < 0 || (fd >= 0 && fd_ != fd)) return false;
    take_out_locked();
    return true;
}

bool ClientSlot::is_current(int fd) {
    std::lock_guard<std::mutex> lock(mutex);
    return fd_ == fd;
}

bool ClientSlot::occupied() {
    std::lock_guard<std::mutex> lock(mutex);
    return fd_ >= 0;
}

std::size_t ClientSlot::queued_bytes() const { return queued.load(std::memory_order_relaxed); }

bool ClientSlot::wait_for_backlog(int& fd) {
    std::unique_lock<std::mutex> lock(mutex);
    backlog.wait(lock, [this] { return waiting_stopped || (fd_ >= 0 && queue.size() > queue_head); });
    fd = fd_;
    return !waiting_stopped;
}

void ClientSlot::flush() {
    std::lock_guard<std::mutex> lock(mutex);
    if (fd_ >= 0) (void)flush_locked();
}

bool ClientSlot::drain(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int fd = -1;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (fd_ < 0 || !flush_locked() || queue.size() == queue_head) return true;
            if (std::chrono::steady_clock::now() >= deadline) {
                drop_locked(0);
                return false;
            }
            fd = fd_;
        }
        // The number may be stale once polled (the flush thread's case too):
        // the next pass checks under the lock, and a wait is 20 ms at most.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLOUT, 0};
        (void)::poll(&p, 1, static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 20)));
    }
}

void ClientSlot::stop_waiting() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        waiting_stopped = true;
    }
    backlog.notify_all();
}

void ClientSlot::resume_waiting() {
    std::lock_guard<std::mutex> lock(mutex);
    waiting_stopped = false;
}

void ClientSlot::take_out_locked() {
    // Ends a receive or a send in progress on it at once.
    ::shutdown(fd_, SHUT_RDWR);
    if (!reader) ::close(fd_);
    fd_ = -1;
    reader = false;
    clear_queue_locked();
}

void ClientSlot::drop_locked(int error) {
    if (error == 0) {
        std::fprintf(stderr, "[ipc] Client not reading, dropping it\n");
    } else {
        std::fprintf(stderr, "[ipc] Client not reading, dropping it (send failed: %s)\n", std::strerror(error));
    }
    take_out_locked();
}

void ClientSlot::clear_queue_locked() {
    queue_head = 0;
    if (queue.capacity() > kKeptCapacity) {
        std::vector<std::uint8_t>().swap(queue);
    } else {
        queue.clear();
    }
    queued.store(0, std::memory_order_relaxed);
}

void ClientSlot::append_locked(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    queue.insert(queue.end(), p, p + size);
    queued.store(queue.size() - queue_head, std::memory_order_relaxed);
}

bool ClientSlot::flush_locked() {
    const std::size_t pending = queue.size() - queue_head;
    if (pending == 0) return true;
    ssize_t n;
    do {
        n = ::send(fd_, queue.data() + queue_head, pending, kSendFlags);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (would_block(errno)) return true;
        if (!peer_closed(errno)) {
            // Any other failure (ENOBUFS, ENOMEM) may leave the client with
            // part of a message: its framing would be broken for good.
            drop_locked(errno);
            return false;
        }
        // Nothing queued can reach a peer that has closed.
        clear_queue_locked();
        return false;
    }
    queue_head += static_cast<std::size_t>(n);
    if (queue_head == queue.size()) {
        clear_queue_locked();
    } else if (queue_head > queue.size() / 2) {
        // Keeps the vector from growing without bound while the client
        // reads slowly but steadily.
        queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(queue_head));
        queue_head = 0;
    }
    queued.store(queue.size() - queue_head, std::memory_order_relaxed);
    return true;
}

ClientSlot::SendResult ClientSlot::send(const std::uint8_t* header, std::size_t header_size, const void* payload,
                                        std::size_t payload_size) {
    std::lock_guard<std::mutex> lock(mutex);
    if (fd_ < 0) return SendResult::NoClient;
    const std::size_t total = header_size + payload_size;
    std::size_t written = 0;
    if (queue.size() == queue_head) {
        iovec iov[2] = {{const_cast<std::uint8_t*>(header), header_size}, {const_cast<void*>(payload), payload_size}};
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = payload_size > 0 ? 2 : 1;
        ssize_t n;
        do {
            n = ::sendmsg(fd_, &msg, kSendFlags);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && peer_closed(errno)) return SendResult::Gone;
        if (n < 0 && !would_block(errno)) {
            drop_locked(errno);
            return SendResult::Dropped;
        }
        written = n > 0 ? static_cast<std::size_t>(n) : 0;
        if (written == total) return SendResult::Sent;
    }
    const std::size_t rest = total - written;
    if (queue.size() - queue_head + rest > limit) {
        drop_locked(0);
        return SendResult::Dropped;
    }
    // Whatever part of the header and payload the socket did not take.
    if (written < header_size) {
        append_locked(header + written, header_size - written);
        append_locked(payload, payload_size);
    } else {
        append_locked(static_cast<const std::uint8_t*>(payload) + (written - header_size), total - written);
    }
    if (written == 0 && queue.size() - queue_head > rest) {
        // Earlier bytes were waiting: give the socket a chance at them now.
        if (!flush_locked()) return fd_ < 0 ? SendResult::Dropped : SendResult::Gone;
        if (queue.size() == queue_head) return SendResult::Sent;
    }
    backlog.notify_one();  // the flush thread writes the rest as room appears
    return SendResult::Queued;
}
