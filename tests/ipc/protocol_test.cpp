#include "ipc/protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A byte source that hands out at most `chunk` bytes per call, as a socket
// may, and reports end of stream like recv does.
struct MemorySource {
    const Bytes& data;
    std::size_t pos = 0;
    long operator()(void* buf, std::size_t n) {
        const std::size_t take = std::min(n, data.size() - pos);
        if (take > 0) std::memcpy(buf, data.data() + pos, take);
        pos += take;
        return static_cast<long>(take);
    }
};

TEST(Protocol, HeaderAndFloatAreLittleEndian) {
    std::uint8_t h[HEADER_SIZE];
    encode_header(0x01, 96000, h);
    EXPECT_EQ(Bytes(h, h + 5), (Bytes{0x01, 0x00, 0x77, 0x01, 0x00}));
    const MessageHeader d = decode_header(h);
    const std::uint32_t length = d.length;  // packed: copy before binding a reference
    EXPECT_EQ(d.type, 0x01);
    EXPECT_EQ(length, 96000u);
    std::uint8_t f[4];
    encode_float_le(0.5f, f);
    EXPECT_EQ(Bytes(f, f + 4), (Bytes{0, 0, 0, 0x3F}));
    EXPECT_EQ(decode_float_le(f), 0.5f);
}

struct FrameCase {
    const char* name;
    Bytes stream;
    ReadStatus first;
    std::uint32_t length;
    friend void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }
};

class ReadMessage : public ::testing::TestWithParam<FrameCase> {};

TEST_P(ReadMessage, ClassifiesTheStream) {
    MemorySource src{GetParam().stream};
    ReceivedMessage msg;
    EXPECT_EQ(read_message(src, 16, msg), GetParam().first);
    EXPECT_EQ(msg.length, GetParam().length);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadMessage,
    ::testing::Values(FrameCase{"empty_stream", {}, ReadStatus::Closed, 0},
                      FrameCase{"partial_header", {0x80, 1}, ReadStatus::PartialHeader, 0},
                      FrameCase{"zero_length", {0x80, 0, 0, 0, 0}, ReadStatus::Message, 0},
                      FrameCase{"with_payload", {0x82, 1, 0, 0, 0, 2}, ReadStatus::Message, 1},
                      FrameCase{"too_large", {0x82, 17, 0, 0, 0}, ReadStatus::TooLarge, 17},
                      FrameCase{"short_payload", {0x82, 3, 0, 0, 0, 1}, ReadStatus::IncompletePayload, 3}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
