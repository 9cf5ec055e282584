#pragma once

#include <cstdint>
#include <string>
#include <vector>

using Samples = std::vector<std::int16_t>;

// Speech fixtures made by the ctest fixture "speech" (espeak-ng + sox).
std::string fixture_path(const std::string& name);
// 16 kHz mono 16-bit file through libsndfile; empty on failure.
Samples read_wav(const std::string& path);
bool write_wav(const std::string& path, const Samples& samples);

// Deterministic white noise whose RMS is `rms` (in sample units).
Samples white_noise(std::size_t n, double rms, std::uint32_t seed);
// RMS of the samples whose 10 ms frame is above a tenth of full level: the
// level of the speech itself, without its pauses.
double active_rms(const Samples& s);
// Index of the first and one past the last sample whose magnitude exceeds
// `threshold`.
std::size_t first_above(const Samples& s, int threshold);
std::size_t last_above(const Samples& s, int threshold);
// Adds b into a (saturating), starting at offset.
void mix_into(Samples& a, const Samples& b, std::size_t offset);
double energy_db(const Samples& s, std::size_t begin, std::size_t end);
