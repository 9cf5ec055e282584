#pragma once

#include <string>
#include <vector>

// Where a client looks for the daemon's socket when it is not told, in
// order: $IPC_SOCKET_PATH, the system service's "/run/olvarn/audio.sock",
// then the user service's "$XDG_RUNTIME_DIR/olvarn/audio.sock" (where the
// user unit puts it). Empty variables are skipped, duplicates dropped.
std::vector<std::string> default_socket_paths();
// The first of `paths` where a socket is, else the first of them.
std::string first_socket_of(const std::vector<std::string>& paths);
// "A, B or C", for a line that names every path tried.
std::string paths_tried(const std::vector<std::string>& paths);
