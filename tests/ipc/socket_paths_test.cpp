/*
 * Takes one Unix socket listener through three states and checks other_clients() in each: -1
 * before anything is bound, 0 once it listens, 1 after a client is connected and accepted.
 */
#include "ipc/socket_paths.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "support/temp_dir.h"

// How many clients a listener at a path has, told from /proc/net/unix
// without connecting, for paths as users name them.

namespace {

int unix_socket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }

sockaddr_un address(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The zeroed struct and the size less one keep the name terminated; a path too long is cut
    // silently, so bind() would use another name than other_clients() is given.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return a;
}

class OtherClients : public ::testing::TestWithParam<const char*> {};

TEST_P(OtherClients, CountsTheListenersClients) {
    TempDir tmp;
    const std::string dir = tmp.file(GetParam());
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    const std::string path = dir + "/audio.sock";
    EXPECT_EQ(other_clients(path), -1) << "nothing listening";

    const int listener = unix_socket();
    const sockaddr_un a = address(path);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    EXPECT_EQ(other_clients(path), 0);

    const int client = unix_socket();
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    // The accepted socket carries the listener's path, while the connecting one stays unnamed.
    const int accepted = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(other_clients(path), 1);

    ::close(accepted);
    ::close(client);
    ::close(listener);
}

// Double and trailing spaces catch a parser that splits or trims at blanks.
INSTANTIATE_TEST_SUITE_P(Paths, OtherClients, ::testing::Values("plain", "with space", "two  spaces end "),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             std::string n;
                             // Test names can't hold spaces: "with space" becomes "with_space".
                             for (const char* c = i.param; *c != 0; ++c) n += *c == ' ' ? '_' : *c;
                             return n;
                         });

}  // namespace
