#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/process_runner.h"
#include "support/test_config.h"

// The daemon's command line: its settings are environment variables, so
// the only arguments are --help and --version, and anything else is refused
// at once rather than starting the microphone.

namespace {

using namespace std::chrono_literals;

struct ArgsCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* says;  // on standard output (status 0) or standard error
};

void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.name; }

class DaemonArguments : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(DaemonArguments, AreAnsweredWithoutStarting) {
    const ArgsCase& c = GetParam();
    ProcessRunner daemon;
    ASSERT_TRUE(daemon.spawn_with_args(OLVARN_DAEMON_PATH, c.args));
    EXPECT_EQ(daemon.wait_exit(10s), c.status);
    const std::string& said = c.status == 0 ? daemon.out() : daemon.err();
    EXPECT_NE(said.find(c.says), std::string::npos) << daemon.out() << daemon.err();
    EXPECT_EQ(daemon.out().find("Olvarn Audio Pipeline"), std::string::npos) << "it started";
}

INSTANTIATE_TEST_SUITE_P(
    Table, DaemonArguments,
    ::testing::Values(ArgsCase{"help", {"--help"}, 0, "VAD_AGGRESSIVENESS"}, ArgsCase{"short_help", {"-h"}, 0, "Usage:"},
                      ArgsCase{"version", {"--version"}, 0, "olvarn-audio " OLVARN_VERSION},
                      ArgsCase{"unknown", {"--device=usbmic"}, 2, "environment variables"}),
    [](const ::testing::TestParamInfo<ArgsCase>& i) { return std::string(i.param.name); });

}  // namespace
