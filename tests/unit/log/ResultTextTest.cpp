#include "log/ResultText.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "log/StringTable.h"

namespace qmv {
namespace {

std::tm At(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so May 2012 is stored as 112 and 4. The
    // fields not set here, such as the weekday, stay 0.
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return tm;
}

// What Begin writes for the fixture's time. It ends with a line feed and the panel lines start
// with one of their own, which gives the blank line after the date.
constexpr const char* kDate = " - 2012-05-02  09:30:15\n";

class ResultTextTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetCurrentLanguage(Language::English);
        text_.Begin(At(2012, 5, 2, 9, 30, 15));
    }
    // The language is kept outside the fixture object, so a test that switches to Chinese would
    // otherwise pass its choice on to later tests.
    void TearDown() override { SetCurrentLanguage(Language::English); }
    CResultText text_;
};

// Only Step advances the counter. Test, ItemPass and ItemFail print its current value, so after
// three steps both result lines carry 03, even though ItemFail names the card of step 2.
TEST_F(ResultTextTest, LinesAndTheStepCounter) {
    text_.Step(41702);
    text_.Test(42951);
    text_.Step(41704);
    text_.Error(43813);
    text_.Warning(42986);
    text_.Step(41706);
    text_.ItemPass(41706);
    text_.ItemFail(41704);
    // Only the low 16 bits are printed, as four hex digits: 0x18E22 gives 8E22.
    text_.Firmware(0x18E22);
    text_.CcidOnly();
    // The write speed is passed first but the read speed is printed first, so 2000, 3000 reads
    // "3000 KB/s, 2000 KB/s".
    text_.Speed(2000, 3000);
    text_.SerialNumber("SN0100");
    EXPECT_EQ(text_.TextUtf8(), std::string(kDate) +
                                    "\n - Step 01 - Check SD Card"
                                    "\n - Test 01 - Read/Write"
                                    "\n - Step 02 - Check xD Card"
                                    "\n * Error *  Time Out!"
                                    "\n * Warning *  Card Type is Wrong!"
                                    "\n - Step 03 - Check MSPRO Card"
                                    "\n - Pass 03 - Check MSPRO Card Pass."
                                    "\n * Fail 03 * Check xD Card Fail!"
                                    "\n - FW Version : 8E22"
                                    "\n - Ccid Only Mode"
                                    "\n - Speed(R/W): 3000 KB/s, 2000 KB/s"
                                    "\n - Update SN : SN0100");
    EXPECT_EQ(text_.StepCounter(), 3);
    // The marked lines, whole, on their colours.
    const std::u16string& t = text_.Text();
    // Only the pass and fail lines are marked here; the error and warning lines add no mark.
    ASSERT_EQ(text_.Marks().size(), 2u);
    const TextMark pass = text_.Marks()[0];
    EXPECT_EQ(pass.kind, TextMark::Kind::Pass);
    // A mark is a half-open range of UTF-16 units, begin included and end not, and it takes in the
    // line feed that starts the line.
    EXPECT_EQ(t.substr(pass.begin, pass.end - pass.begin),
              u"\n - Pass 03 - Check MSPRO Card Pass.");
    EXPECT_EQ(text_.Marks()[1].kind, TextMark::Kind::Fail);
}

TEST_F(ResultTextTest, UnknownTextIdLeavesAnEmptyPiece) {
    text_.Step(41726);  // 41700 + 26 has no text
    EXPECT_EQ(text_.TextUtf8(), std::string(kDate) + "\n - Step 01 - ");
}

TEST_F(ResultTextTest, WaitCountdownAndDots) {
    text_.Wait(41502);
    const std::string waitLine = std::string(kDate) + "\n - Wait - Please Insert SD Card ... ";
    EXPECT_EQ(text_.TextUtf8(), waitLine);
    EXPECT_EQ(text_.WaitPosition(), text_.Text().size());
    // Each countdown value overwrites the one before it, starting at the wait position and padded
    // to two digits. After 10, 9, 8 only "08" is left.
    for (uint32_t s : {10u, 9u, 8u}) {
        text_.Countdown(s);
    }
    EXPECT_EQ(text_.TextUtf8(), waitLine + "08");
    // Dots rewrites from four units before the wait position, the first dot of "... ". That also
    // drops the countdown digits and the trailing blank, so Dots(3) ends in "..." and Dots(1)
    // afterwards in a single dot.
    for (uint32_t d : {1u, 2u, 3u}) {
        text_.Dots(d);
    }
    EXPECT_EQ(text_.TextUtf8(), std::string(kDate) + "\n - Wait - Please Insert SD Card ...");
    text_.Dots(1);
    EXPECT_EQ(text_.TextUtf8(), std::string(kDate) + "\n - Wait - Please Insert SD Card .");
}

