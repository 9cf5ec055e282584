#include "pipeline/run_flag.h"

#include <pthread.h>

#include <csignal>

std::atomic<bool> g_running{true};

void signal_handler(int) { g_running.store(false); }

namespace {
void mask_stop_signals(int how) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(how, &set, nullptr);
}
}  // namespace

void block_stop_signals() { mask_stop_signals(SIG_BLOCK); }

void unblock_stop_signals() { mask_stop_signals(SIG_UNBLOCK); }
