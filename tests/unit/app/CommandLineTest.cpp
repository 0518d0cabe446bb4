#include "app/CommandLine.h"

#include <gtest/gtest.h>

namespace qmv {
namespace {

struct ArgsCase {
    std::vector<std::string> args;
    bool ok;
    std::string stationDir;
    bool settingsOnly;
    bool headless;
    double scale;
};

class CommandLineParse : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(CommandLineParse, Parses) {
    const ArgsCase& c = GetParam();
    std::string error;
    const auto cmd = ParseCommandLine(c.args, error);
    ASSERT_EQ(cmd.has_value(), c.ok) << error;
    if (!c.ok) {
        EXPECT_FALSE(error.empty());
        return;
    }
    EXPECT_EQ(cmd->stationDir, c.stationDir);
    EXPECT_EQ(cmd->settingsOnly, c.settingsOnly);
    EXPECT_EQ(cmd->headless, c.headless);
    EXPECT_DOUBLE_EQ(cmd->timeScale, c.scale);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineParse,
    ::testing::Values(ArgsCase{{}, true, "", false, false, 1.0},
                      ArgsCase{{"-s"}, true, "", true, false, 1.0},
                      ArgsCase{{"--station-dir", "/tmp/x", "-s"}, true, "/tmp/x", true, false, 1.0},
                      ArgsCase{
                          {"--station-dir=/tmp/y", "--headless"}, true, "/tmp/y", false, true, 1.0},
                      ArgsCase{{"--time-scale", "50"}, true, "", false, false, 50.0},
                      ArgsCase{{"--time-scale=0.5"}, true, "", false, false, 0.5},
                      // " -s" anywhere on the command line asks for the settings-only start.
                      ArgsCase{{"-silent"}, true, "", true, false, 1.0},
                      // An option's value is not an option.
                      ArgsCase{{"--station-dir", "-sdir"}, true, "-sdir", false, false, 1.0},
                      ArgsCase{{"--time-scale", "0"}, false, "", false, false, 0},
                      ArgsCase{{"--time-scale", "-2"}, false, "", false, false, 0},
                      ArgsCase{{"--time-scale", "fast"}, false, "", false, false, 0},
                      ArgsCase{{"--time-scale", "10x"}, false, "", false, false, 0},
                      ArgsCase{{"--time-scale", "inf"}, false, "", false, false, 0},
                      ArgsCase{{"--time-scale"}, false, "", false, false, 0},
                      ArgsCase{{"--station-dir"}, false, "", false, false, 0},
                      ArgsCase{{"--station-dir="}, false, "", false, false, 0},
                      ArgsCase{{"--headless=1"}, false, "", false, false, 0},
                      ArgsCase{{"--bogus"}, false, "", false, false, 0},
                      ArgsCase{{"file.ini"}, false, "", false, false, 0}));

TEST(CommandLine, HelpAndVersion) {
    std::string error;
    EXPECT_TRUE(ParseCommandLine({"--help"}, error)->showHelp);
    EXPECT_TRUE(ParseCommandLine({"-h"}, error)->showHelp);
    EXPECT_TRUE(ParseCommandLine({"--version"}, error)->showVersion);
    EXPECT_TRUE(ParseCommandLine({"--list-ports"}, error)->listPorts);
    EXPECT_FALSE(ParseCommandLine({"--list-ports=1"}, error).has_value());
    EXPECT_NE(UsageText().find("--station-dir"), std::string::npos);
}

}  // namespace
}  // namespace qmv
