#include "config/InfoStrings.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace qmv {
namespace {

struct AdvanceCase {
    int32_t mode;
    const char* before;
    const char* after;
    bool wraps = false;  // the count ran out of digits
};

class SerialAdvance : public ::testing::TestWithParam<AdvanceCase> {};

TEST_P(SerialAdvance, AdvancesInPlace) {
    std::string s = GetParam().before;
    CStringInfo::AdvanceSerial(s, GetParam().mode, 0);
    EXPECT_EQ(s, GetParam().after) << GetParam().before;
    EXPECT_EQ(CStringInfo::SerialCountWraps(GetParam().before, GetParam().mode), GetParam().wraps)
        << GetParam().before;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SerialAdvance,
    ::testing::Values(AdvanceCase{1, "SN0099", "SN0100"}, AdvanceCase{1, "SN99", "SN00", true},
                      AdvanceCase{1, "A1B", "A1B"}, AdvanceCase{1, "999", "000", true},
                      AdvanceCase{1, "", ""}, AdvanceCase{1, "X-19", "X-20"},
                      AdvanceCase{2, "00FF", "0100"}, AdvanceCase{2, "0a9", "0aA"},
                      AdvanceCase{2, "ZZ", "ZZ"}, AdvanceCase{2, "a9", "aA"},
                      AdvanceCase{2, "0f", "10"}, AdvanceCase{2, "FF", "00", true},
                      AdvanceCase{2, "1e", "1F"}, AdvanceCase{2, "G9", "GA"},
                      AdvanceCase{2, "SNfF", "SN00", true}, AdvanceCase{1, "SN9F", "SN9F"},
                      AdvanceCase{0, "SN0099", "SN0099"}, AdvanceCase{7, "SN0099", "SN0099"}));

std::time_t LocalTime(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

TEST(SerialDateTime, ReplacesTheLastFourteenCharacters) {
    const std::time_t now = LocalTime(2026, 12, 14, 9, 5, 7);
    std::string s = "LINE7-20240101000000";
    CStringInfo::AdvanceSerialDateTime(s, now);
    EXPECT_EQ(s, "LINE7-20261214090507");
    s = "ABC";
    CStringInfo::AdvanceSerialDateTime(s, now);
    EXPECT_EQ(s, "20261214090507");
    EXPECT_EQ(CStringInfo::DateTimeModeTemplate(now), "XXXX20261214090507");
    // The prefix is cut by characters, not bytes.
    s = "\xE7\xBA\xBF"
        "20240101000000";
    CStringInfo::AdvanceSerialDateTime(s, now);
    EXPECT_EQ(s,
              "\xE7\xBA\xBF"
              "20261214090507");
}

TEST(SerialDateTime, NeverIssuesTheSameNumberTwice) {
    const std::time_t now = LocalTime(2026, 12, 14, 23, 59, 58);
    std::string s = "XXXX20000101000000";
    std::vector<std::string> issued;
    for (int i = 0; i < 4; ++i) {  // four readers within the same second
        CStringInfo::AdvanceSerialDateTime(s, now);
        issued.push_back(s);
    }
    EXPECT_EQ(issued, (std::vector<std::string>{"XXXX20261214235958", "XXXX20261214235959",
                                                "XXXX20261215000000", "XXXX20261215000001"}));
    // The clock catches up: the current time wins again once it is later.
    CStringInfo::AdvanceSerialDateTime(s, now + 10);
    EXPECT_EQ(s, "XXXX20261215000008");
    // A suffix that is no real date and time does not hold the clock back.
    s = "XXXX99991399999999";
    CStringInfo::AdvanceSerialDateTime(s, now);
    EXPECT_EQ(s, "XXXX20261214235958");
}

// A block with the length byte L and the given string area bytes.
std::vector<uint8_t> Block(uint8_t l, std::vector<uint8_t> area, size_t size = kInfoBlockSize) {
    std::vector<uint8_t> b(size, 0);
    b[0] = 0x55;
    b[1] = 0xAA;
    b[8] = l;
    for (size_t i = 0; i < area.size() && 9 + i < b.size(); ++i) {
        b[9 + i] = area[i];
    }
    return b;
}

std::vector<uint8_t> Entry(uint8_t lengthByte, const std::string& text) {
    std::vector<uint8_t> e(text.size() + 2);
    e[0] = lengthByte;
    e[1] = 0x03;
    for (size_t i = 0; i < text.size(); ++i) {
        e[i + 2] = static_cast<uint8_t>(text[i]);
    }
    return e;
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

TEST(InfoStrings, ParseReadsMainAndSlottedExtras) {
    const auto block =
        Block(37 + 60, Concat({Entry(9, "VENDOR1"), Entry(7, "PROD1"), Entry(8, "SN0042"),
                               Entry((3 << 5) | 5, "ext"), Entry((0 << 5) | 4, "e0")}));
    CStringInfo info;
    info.m_strExtra[5] = "stale";
    info.ParseInfoStrings(block);
    EXPECT_EQ(info.m_strMain[0], "VENDOR1");
    EXPECT_EQ(info.m_strMain[1], "PROD1");
    EXPECT_EQ(info.m_strMain[2], "SN0042");
    EXPECT_EQ(info.m_strExtra[3], "ext");
    EXPECT_EQ(info.m_strExtra[0], "e0");
    EXPECT_EQ(info.m_strExtra[5], "");  // everything is cleared first
    EXPECT_EQ(info.InfoStringsSize(), 9u + 7 + 8 + 5 + 4);
}

TEST(InfoStrings, BuildThenParseRoundTrips) {
    CStringInfo info;
    info.m_strMain = {"Maker", "Reader X", "SN-000001"};
    info.m_strExtra[2] = "two";
    info.m_strExtra[7] = std::string(29, 'z');
    auto block = Block(37 + 80, {0xEE, 0xEE, 0xEE});
    ASSERT_TRUE(info.BuildInfoStrings(block));
    EXPECT_EQ(block[9], 7);  // "Maker" + 2
    EXPECT_EQ(block[10], 0x03);
    EXPECT_EQ(block[9 + 80], 0);  // past the area: untouched
    CStringInfo back;
    back.ParseInfoStrings(block);
    EXPECT_EQ(back.m_strMain, info.m_strMain);
    EXPECT_EQ(back.m_strExtra, info.m_strExtra);
    // The rest of the area is zero.
    const size_t used = info.InfoStringsSize();
    for (size_t i = 9 + used; i < 9 + 80; ++i) {
        ASSERT_EQ(block[i], 0) << i;
    }
}

TEST(InfoStrings, BuildRefusals) {
    auto block = Block(37 + 10, {});
    const auto before = block;
    CStringInfo info;
    info.m_strMain = {"A", "B", "SERIAL1"};  // 3 + 3 + 9 > 10
    EXPECT_FALSE(info.BuildInfoStrings(block));
    EXPECT_EQ(block, before);

    // L below 37: no string area, so any serial number fails to fit.
    auto small = Block(36, {});
    info.m_strMain = {"", "", "S"};
    EXPECT_FALSE(info.BuildInfoStrings(small));

    // Strings that the layout cannot represent.
    auto big = Block(255, {});
    CStringInfo longMain;
    longMain.m_strMain = {std::string(63, 'm'), "p", "s"};
    EXPECT_FALSE(longMain.BuildInfoStrings(big));
    CStringInfo longExtra;
    longExtra.m_strMain = {"v", "p", "s"};
    longExtra.m_strExtra[1] = std::string(30, 'e');
    EXPECT_FALSE(longExtra.BuildInfoStrings(big));
}

TEST(InfoStrings, FirstEmptyMainStringEndsTheEntries) {
    auto block = Block(37 + 40, {0x11, 0x22, 0x33});
    CStringInfo info;
    info.m_strMain = {"", "P", "SN1"};
    info.m_strExtra[0] = "x";
    ASSERT_TRUE(info.BuildInfoStrings(block));
    for (size_t i = 9; i < 9 + 40; ++i) {
        ASSERT_EQ(block[i], 0);
    }
    info.m_strMain = {"V", "", "SN1"};
    ASSERT_TRUE(info.BuildInfoStrings(block));
    CStringInfo back;
    back.ParseInfoStrings(block);
    EXPECT_EQ(back.m_strMain[0], "V");
    EXPECT_EQ(back.m_strMain[2], "");
    EXPECT_EQ(back.m_strExtra[0], "");
}

struct DamagedCase {
    const char* name;
    std::vector<uint8_t> block;
    std::vector<std::string> main;
};

class DamagedBlock : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedBlock, ParsesWithinItsBytes) {
    CStringInfo info;
    info.ParseInfoStrings(GetParam().block);
    EXPECT_EQ(std::vector<std::string>(info.m_strMain.begin(), info.m_strMain.end()),
              GetParam().main);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedBlock,
    ::testing::Values(
        DamagedCase{"EmptyBlock", {}, {"", "", ""}},
        DamagedCase{"NoLengthByte", {0x55, 0xAA, 1, 2, 3, 4, 5, 6}, {"", "", ""}},
        DamagedCase{"LengthBelow37", Block(20, Entry(5, "abc")), {"", "", ""}},
        DamagedCase{"EntryLongerThanArea", Block(37 + 6, Entry(7, "abcde")), {"", "", ""}},
        DamagedCase{"EntryTooShort",
                    Block(37 + 20, Concat({Entry(4, "ab"), Entry(1, "")})),
                    {"ab", "", ""}},
        DamagedCase{
            "ZeroInsideText", Block(37 + 20, Entry(7, std::string("ab\0de", 5))), {"ab", "", ""}},
        // The area claims 218 bytes, the image ends after 40: never read past it.
        DamagedCase{"AreaPastEndOfImage",
                    Block(255, Entry(30, std::string(28, 'q')), 40),
                    {std::string(28, 'q'), "", ""}},
        DamagedCase{"LastEntryCutByImageEnd",
                    Block(255, Entry(40, std::string(38, 'q')), 40),
                    {"", "", ""}},
        // A main string's length byte of 64 or more reads 62 characters, and the
        // walk goes on 64 bytes further, inside the long entry.
        DamagedCase{"LongMainStringCut",
                    Block(255, Entry(100, std::string(98, 'L'))),
                    {std::string(62, 'L'), std::string(34, 'L'), ""}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(InfoBlockIds, ByBus) {
    std::vector<uint8_t> b(32, 0);
    b[2] = 0x1A;
    b[3] = 0x2B;
    b[4] = 0x01;
    b[5] = 0xC3;
    b[8] = 0x12;
    b[12] = 0x78;
    b[16] = 0x56;
    EXPECT_EQ(CEepromConfigInfo::InfoBlockVid(b, 0), 0x1A2B);
    EXPECT_EQ(CEepromConfigInfo::InfoBlockPid(b, 0), 0x01C3);
    EXPECT_EQ(CEepromConfigInfo::InfoBlockVid(b, 1), 0x1201);
    EXPECT_EQ(CEepromConfigInfo::InfoBlockPid(b, 1), 0x5678);
    EXPECT_EQ(CEepromConfigInfo::InfoBlockVid(b, 2), 0xFFFF);
    EXPECT_EQ(CEepromConfigInfo::InfoBlockPid(b, -1), 0xFFFF);
    const std::vector<uint8_t> shortBlock(10, 0x11);
    EXPECT_EQ(CEepromConfigInfo::InfoBlockPid(shortBlock, 1), 0xFFFF);
    EXPECT_EQ(CEepromConfigInfo::InfoBlockVid(shortBlock, 1), 0x1111);
}

TEST(SectorSerial, FieldLayoutAndLimits) {
    std::vector<uint8_t> image(512, 0xCC);
    ASSERT_TRUE(CSectorConfigInfo::WriteSectorSerial(image, "AB1"));
    EXPECT_EQ(image[96], 8);  // 2 x 3 characters + 2
    EXPECT_EQ(image[97], 0x03);
    EXPECT_EQ(image[98], 'A');
    EXPECT_EQ(image[99], 0);
    EXPECT_EQ(image[102], '1');
    EXPECT_EQ(image[104], 0);  // zero-filled to the end of the field
    EXPECT_EQ(image[143], 0);
    EXPECT_EQ(image[144], 0xCC);  // outside the field: untouched
    EXPECT_EQ(image[95], 0xCC);
    EXPECT_EQ(CSectorConfigInfo::ReadSectorSerial(image, 0), "AB1");
    EXPECT_EQ(CSectorConfigInfo::ReadSectorSerial(image, 1), "");

    // 23 characters can be written but read back as 22; 30 are cut to 23.
    const std::string s23 = "ABCDEFGHIJKLMNOPQRSTUVW";
    ASSERT_TRUE(CSectorConfigInfo::WriteSectorSerial(image, s23));
    EXPECT_EQ(CSectorConfigInfo::ReadSectorSerial(image, 0), s23.substr(0, 22));
    ASSERT_TRUE(CSectorConfigInfo::WriteSectorSerial(image, s23 + "XYZ1234"));
    EXPECT_EQ(image[96], 48);
    EXPECT_EQ(image[144], 0xCC);

    // Non-ASCII serial numbers are UTF-16 in the field.
    ASSERT_TRUE(CSectorConfigInfo::WriteSectorSerial(image,
                                                     "\xE7\xBA\xBF"
                                                     "7"));
    EXPECT_EQ(image[98], 0xBF);
    EXPECT_EQ(image[99], 0x7E);
    EXPECT_EQ(CSectorConfigInfo::ReadSectorSerial(image, 0),
              "\xE7\xBA\xBF"
              "7");

    // An image too short for the field is neither read nor written.
    std::vector<uint8_t> shortImage(143, 0x07);
    EXPECT_FALSE(CSectorConfigInfo::WriteSectorSerial(shortImage, "A"));
    EXPECT_EQ(shortImage, std::vector<uint8_t>(143, 0x07));
    EXPECT_EQ(CSectorConfigInfo::ReadSectorSerial(shortImage, 0), "");
}

}  // namespace
}  // namespace qmv
