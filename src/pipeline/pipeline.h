#pragma once

#include "pipeline/settings.h"

// The daemon's whole run after the settings are read: brings the components up
// in order, sends PIPELINE_READY, waits in 100 ms slices until g_running is
// cleared, prints "[main] Shutting down...", takes the components down in
// order, calls pw_deinit and prints "[main] Shutdown complete". Returns the
// exit status: 1 when a fatal start-up step fails (its reason already
// printed; pw_deinit is then left to process exit), 0 after a clean shutdown.
// main itself only calls pw_init, installs the signal handler and prints the
// banner.
// `probe`, for measurements only, sees every frame the canceller is given.
class FrameProbe;
int run_pipeline(const Settings& settings, FrameProbe* probe = nullptr);
