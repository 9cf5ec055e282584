#include "ipc/echo_delay_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

EchoDelayFile::EchoDelayFile(const std::string& socket_path) : path(path_for(socket_path)) {}

EchoDelayFile::~EchoDelayFile() { stop(); }

bool EchoDelayFile::publish(int delay_ms) {
    const std::string tmp = path + ".new";
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%d\n", delay_ms);
    // O_NOFOLLOW: never written through a link someone left at that name;
    // O_NONBLOCK: a FIFO left there fails at once instead of holding the
    // processing thread until someone reads it.
    int err = 0;
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) {
        err = errno;
    } else {
        if (::write(fd, text, static_cast<std::size_t>(n)) != n) err = errno != 0 ? errno : EIO;
        if (::close(fd) != 0 && err == 0) err = errno;
    }
    if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) {
        if (!warned) std::fprintf(stderr, "[aec] Cannot write %s: %s\n", path.c_str(), std::strerror(err));
        warned = true;
        if (fd >= 0) (void)::unlink(tmp.c_str());
        return false;
    }
    written = true;
    return true;
}

void EchoDelayFile::stop() {
    if (!written) return;
    (void)::unlink(path.c_str());
    written = false;
}
