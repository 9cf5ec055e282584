#pragma once

#include <atomic>

// The process-wide run flag: true from start, cleared only by signal_handler
// and never set again. Lock-free because a signal handler stores to it; read
// by main's wait loop and at the top of each processing pass.
extern std::atomic<bool> g_running;
static_assert(std::atomic<bool>::is_always_lock_free);

// Stores false into g_running and nothing else (async-signal-safe).
void signal_handler(int);

// SIGINT and SIGTERM are blocked in the main thread before it starts any
// other (threads inherit the mask, the media library's included), so a
// process-directed stop signal always reaches the main thread, in its wait,
// and never a thread parked in a library call. Blocks them in the caller.
void block_stop_signals();
// Unblocks them in the caller; one that arrived meanwhile is handled at once.
void unblock_stop_signals();
