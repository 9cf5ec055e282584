#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

// Framing shared by both directions: a packed 5-byte header (type, then a
// little-endian payload length) followed by the payload. No magic, version or
// checksum; boundaries come from `length` alone.

enum class MessageType : std::uint8_t {
    AUDIO = 0x01,
    VAD_START = 0x02,
    VAD_END = 0x03,
    AMPLITUDE = 0x04,
    PIPELINE_READY = 0x05,
    PIPELINE_ERROR = 0x06,
};

enum CommandCode : std::uint8_t {
    CMD_START_CAPTURE = 0x80,
    CMD_STOP_CAPTURE = 0x81,
    CMD_SET_VAD_MODE = 0x82,
};

#pragma pack(push, 1)
struct MessageHeader {
    std::uint8_t type;
    std::uint32_t length;  // unaligned on the wire; use the helpers below
};
#pragma pack(pop)

constexpr std::size_t HEADER_SIZE = 5;
static_assert(sizeof(MessageHeader) == HEADER_SIZE);

// The defined commands carry at most one byte; 4 KiB leaves room for future
// commands while bounding what a client can make the read thread allocate.
constexpr std::uint32_t MAX_COMMAND_PAYLOAD = 4096;

// Audio payloads are the samples' own bytes, which are little-endian only on a
// little-endian host. Every target of this daemon is one.
static_assert(std::endian::native == std::endian::little,
              "AUDIO payloads are sent as the host's int16 bytes");

void encode_header(std::uint8_t type, std::uint32_t length, std::uint8_t out[HEADER_SIZE]);
MessageHeader decode_header(const std::uint8_t in[HEADER_SIZE]);
void encode_float_le(float value, std::uint8_t out[4]);
float decode_float_le(const std::uint8_t in[4]);

// recv with MSG_WAITALL, resumed after interrupted calls: returns n, fewer
// at the end of the stream, 0 if it had already ended, -1 (errno set) on an
// error before any byte arrived. With a receive timeout set, a timeout is
// such an error (EAGAIN).
std::int64_t recv_all(int fd, void* buf, std::size_t n);

enum class ReadStatus {
    Message,            // a whole message is in type/payload
    Closed,             // end of stream before a header
    PartialHeader,      // 1..4 header bytes, then end of stream or an error
    Error,              // the first header receive failed; errno is set
    TooLarge,           // header announced more than the caller's limit
    IncompletePayload,  // the payload came up short
};

struct ReceivedMessage {
    std::uint8_t type = 0;
    std::uint32_t length = 0;
    std::vector<std::uint8_t> payload;  // zero-filled to `length`, then read
};

// Reads one message. `recv_exact(buf, n)` behaves like recv(fd, buf, n,
// MSG_WAITALL): it returns n, fewer bytes at the end of the stream, 0 when the
// stream had already ended, or -1 on an error. The daemon's read thread, the
// tools and the fuzzer share this one framer.
template <typename RecvExact>
ReadStatus read_message(RecvExact&& recv_exact, std::uint32_t max_payload, ReceivedMessage& msg) {
    std::uint8_t header[HEADER_SIZE];
    const std::int64_t got = static_cast<std::int64_t>(recv_exact(header, HEADER_SIZE));
    if (got == 0) return ReadStatus::Closed;
    if (got < 0) return ReadStatus::Error;
    if (got < static_cast<std::int64_t>(HEADER_SIZE)) return ReadStatus::PartialHeader;
    const MessageHeader h = decode_header(header);
    msg.type = h.type;
    msg.length = h.length;
    msg.payload.clear();
    if (h.length > max_payload) return ReadStatus::TooLarge;
    if (h.length == 0) return ReadStatus::Message;
    msg.payload.assign(h.length, 0);
    const std::int64_t body = static_cast<std::int64_t>(recv_exact(msg.payload.data(), h.length));
    if (body != static_cast<std::int64_t>(h.length)) return ReadStatus::IncompletePayload;
    return ReadStatus::Message;
}
