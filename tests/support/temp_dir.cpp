/*
 * Makes a uniquely named directory with mkdtemp, which rewrites the trailing X's in place, and
 * deletes the whole tree on destruction; an empty TMPDIR counts as unset.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/olvarn-test-XXXXXX";
    if (::mkdtemp(templ.data()) != nullptr) dir = templ;
}

TempDir::~TempDir() {
    if (dir.empty()) return;
    std::error_code ignored;  // a test that failed half-way may leave anything
    std::filesystem::remove_all(dir, ignored);
}
