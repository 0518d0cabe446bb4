// The burn-in and the copy tests of a memory card on a simulated reader: the
// card's volume is a directory of the world, reached through the mount table
// as the station finds any volume.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../../tools/ChildProcess.h"
#include "EngineTestSupport.h"
#include "cardtests/FileCopyTest.h"
#include "config/CardTypes.h"
#include "flow/FlowTexts.h"
#include "platform/FileHelpers.h"
#include "platform/StationClock.h"

namespace qmv::enginetest {
namespace {

namespace fs = std::filesystem;

constexpr int kPort = 5;
constexpr uint8_t kSdLun = 2;
constexpr uint32_t IDS_COPY_FILE_FAIL = 42973;
constexpr uint32_t IDS_SPEED_TOO_LOW = 42982;
constexpr uint32_t IDS_FILE_TOO_SMALL = 42985;

class CardFileTests : public SimLineFixture {
protected:
    void SetUp() override {
        SimLineFixture::SetUp();
        ctx_.ch.m_pLib = &table_;
        ctx_.ch.isStopRequested = [this] { return host_.stop; };
        savedDir_ = GetProgramDir();
        SetProgramDir(world_.Dir() + "/station");
        fs::create_directories(world_.Dir() + "/station");
        fs::create_directories(Source());
        const std::string id = Plug(kPort, "default");
        ctx_.ch.m_devInst = ReaderInst(id);
        Insert(kPort, "SD");
        ASSERT_EQ(ctx_.mp.MP_OpenLun(kSdLun), 1);
        root_ = ctx_.mp.MP_GetDriveIndex(kSdLun);
        ASSERT_FALSE(root_.empty());
        item_ = MakeCardTestEntry(CARD_SD);
        item_.lun = kSdLun;
    }
    void TearDown() override {
        ctx_.zu.ZUFun_Close();
        SetProgramDir(savedDir_);
        SimLineFixture::TearDown();
    }
    std::string Source() const { return world_.Dir() + "/source"; }
    std::string MakeFile(const std::string& name, size_t bytes) {
        const std::string path = Source() + "/" + name;
        fs::create_directories(fs::path(path).parent_path());
        std::string data(bytes, '\0');
        for (size_t i = 0; i < bytes; ++i) {
            data[i] = static_cast<char>(i * 31 + 7);
        }
        std::ofstream(path, std::ios::binary) << data;
        return path;
    }
    std::vector<Line> Lines() {
        const std::vector<Line> lines = host_.panel.Filtered(
            {WM_RESULT_TEST, WM_RESULT_ERROR, WM_RESULT_WARNING, WM_RESULT_SPEED});
        host_.panel.Clear();
        return lines;
    }
    std::vector<std::string> OnCard() const {
        std::vector<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(root_)) {
            names.push_back(fs::relative(e.path(), root_).string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    FakeHost host_;
    CUcrMpConfig config_;
    DevNodeRegistry registry_{world_.Sys()};
    MpFlowContext ctx_{host_, config_, registry_};
    CMpFlow_Else else_{ctx_};
    std::string root_;
    CardTestEntry item_;
    std::string savedDir_;
};

// A file goes to the card and back, timed as the card sees it; both copies
// are gone afterwards. The speeds are checked against the item's minimums.
TEST_F(CardFileTests, AFileCopyShowsItsSpeedsAndChecksTheMinimums) {
    const struct {
        const char* name;
        uint32_t writeMin;
        uint32_t readMin;
        bool pass;
    } cases[] = {{"no minimums", 0, 0, true},
                 {"write fast, read too slow", 0, 0xFFFFFFFF, false},
                 {"write too slow", 0xFFFFFFFF, 0, false}};
    config_.m_bCopyFile = 1;
    config_.m_strCopyPath = MakeFile("big.bin", 3 << 20);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        item_.writeSpeedMin = c.writeMin;
        item_.readSpeedMin = c.readMin;
        EXPECT_EQ(else_.MP_CopyTest(item_), c.pass ? 1 : 0);
        const std::vector<Line> lines = Lines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0], (Line{WM_RESULT_TEST, IDS_TEST_COPY_FILE}));
        EXPECT_EQ(lines[1].first, WM_RESULT_SPEED);
        EXPECT_EQ(lines[1].second, (3u << 20) / else_.m_nWriteTime);
        if (!c.pass) {
            ASSERT_EQ(lines.size(), 3u);
            EXPECT_EQ(lines[2], (Line{WM_RESULT_ERROR, IDS_SPEED_TOO_LOW}));
        }
        EXPECT_EQ(else_.m_nCopyBytes, 3u << 20);
        EXPECT_GT(else_.m_nReadTime, 0u);
        EXPECT_TRUE(OnCard().empty());
        EXPECT_FALSE(fs::exists(else_.LocalCopyPath()));
    }
}

// A copy that takes no measurable time either way (here: station time runs
// a thousand times slower than the copy) gets the warning, not a speed.
TEST_F(CardFileTests, ACopyWithinOneTickGetsTheWarningInsteadOfASpeed) {
    StationClock::SetScale(0.001);
    EXPECT_EQ(else_.MP_CopyFileTest(MakeFile("tiny.bin", 1), root_), 1);
    StationClock::SetScale(kTimeScale);
    EXPECT_EQ(else_.m_nCopyBytes, 1u);
    EXPECT_EQ(else_.m_nWriteTime, 0u);
    EXPECT_EQ(else_.m_nReadTime, 0u);
    item_.readSpeedMin = 0xFFFFFFFF;  // never reached, and never checked
    EXPECT_EQ(else_.MP_CheckCopySpeeds(item_), 1);
    EXPECT_EQ(Lines(), (std::vector<Line>{{WM_RESULT_WARNING, IDS_FILE_TOO_SMALL}}));
    EXPECT_TRUE(OnCard().empty());
}

TEST_F(CardFileTests, CopiesThatCannotBeMadeFailWithoutLeavingFiles) {
    const struct {
        const char* name;
        bool file;
        std::string source;
        std::vector<Line> lines;
    } cases[] = {
        {"a file that does not exist",
         true,
         Source() + "/none.bin",
         {{WM_RESULT_TEST, IDS_TEST_COPY_FILE}, {WM_RESULT_ERROR, IDS_COPY_FILE_FAIL}}},
        {"a path longer than the station takes",
         true,
         Source() + "/" + std::string(600, 'a'),
         {{WM_RESULT_TEST, IDS_TEST_COPY_FILE}, {WM_RESULT_ERROR, IDS_COPY_FILE_FAIL}}},
        {"a directory that does not exist",
         false,
         Source() + "/none",
         {{WM_RESULT_TEST, IDS_TEST_COPY_FILE}, {WM_RESULT_ERROR, IDS_COPY_FILE_FAIL}}},
    };
    MakeFile("one.bin", 1000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config_.m_bCopyFile = c.file ? 1 : 0;
        config_.m_bCopyDir = c.file ? 0 : 1;
        config_.m_strCopyPath = c.source;
        EXPECT_EQ(else_.MP_CopyTest(item_), 0);
        EXPECT_EQ(Lines(), c.lines);
        EXPECT_TRUE(OnCard().empty());
        EXPECT_FALSE(fs::exists(else_.LocalCopyPath()));
    }
}

// A card that runs full during the copy (its file stands for the device that
// is always full) fails the copy and keeps no half file.
TEST_F(CardFileTests, ACardThatRunsFullKeepsNoHalfFile) {
    const std::string source = MakeFile("big.bin", 1 << 20);
    fs::create_symlink("/dev/full", root_ + "/big.bin");
    EXPECT_EQ(else_.MP_CopyFileTest(source, root_), 0);
    EXPECT_TRUE(OnCard().empty());
    EXPECT_FALSE(fs::exists(else_.LocalCopyPath()));
}

// A stop ends a directory copy before its next entry.
TEST_F(CardFileTests, AStopEndsADirectoryCopyBeforeTheNextEntry) {
    MakeFile("one.bin", 1000);
    MakeFile("two.bin", 1000);
    host_.stop = true;
    EXPECT_EQ(else_.MP_CopyDirTest(Source(), root_), 0);
    host_.stop = false;
    EXPECT_EQ(Lines(), (std::vector<Line>{{WM_RESULT_ERROR, IDS_USER_CANCEL}}));
    EXPECT_TRUE(OnCard().empty());
}

// A directory copy puts every entry on the card (a sub-directory whole) and
// keeps them there; it measures no read time, so it ends with the warning.
TEST_F(CardFileTests, ADirectoryCopyLeavesItsEntriesOnTheCard) {
    const struct {
        const char* name;
        std::vector<std::string> files;
        std::vector<std::string> onCard;
    } cases[] = {
        {"one file", {"a.txt"}, {"a.txt"}},
        {"a file and a sub-directory", {"a.txt", "sub/b.txt"}, {"a.txt", "sub", "sub/b.txt"}},
        {"an empty directory", {}, {}},
    };
    config_.m_bCopyDir = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Source());
        fs::create_directories(Source());
        for (const auto& e : fs::directory_iterator(root_)) {
            fs::remove_all(e.path());
        }
        for (const std::string& f : c.files) {
            MakeFile(f, 4096);
        }
        config_.m_strCopyPath = Source() + "/";
        EXPECT_EQ(else_.MP_CopyTest(item_), 1);
        EXPECT_EQ(Lines(), (std::vector<Line>{{WM_RESULT_TEST, IDS_TEST_COPY_FILE},
                                              {WM_RESULT_WARNING, IDS_FILE_TOO_SMALL}}));
        EXPECT_EQ(OnCard(), c.onCard);
    }
}