TEST_F(ResultTextTest, WaitNamesThePortFromThreeReadersOn) {
    // The second argument is a port index from 0 and the third the number of readers. With two
    // readers the port is left out; with three, index 1 is shown as port 2.
    text_.WaitPort(41502, 1, 2);
    text_.WaitPort(41502, 1, 3);
    EXPECT_EQ(text_.TextUtf8(), std::string(kDate) +
                                    "\n - Wait - Please Insert SD Card ... "
                                    "\n - Wait - Please Insert SD Card at port 2 ... ");
}

// One combination of the log switch, operator and station, with the line expected after the
// verdict. An empty line means that nothing may follow the verdict.
struct OperatorCase {
    bool logs;
    const char* op;
    const char* st;
    const char* line;
};

class OperatorLine : public ResultTextTest, public ::testing::WithParamInterface<OperatorCase> {};

TEST_P(OperatorLine, FollowsTheVerdict) {
    text_.Verdict(false, GetParam().logs, GetParam().op, GetParam().st);
    EXPECT_EQ(text_.TextUtf8(),
              std::string(kDate) + "\n\n *** Test Fail!!! ***\n" + GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OperatorLine,
    ::testing::Values(OperatorCase{true, "OP1", "", " --- Operater ID: OP1 ---\n"},
                      OperatorCase{true, "", "ST9", " --- Station ID: ST9 ---\n"},
                      OperatorCase{true, "OP1", "ST9",
                                   " --- Operater ID: OP1 , Station ID: ST9 ---\n"},
                      OperatorCase{true, "", "", ""}, OperatorCase{false, "OP1", "ST9", ""}));

TEST_F(ResultTextTest, HiddenPanelKeepsOnlyTheDateLine) {
    text_.SetVisible(false);
    // Begin starts the text afresh, so the date line appears once although SetUp has already
    // written one. It is written even while the panel is hidden.
    text_.Begin(At(2012, 5, 2, 9, 30, 15));
    text_.Step(41702);
    text_.Wait(41502);
    text_.Countdown(5);
    text_.Verdict(true, true, "OP", "");
    EXPECT_EQ(text_.TextUtf8(), kDate);
    EXPECT_EQ(text_.StepCounter(), 1);  // the counter still counts
}

TEST_F(ResultTextTest, BarcodeAndChinese) {
    text_.InputBegin();
    for (char16_t c : std::u16string(u"A123")) {
        text_.InputChar(c);
    }
    text_.BarcodeLine();
    // The language is looked up when a line is written, so the barcode line already in the text
    // stays English and only the later lines are Chinese.
    SetCurrentLanguage(Language::Chinese);
    text_.Step(41702);
    text_.Verdict(true, false, "", "");
    EXPECT_EQ(text_.TextUtf8(), std::string(kDate) + "\n - Barcode: A123\n - 步骤 01 - " +
                                    std::string(LoadText(Language::Chinese, 41702)) +
                                    "\n\n --- 测试成功. ---\n");
    EXPECT_EQ(text_.BarcodeUtf8(), "A123");
}

TEST_F(ResultTextTest, ListenerSeesWhereTheTextChanged) {
    std::vector<size_t> froms;
    // The listener is set after SetUp has called Begin, so the date line is not among the reported
    // offsets.
    text_.SetListener([&](const CResultText&, size_t from) { froms.push_back(from); });
    const size_t dateEnd = text_.Text().size();
    text_.Wait(41502);
    const size_t waitEnd = text_.Text().size();
    text_.Countdown(3);
    text_.Dots(1);
    // An append reports the old end of the text, and a rewrite the first unit replaced. Countdown
    // starts at the wait position, Dots four units before it.
    EXPECT_EQ(froms, (std::vector<size_t>{dateEnd, waitEnd, waitEnd - 4}));
}

// The wait for a reader does not animate: its dots change nothing (and tell
// nobody), until a new line ends the wait; a card wait's dots do.
TEST_F(ResultTextTest, TheReaderPromptKeepsItsDots) {
    std::vector<size_t> froms;
    text_.SetListener([&](const CResultText&, size_t from) { froms.push_back(from); });
    text_.WaitPort(42521, 2, 8);
    const std::u16string waiting = text_.Text();
    EXPECT_TRUE(text_.WaitsForReader());
    text_.Dots(1);
    text_.Dots(2);
    EXPECT_EQ(text_.Text(), waiting);
    EXPECT_EQ(froms.size(), 1u);
    text_.Step(41702);
    EXPECT_FALSE(text_.WaitsForReader());
    text_.Wait(41502);
    const size_t before = text_.Text().size();
    text_.Dots(1);
    EXPECT_EQ(text_.Text().size(), before - 3);  // " ... " became " ."
    EXPECT_EQ(froms.size(), 4u);
}

TEST(SummaryText, CountsMarksAndTimes) {
    SetCurrentLanguage(Language::English);
    CSummaryText s;
    s.Begin("1.00", "Mon Dec 14 12:00:00 2026");
    const std::string header =
        " QMV Version 1.00  (built Mon Dec 14 12:00:00 2026)\n Thank you for using QMV.\n";
    EXPECT_EQ(s.TextUtf8(), header + "\n--- PASS:0000 --- FAIL:0000 ---" +
                                "\n\nTime Elapsed (Last and Average): 00000 ms, 00000 ms");
    s.StartTime(1000, 0);
    s.StartTime(2000, 1);
    s.EndTime(5000, 0);
    s.Count(1);
    s.EndTime(3500, 1);
    s.Count(1);
    s.StartTime(100, 8);  // no such panel
    s.EndTime(90000, 8);
    s.Count(0);
    s.TimeLine();
    EXPECT_EQ(s.PassCount(), 2);
    EXPECT_EQ(s.FailCount(), 1);
    EXPECT_EQ(s.LastTime(), 1500u);
    // Over the two tests with a time; the count without one is left out.
    EXPECT_EQ(s.AverageTime(), (4000u + 1500u) / 2);
    EXPECT_EQ(s.TextUtf8(), header + "\n--- PASS:0002 --- FAIL:0001 ---" +
                                "\n\nTime Elapsed (Last and Average): 01500 ms, 02750 ms");
    ASSERT_EQ(s.Marks().size(), 2u);
    EXPECT_EQ(s.Text().substr(s.Marks()[0].begin, s.Marks()[0].end - s.Marks()[0].begin),
              u"PASS:0002");
    EXPECT_EQ(s.Marks()[1].kind, TextMark::Kind::Fail);
    EXPECT_EQ(s.Text().substr(s.Marks()[1].begin, s.Marks()[1].end - s.Marks()[1].begin),
              u"FAIL:0001");

    // Two verdicts together: both counts come first, then one time line
    // each; the summary shows the time line once, the latest.
    s.StartTime(7000, 0);
    s.StartTime(7000, 1);
    s.Count(1);
    s.Count(0);
    s.EndTime(12000, 0);
    s.EndTime(8000, 1);
    s.TimeLine();
    s.TimeLine();
    EXPECT_EQ(s.TextUtf8(), header + "\n--- PASS:0003 --- FAIL:0002 ---" +
                                "\n\nTime Elapsed (Last and Average): 01000 ms, 02875 ms");
}

// The times are those of this run's tests with a verdict: a test that began
// before a restart, or that the station stopped (it posts no end), is in
// neither figure.
TEST(SummaryText, TimesAreThoseOfThisRunsVerdicts) {
    SetCurrentLanguage(Language::English);
    CSummaryText s;
    s.Begin("1.00", "Mon Dec 14 12:00:00 2026");
    s.StartTime(1000, 0);
    s.StartTime(1000, 1);
    s.EndTime(4411, 0);
    s.Count(1);
    s.TimeLine();
    // Restart: panel 1's test is cancelled, no end of it comes.
    s.Begin("1.00", "Mon Dec 14 12:00:00 2026");
    s.StartTime(9000, 0);
    s.EndTime(9300, 1);  // a late end of the test before the restart
    s.EndTime(12411, 0);
    s.Count(1);
    s.EndTime(13000, 0);  // a second end of the same test
    s.TimeLine();
    EXPECT_EQ(s.LastTime(), 3411u);
    EXPECT_EQ(s.AverageTime(), 3411u);
    EXPECT_NE(s.TextUtf8().find("03411 ms, 03411 ms"), std::string::npos) << s.TextUtf8();
    // A stopped test: a start, no end; the figures stay.
    s.StartTime(14000, 2);
    s.TimeLine();
    EXPECT_EQ(s.AverageTime(), 3411u);
}

TEST(DetailLog, NameRule) {
    const std::tm t = At(2012, 5, 2, 9, 30, 15);
    // The barcode, if there is one, and the time go in front of the last extension. A path without
    // an extension comes back unchanged, so the barcode is lost there too.
    EXPECT_EQ(DetailLogPath("/log/fail.log", "A123", t), "/log/fail_A123_20120502093015.log");
    EXPECT_EQ(DetailLogPath("/log/fail.log", "", t), "/log/fail_20120502093015.log");
    EXPECT_EQ(DetailLogPath("/log/fail", "A123", t), "/log/fail");
    EXPECT_EQ(DetailLogPath("/l.d/pass.x.txt", "", t), "/l.d/pass.x_20120502093015.txt");
    // A dot in a directory is no extension: the stamp never lands there.
    EXPECT_EQ(DetailLogPath("/l.d/fail", "A123", t), "/l.d/fail");
    // A backslash separates directories as well, so the dot in "l.d" is not taken for an
    // extension.
    EXPECT_EQ(DetailLogPath("C:\\l.d\\fail", "", t), "C:\\l.d\\fail");
}

// The barcode goes into the name as a file name can hold it: a slash would
// name a folder that is not there, a long code a name the file system
// refuses, and tabs, escapes and quotes do not belong in names.
TEST(DetailLog, TheBarcodeInTheNameIsMadeSafe) {
    const std::tm t = At(2012, 5, 2, 9, 30, 15);
    const std::string a300(300, 'A');
    const std::string b300 = std::string(299, 'A') + "B";
    const struct {
        const char* name;
        std::string simpleLog;
        std::string barcode;
        std::string path;
    } cases[] = {
        {"letters, digits and -_.+ stay", "/log/fail.log", "A-1_b.2+c",
         "/log/fail_A-1_b.2+c_20120502093015.log"},
        {"a slash", "/log/fail.log", "LOT/123", "/log/fail_LOT_123_20120502093015.log"},
        {"a backslash and dots", "/log/fail.log", "..\\..\\x",
         "/log/fail_.._.._x_20120502093015.log"},
        {"tab, escape, quotes, blank", "/log/fail.log", "a\tb\x1b[0m\"c'd e",
         "/log/fail_a_b__0m_c_d_e_20120502093015.log"},
        {"a NUL and a line feed", "/log/fail.log", std::string("a\0b\nc", 5),
         "/log/fail_a_b_c_20120502093015.log"},
        {"one _ for each character that is not ASCII", "/log/fail.log",
         "\xe6\x89\xb9\xe5\x8f\xb7-7", "/log/fail___-7_20120502093015.log"},
        {"64 characters stay whole", "/log/fail.log", std::string(64, 'C'),
         "/log/fail_" + std::string(64, 'C') + "_20120502093015.log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DetailLogPath(c.simpleLog, c.barcode, t), c.path);
    }

    // A longer one keeps its beginning and a hash of the whole code: two
    // codes that differ only at the end keep different names.
    const std::string longA = BarcodeForFileName(a300, kBarcodeNameLength);
    const std::string longB = BarcodeForFileName(b300, kBarcodeNameLength);
    EXPECT_EQ(longA.size(), kBarcodeNameLength);
    EXPECT_EQ(longA.substr(0, 56), std::string(55, 'A') + "~");
    EXPECT_NE(longA, longB);
    EXPECT_EQ(BarcodeForFileName(a300, kBarcodeNameLength), longA);  // the same code, the same name
    EXPECT_EQ(DetailLogPath("/log/fail.log", a300, t),
              "/log/fail_" + longA + "_20120502093015.log");

    // A long stem leaves less room; the name never passes NAME_MAX with the
    // counter and the temporary suffix it may get.
    for (const size_t stem : {100u, 200u, 210u, 218u}) {
        SCOPED_TRACE(stem);
        const std::string simple = "/log/" + std::string(stem, 's') + ".log";
        const std::string path = DetailLogPath(simple, a300, t);
        const std::string name = path.substr(5);
        EXPECT_LE(name.size() + 5 + 11, size_t{NAME_MAX});
        EXPECT_EQ(name.substr(0, stem), std::string(stem, 's'));
        EXPECT_EQ(name.substr(name.size() - 19), "_20120502093015.log");
    }
    // No room at all: the name has no barcode.
    EXPECT_EQ(DetailLogPath("/log/" + std::string(218, 's') + ".log", "A123", t),
              "/log/" + std::string(218, 's') + "_20120502093015.log");
}

TEST(DetailLog, ARelativeLogPathIsFixedOnceFromTheCurrentDirectory) {
    namespace fs = std::filesystem;
    const auto makeDir = [] {
        // mkdtemp writes the final name over the X characters, so it needs a modifiable string.
        // The result is copied because the pointer refers to this local buffer.
        std::string tmpl = (fs::temp_directory_path() / "qmv-abs-XXXXXX").string();
        return std::string(::mkdtemp(tmpl.data()));
    };
    const std::string a = makeDir();
    const std::string b = makeDir();
    // Values of their own: the absolute form of a value is kept for the run.
    const std::string once = fs::path(a).filename().string() + "\\once.log";
    const std::string other = fs::path(b).filename().string() + "/other.log";
    char old[PATH_MAX];
    ASSERT_NE(::getcwd(old, sizeof(old)), nullptr);
    ASSERT_EQ(::chdir(a.c_str()), 0);
    // The first call ties this value to directory a. The call after the move to b must return the
    // same path, while a value first seen in b resolves against b.
    const std::string first = AbsoluteLogPath(once);
    ASSERT_EQ(::chdir(b.c_str()), 0);
    const std::string again = AbsoluteLogPath(once);
    const std::string fromB = AbsoluteLogPath(other);
    // The working directory belongs to the whole process, so it is restored before the results are
    // compared.
    ASSERT_EQ(::chdir(old), 0);

    // canonical resolves symbolic links in the temporary path, as getcwd does. The backslash in
    // the value has become a slash.
    EXPECT_EQ(first,
              fs::canonical(a).string() + "/" + fs::path(a).filename().string() + "/once.log");
    EXPECT_EQ(again, first);
    EXPECT_EQ(fromB,
              fs::canonical(b).string() + "/" + fs::path(b).filename().string() + "/other.log");
    EXPECT_EQ(AbsoluteLogPath("/abs/pass.log"), "/abs/pass.log");
    EXPECT_EQ(AbsoluteLogPath(""), "");
    fs::remove_all(a);
    fs::remove_all(b);
}

TEST(DetailLog, WrittenWithCrLfAndNeverOverwritten) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qmv-dlog-XXXXXX").string();
    const std::string dir = ::mkdtemp(tmpl.data());
    const std::string path = dir + "/pass_20120502093015.log";
    EXPECT_EQ(WriteDetailLog(path, "a\nb\n"), path);
    // The return value is the path really written. A taken name gets _2, then _3, before the
    // extension, and the earlier files keep their content.
    EXPECT_EQ(WriteDetailLog(path, "second\n"), dir + "/pass_20120502093015_2.log");
    EXPECT_EQ(WriteDetailLog(path, "third\n"), dir + "/pass_20120502093015_3.log");
    auto read = [](const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    EXPECT_EQ(read(path), "a\r\nb\r\n");
    EXPECT_EQ(read(dir + "/pass_20120502093015_2.log"), "second\r\n");
    // A missing directory is not created; the failure is reported as an empty path.
    EXPECT_EQ(WriteDetailLog(dir + "/missing/x.log", "x"), "");
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                            std::filesystem::directory_iterator()),
              3);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qmv
