/*
 * Checks the trace file: its name, its UTF-16LE bytes and which lines reach it. Each fixture test
 * gets an empty temporary program directory, opens the trace with a category mask, writes through
 * CTraceScope and TracePrint, closes it and reads the file back. A scope writes a START line when
 * built and an EXIT line when destroyed, so where a scope ends relative to TraceClose decides how
 * many lines a test expects. Mask 0 uses the fixed name qmv.log, while an enabled trace gets a
 * name with a timestamp.
 */
#include "log/Trace.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/FileHelpers.h"

namespace qmv {
namespace {

std::string ReadBytes(const std::string& path) {
    // Binary mode keeps CR LF and the byte-order mark as they are on disk. A file that cannot be
    // opened gives an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The trace's UTF-16LE lines (after the byte-order mark), each with its CR LF
// removed; a line without CR LF at the end of the file is kept as it is.
std::vector<std::u16string> Lines(const std::string& bytes) {
    std::u16string units;
    // Starts after the two bytes of the mark and joins low byte first. An odd byte at the end is
    // ignored.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
        // Without the unsigned casts a byte such as 0x8B could be sign-extended and spoil the
        // upper half of the unit.
        units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                              (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    std::vector<std::u16string> lines;
    size_t start = 0;
    for (size_t pos; (pos = units.find(u"\r\n", start)) != std::u16string::npos; start = pos + 2) {
        lines.push_back(units.substr(start, pos - start));
    }
    if (start < units.size()) {
        lines.push_back(units.substr(start));
    }
    return lines;
}

std::string Narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) {
        // Each unit outside ASCII becomes one question mark, so positions stay the same and the
        // result can be matched with std::regex.
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return out;
}

class TraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qmv-trace-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        // The trace creates its files in the program directory, so this has to come before
        // TraceOpen.
        SetProgramDir(dir_);
    }
    void TearDown() override {
        // Closes the trace even if a failed assertion left the test early, and before the
        // directory goes. Most tests have closed it already, so a second close must do no harm.
        TraceClose();
        std::filesystem::remove_all(dir_);
    }
    std::string File(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;
};

TEST_F(TraceTest, MaskZeroWritesOnlyTheByteOrderMark) {
    TraceOpen(0);
    CTraceScope app("CQMV_2010App::InitInstance", LOG_CAT_APP);
    TracePrint(app, "hello %d\n", 1);
    TraceClose();
    EXPECT_EQ(ReadBytes(File("qmv.log")), "\xFF\xFE");
}

TEST_F(TraceTest, EnabledTraceGetsItsOwnTimestampedFile) {
    TraceOpen(255);
    const std::string path = TraceFilePath();
    EXPECT_TRUE(std::regex_match(std::filesystem::path(path).filename().string(),
                                 std::regex(R"(qmv_\d{14}\.log)")))
        << path;
    {
        // The inner block ends the scope before TraceClose, which is what lets its EXIT line into
        // the file.
        CTraceScope scope("CUcrMpThread::OnWaitCardPresent", LOG_CAT_MP);
        TracePrint(scope, "value %04X of %s\n", 0x1Fu, "reader");
    }
    TraceClose();
    const auto lines = Lines(ReadBytes(path));
    ASSERT_EQ(lines.size(), 3u);
    // The prefix holds a hexadecimal and a decimal number that vary between runs, so only their
    // form is checked and the message after ":> " is captured.
    const std::regex prefix(R"(\([0-9A-F]+-\d+\):CUcrMpThread::OnWaitCardPresent:> (.*))");
    std::smatch m;
    std::vector<std::string> messages;
    for (const auto& line : lines) {
        const std::string text = Narrow(line);
        ASSERT_TRUE(std::regex_match(text, m, prefix)) << text;
        messages.push_back(m[1]);
    }
    EXPECT_EQ(messages,
              (std::vector<std::string>{"START --->>>", "value 001F of reader", "EXIT <<<---"}));
    EXPECT_FALSE(std::filesystem::exists(File("qmv.log")));
}

TEST_F(TraceTest, OnlyCategoriesInTheMaskWrite) {
    TraceOpen(LOG_CAT_MP);
    { CTraceScope station("CQmvThread::InitInstance", LOG_CAT_STATION); }
    { CTraceScope app("CQMV_2010App::InitInstance", LOG_CAT_APP); }
    { CTraceScope mp("CMpFlow8::MP_Phase1", LOG_CAT_MP); }
    const std::string path = TraceFilePath();
    TraceClose();
    const auto lines = Lines(ReadBytes(path));
    // Three scopes ran, but only the one in the mask wrote its START and EXIT lines.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(Narrow(lines[0]).find("CMpFlow8::MP_Phase1:> START"), std::string::npos);
    EXPECT_TRUE(TraceEnabled(LOG_CAT_MP) == false);  // closed
}

TEST_F(TraceTest, ExitLineWrittenWhenAnExceptionLeaves) {
    TraceOpen(LOG_CAT_MP);
    const std::string path = TraceFilePath();
    try {
        CTraceScope scope("CMpFlow2::MP_UpdateFlash", LOG_CAT_MP);
        // Unwinding the stack destroys the scope, and its destructor writes the EXIT line before
        // the handler is entered.
        throw std::runtime_error("device gone");
    } catch (const std::runtime_error&) {
    }
    TraceClose();
    const auto lines = Lines(ReadBytes(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(Narrow(lines[1]).find("EXIT <<<---"), std::string::npos);
}

// Root writes a read-only file all the same, so the station's part is shown
// by an ordinary user: in a child process that, when the test runs as root,
// hands the directory to "nobody" and becomes that user first.
TEST_F(TraceTest, ReadOnlyFileIsReplaced) {
    const auto run = [this] {
        if (::geteuid() == 0) {
            constexpr uid_t kNobody = 65534;
            // Replacing a file needs write permission on the directory, so the directory changes
            // owner first. The user id is given up last, because without root rights the calls for
            // groups and owner would fail.
            if (::chown(dir_.c_str(), kNobody, kNobody) != 0 || ::setgroups(0, nullptr) != 0 ||
                ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
                // The exit code tells which step failed: 10 for changing the user, 11 for chmod,
                // 12 if the file can still be written, and 1 if the trace has the wrong content.
                std::_Exit(10);
            }
        }
        { std::ofstream(File("qmv.log")) << "old content"; }
        if (::chmod(File("qmv.log").c_str(), 0444) != 0) {
            std::_Exit(11);
        }
        // The file really is read-only for this process.
        const int fd = ::open(File("qmv.log").c_str(), O_WRONLY);
        if (fd >= 0 || errno != EACCES) {
            std::_Exit(12);
        }
        TraceOpen(0);
        TraceClose();
        std::_Exit(ReadBytes(File("qmv.log")) == "\xFF\xFE" ? 0 : 1);
    };
    // EXPECT_EXIT runs the call in a child process, so the change of user does not touch the test
    // program itself.
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

TEST_F(TraceTest, LongMessagesAreCutAtTheLineBuffer) {
    TraceOpen(LOG_CAT_STATION);
    const std::string path = TraceFilePath();
    CTraceScope scope("CUcrMpConfig::DumpMpConfig", LOG_CAT_STATION);
    // A line that fits keeps its CR LF.
    TracePrint(scope, "%s\n", std::string(400, 'y').c_str());
    // 600 characters are cut to 511 code units; the cut text does not end
    // with a line feed, so the line has no CR LF.
    TracePrint(scope, "%s\n", std::string(600, 'x').c_str());
    TraceClose();
    const auto lines = Lines(ReadBytes(path));
    // START and the two messages. The scope is still alive when the trace closes, so its EXIT line
    // is not written.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].back(), u'y');
    // The limit covers the whole line with its prefix, so fewer than 511 of the x characters
    // remain.
    EXPECT_EQ(lines[2].size(), 511u);
    EXPECT_EQ(lines[2].back(), u'x');
    // Two bytes for the mark, then two per code unit. The first two lines each add two units for
    // CR LF; the cut line adds none.
    EXPECT_EQ(ReadBytes(path).size(), 2 + 2 * (lines[0].size() + 2 + lines[1].size() + 2 + 511));
}

TEST_F(TraceTest, Utf8MessagesBecomeUtf16) {
    TraceOpen(LOG_CAT_APP);
    const std::string path = TraceFilePath();
    {
        CTraceScope scope("CQMV_2010App::InitInstance", LOG_CAT_APP);
        TracePrint(scope, "%s\n", "\xE6\xB5\x8B\xE8\xAF\x95 \xF0\x9F\x98\x80");  // 测试 😀
    }
    TraceClose();
    const auto lines = Lines(ReadBytes(path));
    ASSERT_EQ(lines.size(), 3u);
    const std::u16string expected = u"\u6D4B\u8BD5 \xD83D\xDE00";
    // Only the tail is compared, since the prefix differs from run to run.
    EXPECT_EQ(lines[1].substr(lines[1].size() - expected.size()), expected);
}

TEST_F(TraceTest, NothingAfterClose) {
    TraceOpen(LOG_CAT_APP);
    const std::string path = TraceFilePath();
    TraceClose();
    CTraceScope late("CQMV_2010App::InitInstance", LOG_CAT_APP);
    TracePrint(late, "late\n");
    // The mark is written when the trace opens, so the file holds it even without a single line.
    EXPECT_EQ(ReadBytes(path), "\xFF\xFE");
}

TEST_F(TraceTest, LinesOfManyThreadsNeverInterleave) {
    TraceOpen(LOG_CAT_MP);
    const std::string path = TraceFilePath();
    constexpr int kThreads = 8;
    constexpr int kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The number is captured by value, because the loop changes t while the threads run.
        threads.emplace_back([t] {
            CTraceScope scope("CUcrMpThread::OnNormalMpTestChip", LOG_CAT_MP);
            for (int i = 0; i < kLines; ++i) {
                TracePrint(scope, "worker %d line %d %s\n", t, i,
                           std::string(40, static_cast<char>('a' + t)).c_str());
            }
        });
    }
    for (auto& th : threads) {
        // All threads must have ended before TraceClose, or their last lines and EXIT lines would
        // be missing.
        th.join();
    }
    TraceClose();
    const auto lines = Lines(ReadBytes(path));
    // Each thread writes its 300 messages plus START and EXIT, which makes 8 * 302 = 2416 lines.
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * (kLines + 2)));
    // Group 4 takes the first letter and \4{39} demands the same one 39 more times, so a foreign
    // character within the 40 breaks the match. The single digit and the range a-h fit at most
    // eight threads.
    const std::regex shape(
        R"(\([0-9A-F]+-\d+\):CUcrMpThread::OnNormalMpTestChip:> (START --->>>|EXIT <<<---|worker (\d) line (\d+) ([a-h])\4{39}))");
    std::set<std::pair<int, int>> seen;
    for (const auto& line : lines) {
        const std::string text = Narrow(line);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, shape)) << text;
        if (m[2].matched) {
            const int worker = std::stoi(m[2]);
            EXPECT_EQ(m[4].str()[0], 'a' + worker);
            seen.emplace(worker, std::stoi(m[3]));
        }
    }
    // With the total line count already fixed, 2400 different pairs mean that no message was lost
    // or written twice.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace qmv
