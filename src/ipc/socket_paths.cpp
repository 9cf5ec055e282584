#include "ipc/socket_paths.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

std::vector<std::string> default_socket_paths() {
    std::vector<std::string> paths;
    auto add = [&paths](std::string p) {
        if (!p.empty() && std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(std::move(p));
    };
    if (const char* env = std::getenv("IPC_SOCKET_PATH")) add(env);
    add("/run/olvarn/audio.sock");
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
        add(std::string(runtime) + "/olvarn/audio.sock");
    }
    return paths;
}

SocketConnection connect_first(const std::vector<std::string>& paths) {
    SocketConnection c;
    for (const std::string& p : paths) {
        int e = 0;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (p.size() >= sizeof(addr.sun_path)) {
            e = ENAMETOOLONG;
        } else {
            std::memcpy(addr.sun_path, p.data(), p.size());
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
                c.fd = fd;
                c.path = p;
                c.why.clear();
                return c;
            }
            e = errno;
            if (fd >= 0) ::close(fd);
        }
        if (!c.why.empty()) c.why += ", ";
        c.why += p + " (" + std::strerror(e) + ")";
    }
    if (paths.empty()) c.why = "no socket path";
    return c;
}

namespace {

std::string resolved(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

}  // namespace

int other_clients(const std::string& path) {
    std::ifstream table("/proc/net/unix");
    if (!table) return -1;
    const std::string want = resolved(path);
    const std::string base = want.substr(want.rfind('/') + 1);
    std::string line;
    std::getline(table, line);  // the header
    bool listening = false;
    int connected = 0;
    while (std::getline(table, line)) {
        // Num RefCount Protocol Flags Type St Inode Path
        std::istringstream in(line);
        std::string num, refs, protocol, flags, type, state, inode, name;
        if (!(in >> num >> refs >> protocol >> flags >> type >> state >> inode)) continue;
        // The path is the rest of the line, spaces and all.
        if (!std::getline(in >> std::ws, name) || name.empty()) continue;
        // The name first: a desktop has hundreds of sockets.
        const std::size_t slash = name.rfind('/');
        if (name.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, base) != 0) continue;
        if (resolved(name) != want) continue;
        if (std::strtoul(flags.c_str(), nullptr, 16) & 0x10000) {  // __SO_ACCEPTCON: the listener
            listening = true;
        } else if (state == "03") {  // SS_CONNECTED
            ++connected;
        }
    }
    return listening ? connected : -1;
}
