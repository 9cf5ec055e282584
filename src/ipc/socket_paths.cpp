#include "ipc/socket_paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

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

std::string first_socket_of(const std::vector<std::string>& paths) {
    for (const std::string& p : paths) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return p;
    }
    return paths.empty() ? std::string() : paths.front();
}

std::string paths_tried(const std::vector<std::string>& paths) {
    std::string out;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i > 0) out += i + 1 == paths.size() ? " or " : ", ";
        out += paths[i];
    }
    return out;
}
