#pragma once

#include <string>

// A private directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes, whatever the test's outcome.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Empty when the directory could not be made.
    [[nodiscard]] const std::string& path() const { return dir; }
    [[nodiscard]] std::string file(const std::string& name) const { return dir + "/" + name; }

private:
    std::string dir;
};
