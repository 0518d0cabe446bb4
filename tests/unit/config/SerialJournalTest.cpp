#include "config/SerialJournal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "TempDir.h"
#include "config/IniFile.h"

namespace qmv {
namespace {

class SerialJournalTest : public ::testing::Test {
protected:
    std::string Path() const { return dir_.File("serials.journal"); }
    test::TempDir dir_;
};

TEST_F(SerialJournalTest, LatestNumberOfEachKindWins) {
    CSerialJournal j(Path());
    ASSERT_TRUE(j.Record(SerialKind::Flash, "SN0001"));
    ASSERT_TRUE(j.Record(SerialKind::Eeprom, "EE 7"));
    ASSERT_TRUE(j.Record(SerialKind::Flash, "SN0002"));
    const auto latest = CSerialJournal::Read(Path());
    EXPECT_EQ(latest[0], "SN0002");
    EXPECT_EQ(latest[1], "EE 7");
    EXPECT_FALSE(latest[2].has_value());

    CIniFile store;
    store.LoadFromText("[QMV EFFFEE]\nFLASH Serial Number=SN0000\nSector Serial Number=S9\n");
    EXPECT_TRUE(CSerialJournal::FoldInto(store, Path()));
    EXPECT_EQ(store.GetString("QMV EFFFEE", "FLASH Serial Number", ""), "SN0002");
    EXPECT_EQ(store.GetString("QMV EFFFEE", "EEPROM Serial Number", ""), "EE 7");
    EXPECT_EQ(store.GetString("QMV EFFFEE", "Sector Serial Number", ""), "S9");

    ASSERT_TRUE(j.Clear());
    EXPECT_FALSE(std::filesystem::exists(Path()));
    EXPECT_FALSE(CSerialJournal::FoldInto(store, Path()));
    // After a clear the journal starts again.
    ASSERT_TRUE(j.Record(SerialKind::Sector, "S10"));
    EXPECT_EQ(CSerialJournal::Read(Path())[2], "S10");
}

TEST_F(SerialJournalTest, DamagedLinesAreIgnored) {
    CSerialJournal j(Path());
    ASSERT_TRUE(j.Record(SerialKind::Flash, "SN0099"));
    const std::string good = test::ReadAll(Path());
    struct Case {
        const char* name;
        std::string tail;
    };
    const Case cases[] = {
        {"CutInTheNumber", "FLASH\tSN01"},
        {"CutInTheCheck", good.substr(0, good.size() - 4)},
        {"WrongCheck", "FLASH\tSN0100\t00000000\n"},
        {"UnknownKind", "FUSE\tX\t12345678\n"},
        {"NoTab", "garbage\n"},
    };
    for (const Case& c : cases) {
        test::WriteAll(Path(), good + c.tail);
        EXPECT_EQ(CSerialJournal::Read(Path())[0], "SN0099") << c.name;
    }
}

TEST_F(SerialJournalTest, LineCutByACrashDoesNotSpoilTheNextOne) {
    {
        CSerialJournal j(Path());
        ASSERT_TRUE(j.Record(SerialKind::Flash, "SN0099"));
    }
    // The station died in the middle of writing SN0100.
    test::WriteAll(Path(), test::ReadAll(Path()) + "FLASH\tSN01");
    CSerialJournal next(Path());
    ASSERT_TRUE(next.Record(SerialKind::Flash, "SN0101"));
    EXPECT_EQ(CSerialJournal::Read(Path())[0], "SN0101");
}

TEST_F(SerialJournalTest, RefusesWhatALineCannotHoldAndSaysWhy) {
    std::filesystem::create_directories(dir_.File("a-directory"));
    const struct {
        std::string path;
        std::string serial;
        std::string why;
    } cases[] = {
        {Path(), "A\nB", "a tab or a line break in the number"},
        {Path(), "A\tB", "a tab or a line break in the number"},
        {dir_.File("missing/dir/serials.journal"), "SN1", "No such file or directory"},
        {dir_.File("a-directory"), "SN1", "Is a directory"},
        {"", "SN1", "no journal file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.serial);
        CSerialJournal j(c.path);
        std::string why;
        EXPECT_FALSE(j.Record(SerialKind::Flash, c.serial, &why));
        EXPECT_EQ(why, c.why);
        EXPECT_FALSE(j.Record(SerialKind::Flash, c.serial));  // the reason is optional
    }
}

TEST_F(SerialJournalTest, LongRunsAreCompacted) {
    CSerialJournal j(Path());
    for (int i = 0; i < 5000; ++i) {
        ASSERT_TRUE(j.Record(SerialKind::Flash, "SN" + std::to_string(i)));
    }
    ASSERT_TRUE(j.Record(SerialKind::Eeprom, "EE1"));
    const std::string text = test::ReadAll(Path());
    EXPECT_LT(text.size(), 2000u * 20u);  // far fewer than 5001 lines
    const auto latest = CSerialJournal::Read(Path());
    EXPECT_EQ(latest[0], "SN4999");
    EXPECT_EQ(latest[1], "EE1");
}

}  // namespace
}  // namespace qmv
