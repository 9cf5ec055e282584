#pragma once

#include <string>

// The echo delay the daemon measured, for the tools that check a set-up
// (the doctor): one line, the delay in ms, in a file beside the socket
// ("<socket>.echo-delay"), replaced whole on each change so a reader never
// sees half of it, removed when the daemon stops. Only the daemon's own
// directory is written; nothing in it is read back.
//
// One writer thread (the processing thread; a change comes a few times a
// run); stop from the main thread after that thread has ended.
class EchoDelayFile {
public:
    explicit EchoDelayFile(const std::string& socket_path);
    ~EchoDelayFile();
    EchoDelayFile(const EchoDelayFile&) = delete;
    EchoDelayFile& operator=(const EchoDelayFile&) = delete;

    static std::string path_for(const std::string& socket_path) { return socket_path + ".echo-delay"; }

    // False, with one line on stderr for the first failure, when the file
    // could not be written; the daemon goes on.
    bool publish(int delay_ms);
    // Removes the file if this object wrote it. Safe in every state, repeatable.
    void stop();

private:
    std::string path;
    bool written = false;
    bool warned = false;
};
