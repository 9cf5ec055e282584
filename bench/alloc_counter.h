#pragma once

#include <atomic>
#include <cstdint>

// Heap allocations made by this process since start (operator new).
extern std::atomic<std::uint64_t> g_allocations;
