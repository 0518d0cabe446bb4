#include "app/StationApp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "flow/ResultCode.h"
#include "platform/FileHelpers.h"

namespace qmv {
namespace {

class StationAppTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qmv-app-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        SetProgramDir(dir_);
        g_nResultCode = 0;
    }
    void TearDown() override {
        g_nResultCode = 0;
        std::filesystem::remove_all(dir_);
    }

    std::string dir_;
};

// An exit status keeps 8 bits: a code such as 41728 would read as 0, a pass.
TEST_F(StationAppTest, ExitStatusNeverTurnsAFailureIntoAPass) {
    for (const int32_t code : {0, 41728, 43813, 42802, 256}) {
        CommandLine cmd;
        cmd.settingsOnly = true;
        StationApp app(cmd);
        EXPECT_FALSE(app.InitInstance());
        g_nResultCode = code;
        ::testing::internal::CaptureStderr();
        const int status = app.ExitInstance();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, code == 0 ? 0 : 1) << code;
        EXPECT_TRUE(err.ends_with("result code " + std::to_string(code) + "\n")) << err;
    }
}

TEST(ResultCode, FirstStepFailureThenLatestError) {
    g_nResultCode = 0;
    NoteStepFailure(41702);
    NoteStepFailure(41704);
    EXPECT_EQ(g_nResultCode.load(), 41702);
    NoteErrorLine(43803);
    NoteErrorLine(43813);
    EXPECT_EQ(g_nResultCode.load(), 43813);
    NoteStepFailure(41702);
    EXPECT_EQ(g_nResultCode.load(), 43813);
    g_nResultCode = 0;
}

}  // namespace
}  // namespace qmv
