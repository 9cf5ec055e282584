#include "pipeline/run_flag.h"

std::atomic<bool> g_running{true};

void signal_handler(int) { g_running.store(false); }
