/*
 * Saves a buffer in one open, write and close pass; once the open succeeds, the handle is closed
 * whether or not the write worked.
 */
#include "wav_file.h"

#include "audio/audio_format.h"

SNDFILE* open_wav_for_writing(const std::string& path) {
    SF_INFO info{};
    info.samplerate = SAMPLE_RATE;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    return sf_open(path.c_str(), SFM_WRITE, &info);
}

bool write_wav(const std::string& path, const std::int16_t* samples, std::size_t count, std::string* error) {
    SNDFILE* f = open_wav_for_writing(path);
    if (f == nullptr) {
        if (error != nullptr) *error = sf_strerror(nullptr);
        return false;
    }
    // A short count is a failure too: 100 written of 160 gives false.
    bool ok = sf_write_short(f, samples, static_cast<sf_count_t>(count)) == static_cast<sf_count_t>(count);
    // Read before sf_close, which frees f.
    if (!ok && error != nullptr) *error = sf_strerror(f);
    // The header's sizes are written at close: a full disk can fail there too.
    if (sf_close(f) != 0 && ok) {
        // Reached only after a full write, so an earlier write error keeps its message.
        ok = false;
        if (error != nullptr) *error = "the file could not be completed";
    }
    return ok;
}
