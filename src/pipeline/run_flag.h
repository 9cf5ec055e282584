#pragma once

#include <atomic>

// The process-wide run flag: true from start, cleared only by signal_handler
// and never set again. Lock-free because a signal handler stores to it; read
// by main's wait loop and at the top of each processing pass.
extern std::atomic<bool> g_running;
static_assert(std::atomic<bool>::is_always_lock_free);

// Stores false into g_running and nothing else (async-signal-safe).
void signal_handler(int);
