#pragma once

#include "pipeline/settings.h"

// Brings the pipeline up in order, waits while g_running holds, and takes it
// down in order. Returns the process's exit status: 1 when a fatal start-up
// step fails (its reason already printed), 0 after a clean shutdown. The wait
// and the frame around it (pw_init/pw_deinit, the shutdown lines) are main's.
int run_pipeline(const Settings& settings);
