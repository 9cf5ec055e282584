#include "ipc/client_slot.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// A write that fails for a reason other than a full socket or a closed peer
// (ENOBUFS, ENOMEM; here ENOTSOCK, which a pipe put in the socket's place
// gives) takes the client out with the drop line: a client that was sent part
// of a message would otherwise read the middle of one as a header.
struct WriteFailureCase {
    const char* name;
    bool part_way;  // the failure comes while part of a message is queued
    friend void PrintTo(const WriteFailureCase& c, std::ostream* os) { *os << c.name; }
};

class WriteFailures : public ::testing::TestWithParam<WriteFailureCase> {};

TEST_P(WriteFailures, TakeTheClientOutWithTheDropLine) {
    const WriteFailureCase& c = GetParam();
    ClientSlot slot(std::size_t{64} << 20);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const std::uint8_t header[5] = {1, 0, 0, 1, 0};
    const std::vector<std::uint8_t> payload(65536, 7);
    testing::internal::CaptureStderr();
    if (c.part_way) {
        slot.attach(pair[0]);
        // The peer reads nothing: the socket fills and a message is left
        // half written, the rest queued.
        ClientSlot::SendResult r = ClientSlot::SendResult::Sent;
        while (r == ClientSlot::SendResult::Sent) r = slot.send(header, 5, payload.data(), payload.size());
        ASSERT_EQ(r, ClientSlot::SendResult::Queued);
        ASSERT_GT(slot.queued_bytes(), 0u);
        ASSERT_EQ(::dup2(pipe_fds[1], pair[0]), pair[0]);  // the same number, now not a socket
        slot.flush();
    } else {
        slot.attach(::dup(pipe_fds[1]));
        EXPECT_EQ(slot.send(header, 5, payload.data(), payload.size()), ClientSlot::SendResult::Dropped);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("[ipc] Client not reading, dropping it (send failed: ", 0), 0u) << err;
    EXPECT_FALSE(slot.occupied());
    EXPECT_EQ(slot.queued_bytes(), 0u);
    EXPECT_EQ(slot.send(header, 5, nullptr, 0), ClientSlot::SendResult::NoClient);
    ::close(pair[1]);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

INSTANTIATE_TEST_SUITE_P(Table, WriteFailures,
                         ::testing::Values(WriteFailureCase{"first_write", false}, WriteFailureCase{"part_way", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A peer that closed is a disconnect, not a drop: the slot keeps the client
// for its read thread to release, and says nothing.
TEST(ClientSlot, AClosedPeerIsGoneWithoutALine) {
    ClientSlot slot(std::size_t{4} << 20);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    slot.attach(pair[0]);
    ::close(pair[1]);
    const std::uint8_t header[5] = {4, 4, 0, 0, 0};
    const float level = 0.5f;
    testing::internal::CaptureStderr();
    EXPECT_EQ(slot.send(header, 5, &level, 4), ClientSlot::SendResult::Gone);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(slot.occupied());
}

}  // namespace
