// Feeds arbitrary byte streams, cut into arbitrary receive sizes, to the
// framer the server's read thread uses, and checks what it hands on.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ipc/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks how many bytes one receive returns (1..16, or
    // everything asked for), as a socket may split a stream anywhere.
    const std::size_t step = data[0] % 17;
    const std::uint8_t* stream = data + 1;
    const std::size_t len = size - 1;
    std::size_t pos = 0;
    auto recv_exact = [&](void* buf, std::size_t n) -> std::int64_t {
        // MSG_WAITALL semantics: keep receiving until n bytes or the end.
        std::size_t got = 0;
        while (got < n && pos < len) {
            std::size_t take = step == 0 ? n - got : std::min(step, n - got);
            take = std::min(take, len - pos);
            std::memcpy(static_cast<std::uint8_t*>(buf) + got, stream + pos, take);
            pos += take;
            got += take;
        }
        return static_cast<std::int64_t>(got);
    };
    ReceivedMessage msg;
    for (;;) {
        const std::size_t before = pos;
        const ReadStatus st = read_message(recv_exact, MAX_COMMAND_PAYLOAD, msg);
        if (st != ReadStatus::Message) {
            if (st == ReadStatus::TooLarge && msg.length <= MAX_COMMAND_PAYLOAD) std::abort();
            break;
        }
        // A whole message consumed exactly its header and payload.
        if (pos - before != HEADER_SIZE + msg.length || msg.payload.size() != msg.length) std::abort();
        if (msg.length > MAX_COMMAND_PAYLOAD) std::abort();
    }
    return 0;
}
