#include "ipc/echo_delay_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "support/temp_dir.h"

// The echo delay beside the socket, written from the processing thread:
// it may fail, but never blocks that thread nor writes through a trap.

namespace {

std::string contents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(EchoDelayFile, PublishesAndRemovesItsFile) {
    TempDir tmp;
    const std::string socket = tmp.file("audio.sock");
    {
        EchoDelayFile file(socket);
        ASSERT_TRUE(file.publish(40));
        EXPECT_EQ(contents(EchoDelayFile::path_for(socket)), "40\n");
        ASSERT_TRUE(file.publish(200));
        EXPECT_EQ(contents(EchoDelayFile::path_for(socket)), "200\n");
    }
    EXPECT_NE(::access(EchoDelayFile::path_for(socket).c_str(), F_OK), 0) << "left behind";
}

// A FIFO left at the temporary name: opening it to write would wait for a
// reader for ever, and with it every frame after.
TEST(EchoDelayFile, AFifoInTheWayFailsAtOnce) {
    TempDir tmp;
    const std::string socket = tmp.file("audio.sock");
    const std::string fifo = EchoDelayFile::path_for(socket) + ".new";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EchoDelayFile file(socket);
    auto published = std::async(std::launch::async, [&] { return file.publish(40); });
    if (published.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Let it go, so that the test ends.
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ADD_FAILURE() << "publish blocked on a FIFO";
        published.wait();
        ::close(reader);
        return;
    }
    EXPECT_FALSE(published.get());
}

TEST(EchoDelayFile, ALinkInTheWayIsNotFollowed) {
    TempDir tmp;
    const std::string socket = tmp.file("audio.sock");
    const std::string target = tmp.file("elsewhere");
    { std::ofstream(target) << "mine\n"; }
    ASSERT_EQ(::symlink(target.c_str(), (EchoDelayFile::path_for(socket) + ".new").c_str()), 0);
    EchoDelayFile file(socket);
    EXPECT_FALSE(file.publish(40));
    EXPECT_EQ(contents(target), "mine\n");
}

}  // namespace
