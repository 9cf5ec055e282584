#include "ipc/protocol.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

std::int64_t recv_all(int fd, void* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::recv(fd, static_cast<char*>(buf) + got, n - got, MSG_WAITALL);
        if (r > 0) {
            got += static_cast<std::size_t>(r);
        } else if (r == 0) {
            break;
        } else if (errno != EINTR) {
            if (got == 0) return -1;
            break;
        }
    }
    return static_cast<std::int64_t>(got);
}

void encode_header(std::uint8_t type, std::uint32_t length, std::uint8_t out[HEADER_SIZE]) {
    out[0] = type;
    out[1] = static_cast<std::uint8_t>(length);
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length >> 16);
    out[4] = static_cast<std::uint8_t>(length >> 24);
}

MessageHeader decode_header(const std::uint8_t in[HEADER_SIZE]) {
    MessageHeader h{};
    h.type = in[0];
    h.length = static_cast<std::uint32_t>(in[1]) | (static_cast<std::uint32_t>(in[2]) << 8) |
               (static_cast<std::uint32_t>(in[3]) << 16) | (static_cast<std::uint32_t>(in[4]) << 24);
    return h;
}

void encode_float_le(float value, std::uint8_t out[4]) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

float decode_float_le(const std::uint8_t in[4]) {
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= static_cast<std::uint32_t>(in[i]) << (8 * i);
    return std::bit_cast<float>(bits);
}
