// The report window over a station's test records: the periods it offers,
// a database it cannot read, and the HTML page it saves.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "records/RecordStore.h"
#include "ui/ReportDialog.h"

namespace qmv::ui {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kDayMs = 24LL * 3600 * 1000;

class Report : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "qmv-report-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        now_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string Db() const { return dir_ + "/records.db"; }

    // One record that ended `ageMs` before now.
    void Add(RecordStore& store, int64_t ageMs, TestRecord::Verdict verdict) {
        TestRecord r;
        r.stationId = "st";
        r.endMs = now_ - ageMs;
        r.startMs = r.endMs - 1000;
        r.verdict = verdict;
        if (verdict == TestRecord::Verdict::Fail) {
            r.resultCode = 43813;
            r.resultText = "Time Out!";
        }
        ASSERT_EQ(store.Insert(r), "");
    }

    static int Tested(const QString& text) {
        const std::string s = text.toStdString();
        std::smatch m;
        if (!std::regex_search(s, m, std::regex(R"(tested\s+(\d+))"))) {
            return -1;
        }
        return std::stoi(m[1].str());
    }

    std::string dir_;
    int64_t now_ = 0;
};

TEST_F(Report, EachPeriodCountsTheTestsThatEndedInIt) {
    {
        RecordStore store;
        ASSERT_EQ(store.Open(Db()), "");
        Add(store, 0, TestRecord::Verdict::Pass);
        Add(store, 0, TestRecord::Verdict::Fail);
        Add(store, 3 * kDayMs, TestRecord::Verdict::Pass);
        Add(store, 30 * kDayMs, TestRecord::Verdict::Fail);
    }
    ReportDialog dialog(Db(), now_);
    const struct {
        ReportDialog::Period period;
        int tested;
    } cases[] = {
        {ReportDialog::Today, 2},
        {ReportDialog::LastSevenDays, 3},
        {ReportDialog::AllRecords, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.period));
        dialog.SetPeriod(c.period);
        EXPECT_EQ(Tested(dialog.ShownText()), c.tested) << dialog.ShownText().toStdString();
    }
    dialog.SetPeriod(ReportDialog::AllRecords);
    EXPECT_TRUE(dialog.ShownText().contains("Time Out!")) << dialog.ShownText().toStdString();
    auto* save = dialog.findChild<QPushButton*>("reportSave");
    ASSERT_NE(save, nullptr);
    EXPECT_TRUE(save->isEnabled());

    const std::string page = dir_ + "/out/report.html";
    fs::create_directories(dir_ + "/out");
    EXPECT_EQ(dialog.SaveHtml(page), "");
    std::ifstream in(page);
    const std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(html.starts_with("<!DOCTYPE html>")) << html.substr(0, 80);
    EXPECT_NE(html.find("Time Out!"), std::string::npos);
    EXPECT_NE(dialog.SaveHtml(dir_ + "/no-such-dir/report.html"), "");
}

TEST_F(Report, ADatabaseItCannotReadIsNamedAndNothingCanBeSaved) {
    std::ofstream(Db(), std::ios::binary) << std::string(2048, 'x');
    ReportDialog dialog(Db(), now_);
    auto* status = dialog.findChild<QLabel*>("reportStatus");
    auto* save = dialog.findChild<QPushButton*>("reportSave");
    ASSERT_NE(status, nullptr);
    ASSERT_NE(save, nullptr);
    EXPECT_FALSE(status->text().isEmpty());
    EXPECT_TRUE(dialog.ShownText().isEmpty());
    EXPECT_FALSE(save->isEnabled());
}

}  // namespace
}  // namespace qmv::ui
