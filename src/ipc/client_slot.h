#pragma once

#include <cstddef>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

// The server's one client connection: its descriptor, who closes it, and the
// bytes its socket could not take yet.
//
// Threads: the accept thread (attach, hand_to_reader), the client's read
// thread (is_current, reader_exit), any number of senders (send), the
// server's flush thread (wait_for_backlog, flush), and stop (detach). One mutex guards every member; it is held across a message's
// write, so messages never interleave and no descriptor is closed under a
// send. No operation blocks on the client while holding it.
//
// Who closes a descriptor: while a read thread runs on it, that thread does,
// after its receive has returned, so a receive never runs on a closed or
// reused number; otherwise whoever takes it out of the slot does. Taking a
// descriptor out always shuts it down first, which ends the reader's receive.
class ClientSlot {
public:
    enum class SendResult {
        Sent,      // the whole message is on the socket
        Queued,    // all or part of it waits in the queue, behind earlier bytes
        NoClient,  // nothing connected: nothing written
        Gone,      // the peer has closed: nothing written, what was queued is dropped;
                   // the read thread releases the slot when it sees the end
        Dropped,   // the queue would pass its limit, or a write failed otherwise than
                   // for want of room or a closed peer: the client was taken out
    };

    explicit ClientSlot(std::size_t queue_limit) : limit(queue_limit) {}
    ~ClientSlot() { (void)detach(); }
    ClientSlot(const ClientSlot&) = delete;
    ClientSlot& operator=(const ClientSlot&) = delete;

    // `fd` becomes the client, with no reader yet; a previous client is taken out.
    void attach(int fd);
    // Just before starting `fd`'s read thread: true when `fd` is still the
    // client, and from now on the reader closes it. False when it was taken
    // out (and closed) meanwhile: start no reader.
    [[nodiscard]] bool hand_to_reader(int fd);
    // The reader of `fd` on its way out: takes `fd` out if it is still the
    // client and closes it. With `keep`, a still-current `fd` stays the client
    // with no reader (whoever takes it out later closes it).
    void reader_exit(int fd, bool keep);
    // Takes out the client (only if it is `fd`, when one is given). True when
    // one was taken out.
    bool detach(int fd = -1);
    [[nodiscard]] bool is_current(int fd);
    [[nodiscard]] bool occupied();

    // Writes the header and payload with one system call after whatever is
    // queued, and queues what the socket cannot take. Never waits on the client.
    SendResult send(const std::uint8_t* header, std::size_t header_size, const void* payload, std::size_t payload_size);
    // Read without the lock, so that a watcher never slows the senders.
    [[nodiscard]] std::size_t queued_bytes() const;

    // Flush thread: waits until bytes are queued, then gives the client's
    // descriptor to wait on for room (the number may be stale by the time it
    // is polled: flush checks again). False once stop_waiting was called.
    [[nodiscard]] bool wait_for_backlog(int& fd);
    // One non-blocking write of what is queued, to whatever client is current.
    void flush();
    // Writes out what is queued, waiting for room up to `limit`; true once
    // nothing is left (or no client). At the limit the client is taken out
    // with the drop line, and false.
    bool drain(std::chrono::milliseconds limit);
    // Ends wait_for_backlog for good (until resume_waiting).
    void stop_waiting();
    void resume_waiting();

private:
    void take_out_locked();
    // Takes the client out with the drop line; `error` (0: the queue's limit)
    // is the failed write's errno.
    void drop_locked(int error);
    // One non-blocking write of the queue's head; false (and the queue
    // emptied) when the peer is gone, or (client taken out) the write failed
    // in another way.
    bool flush_locked();
    void append_locked(const void* data, std::size_t size);
    void clear_queue_locked();

    std::mutex mutex;
    std::condition_variable backlog;  // signalled when bytes are queued, and by stop_waiting
    bool waiting_stopped = false;
    int fd_ = -1;
    bool reader = false;              // a read thread owns closing fd_
    std::vector<std::uint8_t> queue;  // bytes not yet on the socket, from queue_head
    std::size_t queue_head = 0;
    std::atomic<std::size_t> queued{0};  // queue.size() - queue_head, stored under the lock
    const std::size_t limit;
};
