#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "ipc/protocol.h"

// Called on the server's read thread with every complete client message.
// `payload` is null when `length` is 0 and valid only during the call. Must
// not throw, and must not call set_command_callback.
using CommandCallback = std::function<void(std::uint8_t type, const std::uint8_t* payload, std::uint32_t length)>;

// Unix-domain stream server for one client at a time; the newest connection
// wins. Threads: the accept thread, one read thread per client (at most one
// alive), and any number of senders (each send holds send_mutex).
//
// Descriptor ownership: whoever takes a descriptor out of client_fd (by
// exchange or compare-and-exchange) shuts it down, which ends its read
// thread's receive. The read thread then closes it, so no receive can ever
// run on a closed or reused descriptor number. A descriptor with no read
// thread (not yet started, or ended on an incomplete payload) is marked in
// unowned_fd and closed by its taker instead. Every close happens after the
// descriptor left client_fd and under send_mutex, so no send writes to it.
// Lock order: callback_mutex before send_mutex.
class IPCServer {
public:
    // A send that cannot hand its whole message to the socket within this
    // time drops the client: the processing thread must never be held longer
    // than the microphone ring can buffer (2 s), nor shutdown delayed.
    static constexpr std::chrono::milliseconds kSendTimeout{1000};

    explicit IPCServer(std::string socket_path);
    ~IPCServer();
    IPCServer(const IPCServer&) = delete;
    IPCServer& operator=(const IPCServer&) = delete;

    // Main thread, once. False (with a line on stderr) when the socket cannot
    // be created, bound or listened on, or the path is unusable.
    [[nodiscard]] bool start();
    // Safe in every state and repeatable; logs "[ipc] Server stopped" each time.
    void stop();

    // Replaces the callback. On return the previous one is not running and
    // never will again.
    void set_command_callback(CommandCallback callback);
    // Messages handed to an installed callback so far. Once it has grown, the
    // callback has returned: tests wait on it instead of sleeping.
    [[nodiscard]] std::uint64_t commands_handled() const { return handled.load(std::memory_order_acquire); }

    // True when the whole message went to the socket; false with no client,
    // or when the client was dropped for not taking it.
    bool send_message(std::uint8_t type, const void* payload, std::uint32_t length);
    bool send_audio_frame(const std::int16_t* samples, std::int32_t count);
    bool send_speech_data(const std::int16_t* samples, std::uint64_t count);
    bool send_vad_start();
    bool send_vad_end();
    bool send_amplitude(float level);
    bool send_pipeline_ready();
    bool send_pipeline_error(const std::string& text);

private:
    void accept_loop();
    void read_loop(int fd);
    // Read thread's exit: releases the slot (unless `keep_in_slot`) and
    // closes fd, or leaves the closing to a later taker.
    void finish_reading(int fd, bool keep_in_slot);
    // For whoever took fd out of the slot: shuts it down, and closes it if
    // no read thread will.
    void retire(int fd, bool send_lock_held);
    // Caller holds send_mutex.
    bool write_all(int fd, const void* data, std::size_t size, std::chrono::steady_clock::time_point deadline);

    std::string socket_path;
    int listen_fd = -1;  // written by start before, and stop after, the accept thread
    std::atomic<int> client_fd{-1};
    std::atomic<int> unowned_fd{-1};  // a client descriptor that no read thread will close
    std::atomic<bool> running{false};
    std::atomic<std::uint64_t> handled{0};  // release after the callback, pairs with commands_handled()
    CommandCallback command_callback;  // guarded by callback_mutex
    std::thread accept_thread;
    std::thread read_thread;  // written only by the accept thread; joined by stop after it
    std::mutex send_mutex;    // held across a message's header and payload, and around close()
    std::mutex callback_mutex;  // guards command_callback; held while it runs
};
