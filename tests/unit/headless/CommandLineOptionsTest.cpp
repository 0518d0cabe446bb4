// The console station's options of the command line.
#include <gtest/gtest.h>

#include "app/CommandLine.h"

namespace qmv {
namespace {

struct OptionCase {
    std::vector<std::string> args;
    bool ok;
    std::string profile;
    std::string barcode;
    int maxReaders;
    double duration;
    bool quiet;
};

class HeadlessOptionParse : public ::testing::TestWithParam<OptionCase> {};

TEST_P(HeadlessOptionParse, Parses) {
    const OptionCase& c = GetParam();
    std::string error;
    const auto cmd = ParseCommandLine(c.args, error);
    ASSERT_EQ(cmd.has_value(), c.ok) << error;
    if (!cmd) {
        EXPECT_FALSE(error.empty());
        return;
    }
    EXPECT_EQ(cmd->autoOperator, c.profile);
    EXPECT_EQ(cmd->autoBarcode, c.barcode);
    EXPECT_EQ(cmd->maxReaders, c.maxReaders);
    EXPECT_DOUBLE_EQ(cmd->durationSeconds, c.duration);
    EXPECT_EQ(cmd->quiet, c.quiet);
}

const std::string W = "--sim-world=/w";

INSTANTIATE_TEST_SUITE_P(
    Cases, HeadlessOptionParse,
    ::testing::Values(
        OptionCase{{"--headless"}, true, "", "", 0, 0, false},
        OptionCase{{W, "--auto-operator", "good"}, true, "good", "", 0, 0, false},
        OptionCase{{"--auto-operator=wrong-card", W}, true, "wrong-card", "", 0, 0, false},
        OptionCase{{W, "--auto-operator", "slow"}, true, "slow", "", 0, 0, false},
        OptionCase{{W, "--auto-operator", "none"}, true, "none", "", 0, 0, false},
        OptionCase{{W, "--auto-operator", "good,barcode=SN%n"}, true, "good", "SN%n", 0, 0, false},
        OptionCase{{W, "--auto-operator", "good,model=smartcard,barcode=A,B"},
                   true,
                   "good",
                   "A,B",
                   0,
                   0,
                   false},
        OptionCase{{W, "--auto-operator", "good,model="}, false, "", "", 0, 0, false},
        OptionCase{
            {"--max-readers", "4", "--duration", "90", "--quiet"}, true, "", "", 4, 90, true},
        OptionCase{{"--duration=0.5"}, true, "", "", 0, 0.5, false},
        // The operator acts on a simulated line only.
        OptionCase{{"--auto-operator", "good"}, false, "", "", 0, 0, false},
        OptionCase{{W, "--auto-operator", "fast"}, false, "", "", 0, 0, false},
        OptionCase{{W, "--auto-operator", "good,barcode="}, false, "", "", 0, 0, false},
        OptionCase{{W, "--auto-operator", "good,scan=1"}, false, "", "", 0, 0, false},
        OptionCase{{W, "--auto-operator"}, false, "", "", 0, 0, false},
        OptionCase{{"--max-readers", "0"}, false, "", "", 0, 0, false},
        OptionCase{{"--max-readers", "-3"}, false, "", "", 0, 0, false},
        OptionCase{{"--max-readers", "2x"}, false, "", "", 0, 0, false},
        OptionCase{{"--max-readers", "99999999"}, false, "", "", 0, 0, false},
        OptionCase{{"--duration", "0"}, false, "", "", 0, 0, false},
        OptionCase{{"--duration", "soon"}, false, "", "", 0, 0, false},
        OptionCase{{"--duration", "nan"}, false, "", "", 0, 0, false},
        OptionCase{{"--quiet=1"}, false, "", "", 0, 0, false}));

TEST(HeadlessOptionUsage, NamesEveryOption) {
    const std::string usage = UsageText();
    for (const char* option : {"--auto-operator", "--max-readers", "--duration", "--quiet"}) {
        EXPECT_NE(usage.find(option), std::string::npos) << option;
    }
}

}  // namespace
}  // namespace qmv
