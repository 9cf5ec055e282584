#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/client_slot.h"
#include "ipc/protocol.h"
#include "ipc/unique_fd.h"

// Called on the server's read thread with every complete client message.
// `payload` is null when `length` is 0 and valid only during the call. Must
// not throw, and must not call set_command_callback.
using CommandCallback = std::function<void(std::uint8_t type, const std::uint8_t* payload, std::uint32_t length)>;

// Unix-domain stream server for one client at a time; the newest connection
// wins. Threads: the accept thread, one read thread per client (at most one
// alive), a flush thread that writes out what a slow client left queued (so
// it arrives even when nothing more is sent), and any number of senders. The
// client connection, who closes it and its send queue live in ClientSlot.
// Lock order: callback_mutex before the slot's lock.
class IPCServer {
public:
    // What a client that stops reading may leave queued before it is
    // dropped: with capture on the stream is 33 kB/s, so this holds about two
    // minutes of it, or a 30 s utterance with a minute of stream around it.
    static constexpr std::size_t kDefaultQueueLimit = std::size_t{4} << 20;
    // Room kept beside the largest message for the stream around it: half a
    // minute of capture.
    static constexpr std::size_t kTrafficMargin = std::size_t{1} << 20;
    // The limit for a daemon whose largest message is `largest_message`
    // bytes (an utterance of the longest the detector allows, with its
    // pre-roll): a client that reads is never dropped for a message the
    // settings allow. Never below `floor`.
    static constexpr std::size_t queue_limit_for(std::size_t largest_message, std::size_t floor = kDefaultQueueLimit) {
        return largest_message + kTrafficMargin > floor ? largest_message + kTrafficMargin : floor;
    }
    // Messages that arrive before any callback was installed are kept, up to
    // this many (the newest), and handed to the first one.
    static constexpr std::size_t kMaxHeldMessages = 16;
    // How long stop waits for a client to read what is queued for it.
    static constexpr std::chrono::milliseconds kStopDrainLimit{500};

    explicit IPCServer(std::string socket_path, std::size_t queue_limit = kDefaultQueueLimit);
    ~IPCServer();
    IPCServer(const IPCServer&) = delete;
    IPCServer& operator=(const IPCServer&) = delete;

    // Main thread, once. False (with a line on stderr) when the path is
    // unusable, is something other than a socket, or belongs to a server that
    // still answers, or when the socket cannot be created, bound or listened
    // on. Only a stale socket (nobody listening) is replaced.
    [[nodiscard]] bool start();
    // Safe in every state and repeatable; logs "[ipc] Server stopped" each
    // time. First gives a client what is queued for it, up to
    // kStopDrainLimit. Removes the socket file only while it is still the one
    // this server bound.
    void stop();

    // Replaces the callback. On return the previous one is not running and
    // never will again. The first non-empty callback first receives, in
    // order, the messages held since start.
    void set_command_callback(CommandCallback callback);
    // Messages handed to a callback so far. Once it has grown, the callback
    // has returned: tests wait on it instead of sleeping.
    [[nodiscard]] std::uint64_t commands_handled() const { return handled.load(std::memory_order_acquire); }

    // True when the message was written or queued behind earlier ones (it
    // then reaches the client in order unless the client goes); false with
    // no client, or when the client was dropped or had gone. Never waits on
    // the client. A length the header's 32 bits cannot carry is refused with
    // a line, never sent truncated.
    bool send_message(std::uint8_t type, const void* payload, std::uint64_t length);
    bool send_audio_frame(const std::int16_t* samples, std::int32_t count);
    bool send_speech_data(const std::int16_t* samples, std::uint64_t count);
    bool send_vad_start();
    bool send_vad_end();
    // VAD_END and the utterance's AUDIO in one send: a message from another
    // thread (a stream's PIPELINE_ERROR) can never come between them.
    bool send_speech_end(const std::int16_t* samples, std::uint64_t count);
    bool send_amplitude(float level);
    bool send_pipeline_ready();
    bool send_pipeline_error(const std::string& text);

    // Whether a client is in the slot (for tests: a closed client stays
    // until its read thread has seen the end of its stream).
    [[nodiscard]] bool has_client() { return client.occupied(); }
    // Bytes waiting for the current client (for tests and benchmarks).
    [[nodiscard]] std::size_t queued_bytes() const { return client.queued_bytes(); }

private:
    void accept_loop();
    void flush_loop();
    void read_loop(int fd);
    void dispatch(const ReceivedMessage& msg);
    // Leaves the path alone unless nothing is there or it is a stale socket.
    bool prepare_path();
    void remove_own_path();

    std::string socket_path;
    UniqueFd listen_fd;  // written by start before, and stop after, the accept thread
    bool owns_path = false;  // the file at socket_path is the socket we bound (main thread only)
    dev_t bound_dev = 0;
    ino_t bound_ino = 0;
    ClientSlot client;
    std::atomic<bool> running{false};
    std::atomic<std::uint64_t> handled{0};  // release after the callback, pairs with commands_handled()
    std::mutex callback_mutex;              // guards the three below; held while the callback runs
    CommandCallback command_callback;
    bool callback_installed = false;  // a non-empty callback was installed once
    std::vector<ReceivedMessage> held;
    std::thread accept_thread;
    std::thread flush_thread;
    std::thread read_thread;  // written only by the accept thread; joined by stop after it
};
