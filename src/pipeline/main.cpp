#include <pipewire/pipewire.h>

#include <csignal>
#include <cstdio>

#include "pipeline/pipeline.h"
#include "pipeline/run_flag.h"
#include "pipeline/settings.h"

int main() {
    // A service manager gives us a pipe or the journal's socket: each log line
    // must be readable as soon as its event happens.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);

    pw_init(nullptr, nullptr);
    std::signal(SIGINT, signal_handler);
    std::signal(SIGTERM, signal_handler);
    // The terminal that ran us closing: stop in order as for SIGTERM, so the
    // socket is removed and no stale one hides a daemon started after.
    std::signal(SIGHUP, signal_handler);
    // A log on a pipe whose reader has gone (`olvarn-audio | tee log`, then
    // Ctrl-C) must not kill us half-way through shutdown: a failed write is
    // only a lost line. Client sockets use MSG_NOSIGNAL already.
    std::signal(SIGPIPE, SIG_IGN);
    std::printf("=== Olvarn Audio Pipeline ===\n");
    const Settings settings = read_settings();
    return run_pipeline(settings);
}
