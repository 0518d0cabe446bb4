#include "app/CommandLine.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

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

// A value that cannot work is refused with the range that can.
TEST(CommandLine, RefusalsStateWhatIsAccepted) {
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--time-scale", "1e-300"}, "--time-scale needs a number from 0.01 to 1000, not '1e-300'"},
        {{"--time-scale", "1e5"}, "from 0.01 to 1000"},
        {{"--max-readers", "10000000"}, "--max-readers needs a whole number from 1 to 1000000"},
        {{"--duration", "2147483"}, "above 0 and at most 1000000"},
        {{"--sim-world=/w", "--auto-operator", "good,barcode="}, "barcode= needs the text to type"},
        {{"--reader-library", "generic"}, "--reader-library needs maker or std, not 'generic'"},
        // Two reader libraries never meet: a simulated line has its own.
        {{"--reader-library=std", "--sim-world", "/w"},
         "a simulated line (--sim-world) has its own"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(ParseCommandLine(c.args, error).has_value()) << c.args[1];
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
    std::string error;
    EXPECT_DOUBLE_EQ(ParseCommandLine({"--time-scale", "0.01"}, error)->timeScale, 0.01);
    EXPECT_DOUBLE_EQ(ParseCommandLine({"--time-scale", "1000"}, error)->timeScale, 1000.0);
    EXPECT_EQ(ParseCommandLine({}, error)->readerLibrary, "maker");
    EXPECT_EQ(ParseCommandLine({"--reader-library", "std"}, error)->readerLibrary, "std");
    EXPECT_EQ(
        ParseCommandLine({"--reader-library=maker", "--sim-world", "/w"}, error)->readerLibrary,
        "maker");
}

TEST(CommandLine, HelpAndVersion) {
    std::string error;
    EXPECT_TRUE(ParseCommandLine({"--help"}, error)->showHelp);
    EXPECT_TRUE(ParseCommandLine({"-h"}, error)->showHelp);
    EXPECT_TRUE(ParseCommandLine({"--version"}, error)->showVersion);
    EXPECT_TRUE(ParseCommandLine({"--list-ports"}, error)->listPorts);
    EXPECT_FALSE(ParseCommandLine({"--list-ports=1"}, error).has_value());
    EXPECT_NE(UsageText().find("--station-dir"), std::string::npos);
}

// Each option the usage explains appears in its synopsis exactly as
// explained, arguments and sub-options included.
TEST(CommandLine, SynopsisShowsEveryOptionAsExplained) {
    const std::string usage = UsageText();
    const size_t blank = usage.find("\n\n");
    ASSERT_NE(blank, std::string::npos) << usage;
    const std::string synopsis = usage.substr(0, blank);
    std::istringstream body(usage.substr(blank));
    std::string line;
    int explained = 0;
    while (std::getline(body, line)) {
        if (line.rfind("  -", 0) != 0) {
            continue;
        }
        const size_t end = line.find("  ", 2);
        const std::string form = line.substr(2, end == std::string::npos ? end : end - 2);
        EXPECT_NE(synopsis.find(form), std::string::npos) << form << "\n" << synopsis;
        ++explained;
    }
    EXPECT_GE(explained, 15);
}

}  // namespace
}  // namespace qmv
