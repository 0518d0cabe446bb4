// The outputs of a finished test made from its record: the detail log of a
// pass or a fail, from the text the worker's recorder kept.

#include "engine/VerdictOutputs.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "engine/ReaderRecorder.h"
#include "flow/UcrMpConfig.h"
#include "platform/Messages.h"

namespace qmv {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kCheckSd = 41702;  // "Check SD Card"

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class DetailLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "qmv-detail-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        config_.m_strPassLogFile = dir_ + "/pass.log";
        config_.m_strFailLogFile = dir_ + "/fail.log";
    }
    void TearDown() override { fs::remove_all(dir_); }

    void Send(uint32_t message, uintptr_t w = 0) { recorder_.Post(message, w); }
    void TypeBarcode(const std::string& barcode) {
        Send(WM_RESULT_INPUT_BEGIN);
        for (const char b : barcode) {
            Send(WM_RESULT_INPUT_CHAR, static_cast<uintptr_t>(b));
        }
        Send(WM_RESULT_INPUT_END);
        Send(WM_RESULT_BARCODE);
    }
    // The record of the verdict, ended at 09:30:15 on 2 May 2012 (local).
    TestRecord Finish(TestRecord::Verdict verdict) {
        CReaderRecorder::Reader reader;
        reader.operatorId = "OP1";
        reader.logsEnabled = config_.m_bPassLog == 1 || config_.m_bFailLog == 1;
        TestRecord record = recorder_.TakeRecord(verdict, reader);
        std::tm end{};
        end.tm_year = 112;
        end.tm_mon = 4;
        end.tm_mday = 2;
        end.tm_hour = 9;
        end.tm_min = 30;
        end.tm_sec = 15;
        end.tm_isdst = -1;
        record.endMs = static_cast<int64_t>(std::mktime(&end)) * 1000 + 999;
        return record;
    }

    std::string dir_;
    CUcrMpConfig config_;
    // No panel: a hidden position's record keeps the whole text all the same.
    CReaderRecorder recorder_{2, nullptr, nullptr};
};

TEST_F(DetailLogTest, ThePassOrFailLogOfTheVerdictHoldsTheRecordsText) {
    using V = TestRecord::Verdict;
    struct Case {
        V verdict;
        int32_t passLog;
        int32_t failLog;
        const char* barcode;
        const char* expected;  // file name, "" for none
    };
    for (const Case& c : {Case{V::Pass, 1, 0, "", "pass_20120502093015.log"},
                          Case{V::Fail, 0, 1, "A123", "fail_A123_20120502093015.log"},
                          Case{V::Pass, 0, 1, "", ""}, Case{V::Fail, 1, 0, "", ""},
                          // A test the station stopped has no verdict to log.
                          Case{V::Cancel, 1, 1, "", ""}}) {
        SCOPED_TRACE(c.expected);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        config_.m_bPassLog = c.passLog;
        config_.m_bFailLog = c.failLog;
        Send(WM_RESULT_BEGIN);
        TypeBarcode(c.barcode);
        Send(WM_RESULT_STEP, kCheckSd);
        const TestRecord record = Finish(c.verdict);
        const std::string path = WriteRecordDetailLog(record, config_);
        if (*c.expected == '\0') {
            EXPECT_EQ(path, "");
            EXPECT_TRUE(fs::is_empty(dir_));
            continue;
        }
        EXPECT_EQ(path, dir_ + "/" + c.expected);
        const std::string text = ReadAll(path);
        EXPECT_NE(text.find("\r\n - Step 01 - Check SD Card"), std::string::npos) << text;
        // Either log switched on brings the operator line after the verdict.
        EXPECT_TRUE(
            text.ends_with(std::string(c.verdict == V::Pass ? "\r\n\r\n --- Test Pass. ---\r\n"
                                                            : "\r\n\r\n *** Test Fail!!! ***\r\n") +
                           " --- Operater ID: OP1 ---\r\n"))
            << text;
    }
}

// A key question after the barcode entry (the LED's) starts an input of its
// own; the detail log keeps the barcode entered before it.
TEST_F(DetailLogTest, AKeyQuestionAfterTheBarcodeKeepsItForTheName) {
    config_.m_bFailLog = 1;
    Send(WM_RESULT_BEGIN);
    TypeBarcode("B7");
    Send(WM_RESULT_INPUT_BEGIN);  // the LED question
    Send(WM_RESULT_INPUT_END);
    EXPECT_EQ(WriteRecordDetailLog(Finish(TestRecord::Verdict::Fail), config_),
              dir_ + "/fail_B7_20120502093015.log");
}

}  // namespace
}  // namespace qmv
