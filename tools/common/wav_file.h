#pragma once

#include <sndfile.h>

#include <cstddef>
#include <cstdint>
#include <string>

// 16 kHz mono 16-bit WAV files, the daemon's own format, for the tools and
// the tests. Null or false on failure (sf_strerror(nullptr) tells why).
SNDFILE* open_wav_for_writing(const std::string& path);
// On failure `error`, when given, says why (the library's or the system's words).
bool write_wav(const std::string& path, const std::int16_t* samples, std::size_t count, std::string* error = nullptr);
