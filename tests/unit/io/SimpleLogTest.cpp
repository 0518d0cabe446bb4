// The simple logs' texts, absolute paths, and the one file that a log path
// without a dot gives both the simple and the detail log.

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "IoTestSupport.h"
#include "io/SimpleLog.h"
#include "log/ResultText.h"

namespace qmv::iotest {
namespace {

TEST(SimpleLog, Texts) {
    EXPECT_EQ(SimpleLogText(true, 43813), "Test Pass!");
    EXPECT_EQ(SimpleLogText(false, 43813), "Test Fail (43813)!");
    EXPECT_EQ(SimpleLogText(false, 0), "Test Fail (0)!");
    EXPECT_EQ(SimpleLogText(false, -5), "Test Fail (-5)!");
    EXPECT_EQ(SimpleLogText(false, INT32_MIN), "Test Fail (-2147483648)!");
    EXPECT_LE(SimpleLogText(false, INT32_MIN).size(), 31u);

    for (const char* yes : {"Test Pass!", "Test Fail (43813)!", "Test Fail (-1)!"}) {
        EXPECT_TRUE(IsSimpleLogText(yes)) << yes;
    }
    for (const char* no : {"", "Test Pass!\r\n", "Test Fail ()!", "Test Fail (-)!",
                           "Test Fail (4x)!", " - 2024-01-01  10:00:00\r\n", "Test Fail (1"}) {
        EXPECT_FALSE(IsSimpleLogText(no)) << no;
    }
}

TEST(SimpleLog, WrittenWholeWithoutLineEnd) {
    TempDir dir;
    const std::string path = dir.File("pass.log");
    WriteFile(path, "an older and much longer content\r\n");
    ASSERT_TRUE(WriteSimpleLog(path, "Test Pass!", false));
    EXPECT_EQ(ReadFile(path), "Test Pass!");
    EXPECT_FALSE(WriteSimpleLog(dir.File("missing/pass.log"), "Test Pass!", false));
}

// Whichever of the two logs of a verdict comes first, the path holds the
// verdict text and the detail log sits beside it as "<path>_2".
TEST(SimpleLog, ADotlessPathEndsAlikeInBothOrders) {
    const std::string detail = " - 2024-05-02  09:30:15\n - Step 01 - Check SD Card\n";
    const std::string detailCrlf = " - 2024-05-02  09:30:15\r\n - Step 01 - Check SD Card\r\n";
    for (const bool simpleFirst : {true, false}) {
        SCOPED_TRACE(simpleFirst ? "simple log first" : "detail log first");
        TempDir dir;
        const std::string path = dir.File("fail");
        std::string detailPath;
        if (simpleFirst) {
            ASSERT_TRUE(WriteSimpleLog(path, "Test Fail (43813)!", true));
            detailPath = WriteDetailLog(path, detail);
        } else {
            detailPath = WriteDetailLog(path, detail);
            ASSERT_TRUE(WriteSimpleLog(path, "Test Fail (43813)!", true));
        }
        // The name the detail log reports is where its text stays, whichever
        // log came first: the console prints it.
        EXPECT_EQ(detailPath, path + "_2");
        EXPECT_EQ(ReadFile(path), "Test Fail (43813)!");
        EXPECT_EQ(ReadFile(path + "_2"), detailCrlf);
        EXPECT_FALSE(Exists(path + "_3"));
    }
}

TEST(SimpleLog, ADotlessPathReplacesTheLastVerdictAndKeepsEveryDetailLog) {
    TempDir dir;
    const std::string path = dir.File("log");
    ASSERT_TRUE(WriteSimpleLog(path, "Test Pass!", true));
    ASSERT_TRUE(WriteSimpleLog(path, "Test Fail (1)!", true));
    EXPECT_EQ(ReadFile(path), "Test Fail (1)!");
    EXPECT_FALSE(Exists(path + "_2"));

    // Two detail logs of earlier verdicts already beside it.
    WriteFile(path + "_2", "first detail");
    ::unlink(path.c_str());
    WriteFile(path, "second detail");
    ASSERT_TRUE(WriteSimpleLog(path, "Test Pass!", true));
    EXPECT_EQ(ReadFile(path), "Test Pass!");
    EXPECT_EQ(ReadFile(path + "_2"), "first detail");
    EXPECT_EQ(ReadFile(path + "_3"), "second detail");
    // No temporary file is left behind.
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir.Path())) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 3u);
}

}  // namespace
}  // namespace qmv::iotest
