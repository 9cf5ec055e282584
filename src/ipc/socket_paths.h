#pragma once

#include <string>
#include <vector>

// Where a client looks for the daemon's socket when it is not told, in
// order: $IPC_SOCKET_PATH, the system service's "/run/olvarn/audio.sock",
// then the user service's "$XDG_RUNTIME_DIR/olvarn/audio.sock" (where the
// user unit puts it). Empty variables are skipped, duplicates dropped.
std::vector<std::string> default_socket_paths();

// Connects to the first of `paths` that accepts a connection (a stale socket
// file left by a daemon that died is passed over). The connected descriptor
// (close-on-exec) and its path; -1 with `why` naming every path tried and
// its error ("P (No such file or directory), Q (Connection refused)").
struct SocketConnection {
    int fd = -1;
    std::string path;
    std::string why;
};
SocketConnection connect_first(const std::vector<std::string>& paths);

// Connections the daemon listening on `path` holds, from /proc/net/unix (an
// accepted socket carries its listener's path); -1 when that cannot be told
// (no table, or nothing listening there). Only looked at: connecting to
// find out would take the daemon's one client slot.
int other_clients(const std::string& path);
