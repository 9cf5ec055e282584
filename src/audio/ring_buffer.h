#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Single-producer single-consumer ring of samples. The producer is a media
// server's real-time callback, so write() never blocks, allocates or makes a
// system call. Indices count samples since construction and are never reduced
// modulo the capacity: full and empty are told apart by their difference, so
// every slot is usable.
template <typename T, std::size_t Capacity>
class alignas(64) RingBuffer {
    static_assert(Capacity > 0 && (Capacity & (Capacity - 1)) == 0,
                  "capacity must be a power of two so a slot is index & mask");
    static_assert(std::atomic<std::uint64_t>::is_always_lock_free,
                  "the indices are shared with a real-time thread");

public:
    static constexpr std::size_t kCapacity = Capacity;

    RingBuffer() = default;
    // Non-copyable and non-movable: producer and consumer hold its address.
    RingBuffer(const RingBuffer&) = delete;
    RingBuffer& operator=(const RingBuffer&) = delete;

    // Producer only. Stores all `count` samples or none: a chunk that does not
    // fit is refused whole, so the oldest samples are never overwritten.
    [[nodiscard]] bool write(const T* src, std::uint64_t count) {
        const std::uint64_t h = head.load(std::memory_order_relaxed);
        // Pairs with the consumer's release store of tail: slots it has read
        // are free to overwrite.
        const std::uint64_t t = tail.load(std::memory_order_acquire);
        if (Capacity - (h - t) < count) return false;
        const std::uint64_t pos = h & kMask;
        const std::uint64_t room = Capacity - pos;
        if (room < count) {
            std::memcpy(buffer + pos, src, room * sizeof(T));
            std::memcpy(buffer, src + room, (count - room) * sizeof(T));
        } else if (count > 0) {
            std::memcpy(buffer + pos, src, count * sizeof(T));
        }
        // Pairs with the consumer's acquire load of head: the samples are
        // visible before the new head is.
        head.store(h + count, std::memory_order_release);
        return true;
    }

    // Consumer only. Copies up to `max` of the oldest samples; returns how many.
    [[nodiscard]] std::uint64_t read(T* dst, std::uint64_t max) {
        const std::uint64_t t = tail.load(std::memory_order_relaxed);
        // Pairs with the producer's release store of head.
        const std::uint64_t h = head.load(std::memory_order_acquire);
        if (h == t) return 0;
        const std::uint64_t n = (h - t) < max ? (h - t) : max;
        const std::uint64_t pos = t & kMask;
        const std::uint64_t first = (Capacity - pos) < n ? (Capacity - pos) : n;
        std::memcpy(dst, buffer + pos, first * sizeof(T));
        if (first < n) std::memcpy(dst + first, buffer, (n - first) * sizeof(T));
        // Pairs with the producer's acquire load of tail: we are done with
        // these slots before it may reuse them.
        tail.store(t + n, std::memory_order_release);
        return n;
    }

    // Consumer only. Drops up to `max` of the oldest samples unread; returns
    // how many.
    std::uint64_t discard(std::uint64_t max) {
        const std::uint64_t t = tail.load(std::memory_order_relaxed);
        const std::uint64_t h = head.load(std::memory_order_acquire);
        const std::uint64_t n = (h - t) < max ? (h - t) : max;
        // Release as in read(): the producer may reuse the slots.
        tail.store(t + n, std::memory_order_release);
        return n;
    }

    // Producer side: room for this many samples; only grows until the next
    // write, since the consumer can only free slots.
    [[nodiscard]] std::uint64_t free_space() const {
        // Pairs with the consumer's release store of tail, as in write().
        return Capacity - (head.load(std::memory_order_relaxed) - tail.load(std::memory_order_acquire));
    }

    // Consumer side: samples written and not yet read.
    [[nodiscard]] std::uint64_t available() const {
        const std::uint64_t h = head.load(std::memory_order_acquire);
        return h - tail.load(std::memory_order_relaxed);
    }

private:
    static constexpr std::uint64_t kMask = Capacity - 1;
    static constexpr std::size_t kCacheLine = 64;

    T buffer[Capacity];
    // Each index alone on its cache line (the class alignment keeps tail's line
    // private too), so producer and consumer updates do not false-share.
    alignas(kCacheLine) std::atomic<std::uint64_t> head{0};
    alignas(kCacheLine) std::atomic<std::uint64_t> tail{0};
};