// The quick format writes a file system into the card's image (the card's
// block device on the simulated line) that the system's checker accepts:
// FAT below a last LBA of 0x80000, FAT32 from there on.
TEST_F(CardFileTests, AQuickFormatMakesFatOrFat32ByTheCardsSize) {
    const struct {
        int64_t sectors;
        size_t typeAt;
        const char* typeName;
    } cases[] = {{0x80000, 54, "FAT16   "}, {0x80001, 82, "FAT32   "}};
    config_.m_strFormatLabel = "QMV";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typeName);
        ctx_.zu.ZUFun_Close();
        sim::RemoveSpec all;
        all.all = true;
        model_.Remove({1, kPort, 0}, all);
        sim::InsertSpec card;
        card.kind = "SD";
        card.sectors = c.sectors;  // last LBA 0x7FFFF, then 0x80000
        ASSERT_EQ(model_.Insert({1, kPort, 0}, card), "");
        ASSERT_EQ(ctx_.mp.MP_OpenLun(kSdLun), 1);
        EXPECT_EQ(else_.MP_QuickFormatTest(item_), 1);
        EXPECT_EQ(Lines(), (std::vector<Line>{{WM_RESULT_TEST, IDS_TEST_QUICK_FORMAT}}));
        std::string id;
        ASSERT_EQ(model_.FindReaderId({1, kPort, 0}, &id), "");
        const std::string image = model_.CardImagePath(id, kSdLun);
        std::ifstream in(image, std::ios::binary);
        std::string boot(512, '\0');
        in.read(boot.data(), 512);
        EXPECT_EQ(boot.substr(c.typeAt, 8), c.typeName);
        test::Child fsck("/sbin/fsck.fat", {"-n", image});
        EXPECT_EQ(fsck.Finish().status, 0);
    }
}

// The burn-in writes and reads big blocks at random places and then asks the
// chip's error counter; with no cycles only the counter decides.
TEST_F(CardFileTests, TheBurnInRunsItsCyclesAndChecksTheErrorCounter) {
    for (const int32_t cycles : {0, 16}) {
        SCOPED_TRACE(cycles);
        config_.m_nBurnInCount = cycles;
        config_.m_nErrorNum = 0;
        EXPECT_EQ(else_.MP_BurningTest(), 1);
        EXPECT_EQ(Lines(), (std::vector<Line>{{WM_RESULT_TEST, IDS_TEST_BURNING}}));
    }
}

}  // namespace
}  // namespace qmv::enginetest
