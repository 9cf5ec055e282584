/*
 * Redirects the environment to the test's own PipeWire and D-Bus sockets and plays files there
 * through shell commands. Call use_private_pipewire before starting programs, since children
 * inherit the environment as it is then.
 */
#include "support/private_pipewire.h"

#include <cstdlib>
#include <sys/wait.h>

#include "support/test_config.h"

void use_private_pipewire() {
    ::setenv("XDG_RUNTIME_DIR", OLVARN_PW_DIR, 1);
    ::setenv("PIPEWIRE_RUNTIME_DIR", OLVARN_PW_DIR, 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" OLVARN_PW_DIR "/bus", 1);
    ::unsetenv("PIPEWIRE_REMOTE");
}

std::string daemon_path() { return OLVARN_DAEMON_PATH; }

int run_command(const std::string& command) {
    // A shell ended by a signal has no exit status and gives -1.
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool play_file(const std::string& path, bool to_speakers, int timeout_s) {
    return play_file_to(path, to_speakers ? "spk" : "micfeed", timeout_s);
}

bool play_file_to(const std::string& path, const std::string& target, int timeout_s) {
    // timeout exits with 124 when it expires, so lateness reads as failure.
    return run_command("timeout " + std::to_string(timeout_s) + " pw-play --target " + target + " '" + path + "'") == 0;
}
