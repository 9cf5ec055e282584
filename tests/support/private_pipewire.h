#pragma once

#include <string>

// Points this process (and the programs it starts) at the private PipeWire
// server that the test fixture runs.
void use_private_pipewire();
std::string daemon_path();
// Plays a sound file into the virtual microphone (or, with `to_speakers`,
// into the default output) and waits until it has been played. False if
// pw-play failed or took longer than `timeout_s`.
bool play_file(const std::string& path, bool to_speakers = false, int timeout_s = 60);
// The same into the node named `target`.
bool play_file_to(const std::string& path, const std::string& target, int timeout_s = 60);
// Shell out and wait; returns the exit status.
int run_command(const std::string& command);
