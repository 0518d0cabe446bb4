#include "config/IniFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "TempDir.h"

namespace qmv {
namespace {

using test::ReadAll;
using test::TempDir;
using test::WriteAll;

struct LoadCase {
    const char* name;
    std::string input;
    std::string saved;  // the store written back, CR LF line ends
    bool result;
};

class IniLoadSave : public ::testing::TestWithParam<LoadCase> {};

TEST_P(IniLoadSave, ComesBackInCanonicalForm) {
    const LoadCase& c = GetParam();
    CIniFile ini;
    EXPECT_EQ(ini.LoadFromText(c.input), c.result);
    EXPECT_EQ(ini.ToText(), c.saved);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IniLoadSave,
    ::testing::Values(
        LoadCase{"KeyBeforeAnySection", "Key=Value\n", "[]\r\nKey=Value\r\n\r\n", false},
        LoadCase{"BareKey", "[S]\nFlag\n", "[S]\r\nFlag\r\n\r\n", true},
        LoadCase{"KeyWithoutNameKeepsItsEquals", "[S]\n=\n=v\n", "[S]\r\n=v\r\n\r\n", true},
        LoadCase{"EmptyNameAndValue", "[S]\n=\n", "[S]\r\n=\r\n\r\n", true},
        LoadCase{"NothingTrimmed", "[S]\nKey = 5 \n", "[S]\r\nKey = 5 \r\n\r\n", true},
        LoadCase{"SecondEqualsBelongsToValue", "[S]\nA=B=C\n", "[S]\r\nA=B=C\r\n\r\n", true},
        LoadCase{"NoInlineComments", "[S]\nKey=5 ; note\n", "[S]\r\nKey=5 ; note\r\n\r\n", true},
        LoadCase{"CommentBeforeEqualsMakesComment", "[S]\na;b=c\n", "[S]\r\n;b=c\r\n\r\n", true},
        LoadCase{"HashCommentWrittenWithSemicolon", "#note\n[S]\nk=1\n",
                 ";note\r\n\r\n[S]\r\nk=1\r\n\r\n", true},
        LoadCase{"SectionComment", "[S]\n# about S\nk=1\n", "[S]\r\n; about S\r\nk=1\r\n\r\n",
                 true},
        LoadCase{"DuplicateSectionKeysGoToFirst", "[A]\nx=1\n[B]\ny=2\n[A]\nz=3\n",
                 "[A]\r\nx=1\r\nz=3\r\n\r\n[B]\r\ny=2\r\n\r\n[A]\r\n\r\n", true},
        LoadCase{"BrokenHeadersIgnored", "[S]\n[Sec\n]x[\nk=1\n", "[S]\r\nk=1\r\n\r\n", true},
        LoadCase{"TextAroundHeaderDropped", "[S]\nx[T]y\nk=1\n", "[S]\r\n\r\n[T]\r\nk=1\r\n\r\n",
                 true},
        LoadCase{"CrLfAndBareLf", "[S]\r\na=1\r\nb=2\n", "[S]\r\na=1\r\nb=2\r\n\r\n", true},
        LoadCase{"OnlyOneCarriageReturnDropped", "[S]\nk=v\r\r\n", "[S]\r\nk=v\r\r\n\r\n", true},
        LoadCase{"LastLineWithoutLineFeed", "[S]\nk=v", "[S]\r\nk=v\r\n\r\n", true},
        LoadCase{"EmptyLinesSkipped", "\n\n[S]\n\n\nk=v\n\n", "[S]\r\nk=v\r\n\r\n", true},
        LoadCase{"LeadingSpaceBelongsToKey", "[S]\n k=v\n", "[S]\r\n k=v\r\n\r\n", true},
        LoadCase{"TabStopsTheLoad", "[S]\na=1\n\tb=2\nc=3\n", "[S]\r\na=1\r\n\r\n", false},
        LoadCase{"ControlCharacterStopsTheLoad", "[S]\na=1\n\x01junk\n[T]\n", "[S]\r\na=1\r\n\r\n",
                 false},
        LoadCase{"ByteOrderMarkBeforeHeader", "\xEF\xBB\xBF[S]\nk=v\n", "[S]\r\nk=v\r\n\r\n", true},
        LoadCase{"Utf8KeysAndValues", "[S]\n\xE5\x90\x8D=\xE5\x80\xBC\n\xC3\xA9t\xC3\xA9\n",
                 "[S]\r\n\xE5\x90\x8D=\xE5\x80\xBC\r\n\xC3\xA9t\xC3\xA9\r\n\r\n", true},
        LoadCase{"HighByteLineIsText", "[S]\n\xFF\xFE=x\n", "[S]\r\n\xFF\xFE=x\r\n\r\n", true},
        LoadCase{"OnlyComments", ";a\n;b\n", ";a\r\n;b\r\n\r\n", false},
        LoadCase{"EmptyFile", "", "", false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(IniFile, LookupsFoldCaseAndFirstMatchWins) {
    CIniFile ini;
    ASSERT_TRUE(ini.LoadFromText("[Sec]\nKey=1\nKEY=2\n[sec]\nKey=3\n"));
    EXPECT_EQ(ini.FindSection("SEC"), 0);
    EXPECT_EQ(ini.FindEntry(0, "kEy"), 0);
    // "KEY=2" replaced "Key=1", and "Key=3" under "[sec]" went to the first
    // section of that name as well.
    EXPECT_EQ(ini.GetString("SEC", "key", "d"), "3");
    EXPECT_EQ(ini.SectionKeys(0).size(), 1u);
    EXPECT_TRUE(ini.SectionKeys(1).empty());
    EXPECT_EQ(ini.SectionCount(), 2);
    EXPECT_EQ(ini.FindEntry(-1, "Key"), -1);
    EXPECT_EQ(ini.FindEntry(5, "Key"), -1);
    EXPECT_EQ(CIniFile().FindEntry(0, "Key"), -1);
}

TEST(IniFile, AddSectionAlwaysAppends) {
    CIniFile ini;
    EXPECT_EQ(ini.AddSection("A"), 0);
    EXPECT_EQ(ini.AddSection("a"), 1);
    EXPECT_EQ(ini.FindSection("A"), 0);
    EXPECT_TRUE(ini.SetString("a", "k", "v"));
    EXPECT_EQ(ini.SectionKeys(0).size(), 1u);
    EXPECT_TRUE(ini.SectionKeys(1).empty());
}

TEST(IniFile, SetStringWithoutCreateNeedsExistingSectionAndKey) {
    CIniFile ini;
    EXPECT_FALSE(ini.SetString("S", "k", "v", false));
    ini.AddSection("S");
    EXPECT_FALSE(ini.SetString("S", "k", "v", false));
    EXPECT_TRUE(ini.SetString("S", "k", "v", true));
    EXPECT_TRUE(ini.SetString("s", "K", "w", false));
    EXPECT_EQ(ini.GetString("S", "k", ""), "w");
    EXPECT_EQ(ini.SectionKeys(0).front(), "k");  // the first spelling stays
}

TEST(IniFile, EmptyValueWrittenAsBareKey) {
    CIniFile ini;
    ini.SetString("S", "Name", "");
    ini.SetInt("S", "Neg", -7);
    EXPECT_EQ(ini.ToText(), "[S]\r\nName\r\nNeg=-7\r\n\r\n");
}

TEST(IniFile, SectionComments) {
    CIniFile ini;
    EXPECT_FALSE(ini.AddSectionComment("S", "c"));
    EXPECT_FALSE(ini.AddSectionComment(0, "c"));
    ini.AddSection("S");
    EXPECT_TRUE(ini.AddSectionComment("s", "c1"));
    EXPECT_TRUE(ini.AddSectionComment(0, "c2"));
    ini.AddFileComment("top");
    EXPECT_EQ(ini.ToText(), ";top\r\n\r\n[S]\r\n;c1\r\n;c2\r\n\r\n");
}

struct IntCase {
    const char* stored;  // nullptr: the key is missing
    int32_t expected;
};

class IniGetInt : public ::testing::TestWithParam<IntCase> {};

TEST_P(IniGetInt, ReadsCNumbers) {
    const IntCase& c = GetParam();
    CIniFile ini;
    ini.AddSection("S");
    if (c.stored != nullptr) {
        ini.SetString("S", "k", c.stored);
    }
    EXPECT_EQ(ini.GetInt("S", "k", 77), c.expected) << (c.stored ? c.stored : "(missing)");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IniGetInt,
    ::testing::Values(IntCase{"0x1A", 26}, IntCase{"0X1f", 31}, IntCase{"012", 10},
                      IntCase{"09", 0}, IntCase{"12abc", 12}, IntCase{"", 0}, IntCase{nullptr, 77},
                      IntCase{"abc", 0}, IntCase{"-1", -1}, IntCase{"-0x10", -16}, IntCase{"+5", 5},
                      IntCase{"  \t42", 42}, IntCase{" 5", 5}, IntCase{"0x", 0}, IntCase{"0xg", 0},
                      IntCase{"4294967295", -1}, IntCase{"4294967296", -1},
                      IntCase{"99999999999999999999", -1}, IntCase{"-4294967296", -1},
                      IntCase{"2147483648", INT32_MIN}, IntCase{"300", 300}));

TEST(IniFile, SaveAndLoadThroughFile) {
    TempDir dir;
    const std::string path = dir.File("a.ini");
    CIniFile out(path);
    out.AddFileComment("made by a test");
    out.SetString("One", "k", "v");
    out.SetInt("Two", "n", 12);
    ASSERT_TRUE(out.Save());
    EXPECT_EQ(ReadAll(path), ";made by a test\r\n\r\n[One]\r\nk=v\r\n\r\n[Two]\r\nn=12\r\n\r\n");

    CIniFile in(path);
    ASSERT_TRUE(in.Load());
    EXPECT_EQ(in.ToText(), out.ToText());
    // Nothing but the file itself is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST(IniFile, SaveFailsOnReadOnlyFileAndMissingDirectory) {
    TempDir dir;
    const std::string path = dir.File("ro.ini");
    WriteAll(path, "[Old]\r\n");
    ::chmod(path.c_str(), 0444);
    CIniFile ini(path);
    ini.SetString("New", "k", "v");
    EXPECT_FALSE(ini.Save());
    EXPECT_EQ(ReadAll(path), "[Old]\r\n");

    CIniFile lost(dir.File("no/such/dir/x.ini"));
    lost.SetString("S", "k", "v");
    EXPECT_FALSE(lost.Save());
}

TEST(IniFile, LoadOfMissingFileLeavesDefaults) {
    CIniFile ini("/nonexistent/dir/config.ini");
    EXPECT_FALSE(ini.Load());
    EXPECT_EQ(ini.GetInt("S", "k", 5), 5);
    EXPECT_EQ(ini.GetString("S", "k", "d"), "d");
}

TEST(IniFile, StopLineIsReported) {
    CIniFile ini;
    EXPECT_FALSE(ini.LoadFromText("[S]\r\na=1\r\n\r\n\x02\r\nb=2\r\n"));
    EXPECT_EQ(ini.StoppedAtLine(), 4);
    CIniFile good;
    good.LoadFromText("[S]\n");
    EXPECT_EQ(good.StoppedAtLine(), 0);
}

TEST(IniFile, LargeFileKeepsFirstMatchSemantics) {
    std::string text = "[Big]\n";
    for (int i = 0; i < 20000; ++i) {
        text += "Key" + std::to_string(i % 10000) + "=" + std::to_string(i) + "\n";
    }
    CIniFile ini;
    ASSERT_TRUE(ini.LoadFromText(text));
    EXPECT_EQ(ini.SectionKeys(0).size(), 10000u);
    EXPECT_EQ(ini.GetInt("big", "key1234", -1), 11234);  // later lines replace the value
}

}  // namespace
}  // namespace qmv
