// The sector checks and the error counter of the reader primitives against a
// card in memory, where the exact commands and the card's contents matter.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>

#include "FakeReaderLib.h"
#include "ReaderTestSupport.h"
#include "platform/StationClock.h"
#include "reader/ResultMessages.h"
#include "reader/VklFun.h"

namespace qmv {
namespace {

using test::FakeReader;
using test::FakeServices;

constexpr uint32_t kCompareDataFail = 42828;
constexpr uint32_t kWriteSectorFail = 42846;
constexpr uint32_t kReadSectorFail = 42847;

using Sector = std::array<uint8_t, 512>;

Sector Repeat(std::initializer_list<uint8_t> pattern) {
    Sector s{};
    const std::vector<uint8_t> p(pattern);
    for (size_t i = 0; i < s.size(); ++i) {
        s[i] = p[i % p.size()];
    }
    return s;
}

const Sector kPattern1 = Repeat({0x0F, 0xF0, 0xF0, 0x0F, 0x5A, 0xA5, 0xA5, 0x5A});
const Sector kPattern2 = Repeat({0x00, 0xFF, 0xFF, 0x00, 0x55, 0xAA, 0xAA, 0x55});
const Sector kPattern3 = Repeat({0x00, 0x01, 0x00, 0x02, 0x00, 0x04, 0x00, 0x08, 0x00, 0x10, 0x00,
                                 0x20, 0x00, 0x40, 0x00, 0x80, 0x01, 0x00, 0x02, 0x00, 0x04, 0x00,
                                 0x08, 0x00, 0x10, 0x00, 0x20, 0x00, 0x40, 0x00, 0x80, 0x00});

class VklSector : public ::testing::Test {
protected:
    void SetUp() override {
        FakeReader::Current() = &fake_;
        table_ = FakeReader::Table();
        ch_.m_pLib = &table_;
        ch_.m_hDev = 0x42;
        ch_.m_nOpenType = kOpenTypeStor;
        ch_.isStopRequested = [this] { return stop_ && stop_(); };
        StationClock::SetScale(1000.0);
    }
    void TearDown() override {
        StationClock::SetScale(1.0);
        FakeReader::Current() = nullptr;
    }
    void Reset(uint32_t sectors) {
        fake_ = FakeReader{};
        fake_.InsertCard(sectors);
        svc_.posts.clear();
        svc_.rands.clear();
        stop_ = nullptr;
    }
    Sector SectorAt(uint32_t lba) const {
        Sector s{};
        std::copy_n(fake_.Sector(lba), 512, s.begin());
        return s;
    }

    FakeReader fake_;
    ZuLibTable table_;
    ReaderChannel ch_;
    FakeServices svc_;
    // Linux: major version 6 would choose the other family for a disk channel.
    CVklFun vkl_{ch_, svc_, 5};
    std::function<bool()> stop_;
};

// ---------------------------------------------------------------- random sector check

TEST_F(VklSector, RandomSectorCheckWritesThreePatternsAndRestoresTheSector) {
    Reset(1000);
    svc_.rands = {16384};  // lba = 249 + 16384 * 750 / 32767 = 624
    const Sector original = SectorAt(624);

    EXPECT_EQ(vkl_.VKL_CheckCardWithRw(), 1);

    EXPECT_EQ(fake_.Ops(), (std::vector<std::string>{"ZUReadCapacity", "ZURead10", "ZUWrite10",
                                                     "ZURead10", "ZUWrite10", "ZURead10",
                                                     "ZUWrite10", "ZURead10", "ZUWrite10"}));
    for (const auto& call : fake_.calls) {
        if (call.count != 0) {
            EXPECT_EQ(call.lba, 624u);
            EXPECT_EQ(call.count, 1u);
            EXPECT_EQ(call.bytes, 512u);
        }
    }
    ASSERT_EQ(fake_.writes, 4u);
    EXPECT_EQ(fake_.written[0], kPattern1);
    EXPECT_EQ(fake_.written[1], kPattern2);
    EXPECT_EQ(fake_.written[2], kPattern3);
    EXPECT_EQ(fake_.written[3], original);
    EXPECT_EQ(SectorAt(624), original);
    EXPECT_TRUE(svc_.posts.empty());
}

TEST_F(VklSector, TheRandomSectorLiesInTheLastThreeQuartersInUnsigned32BitArithmetic) {
    struct Case {
        uint32_t last;
        int32_t rand;
        uint32_t lba;
    };
    const Case cases[] = {
        {999, 0, 249},
        {999, 32767, 999},
        {3, 0, 0},
        {3, 16383, 1},
        {3, 32767, 3},
        {0, 32767, 0},
        // 12582912 * 32767 wraps at 2^32 before the division.
        {16777215, 32767, 4324994},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "last " << c.last << " rand " << c.rand);
        Reset(1000);
        fake_.lastLba = c.last;
        svc_.rands = {c.rand};
        vkl_.VKL_CheckCardWithRw();
        ASSERT_GE(fake_.calls.size(), 2u);
        EXPECT_STREQ(fake_.calls[1].op, "ZURead10");
        EXPECT_EQ(fake_.calls[1].lba, c.lba);
    }
}

TEST_F(VklSector, AFailedStepOfTheSectorCheckLeavesTheSectorAsItLeftIt) {
    enum Left { Original, Pattern1, Pattern3 };
    struct Case {
        const char* name;
        std::set<size_t> failingReads;
        std::set<size_t> failingWrites;
        int corruptRead;
        bool capacity;
        int32_t result;
        Left left;
        size_t writes;
        std::vector<uintptr_t> errors;
    };
    const Case cases[] = {
        {"pattern 2 needs its second attempt", {}, {1}, -1, true, 1, Original, 5, {}},
        {"capacity unknown", {}, {}, -1, false, 0, Original, 0, {}},
        {"the sector cannot be saved", {0}, {}, -1, true, 0, Original, 0, {}},
        {"pattern 1 refused twice", {}, {0, 1}, -1, true, 0, Original, 2, {}},
        {"pattern 1 comes back different", {}, {}, 1, true, 0, Pattern1, 1, {kCompareDataFail}},
        {"pattern 3 cannot be read back", {3, 4}, {}, -1, true, 0, Pattern3, 3, {}},
        {"the sector cannot be restored", {}, {3}, -1, true, 0, Pattern3, 4, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset(1000);
        svc_.rands = {0};  // sector 249
        const Sector original = SectorAt(249);
        fake_.failingReads = c.failingReads;
        fake_.failingWrites = c.failingWrites;
        fake_.corruptFromRead = c.corruptRead;
        fake_.corruptReads = 1;
        fake_.capacityOk = c.capacity;

        EXPECT_EQ(vkl_.VKL_CheckCardWithRw(), c.result);

        const Sector expected = c.left == Original   ? original
                                : c.left == Pattern1 ? kPattern1
                                                     : kPattern3;
        EXPECT_EQ(SectorAt(249), expected);
        EXPECT_EQ(fake_.writes, c.writes);
        EXPECT_EQ(svc_.Errors(), c.errors);
    }
}

TEST_F(VklSector, SectorCommandsFollowTheFamilyOfTheChannel) {
    struct Case {
        uint32_t os;
        int32_t openType;
        const char* write;
        const char* read;
    };
    const Case cases[] = {
        {6, kOpenTypeDisk, "ZUPpWrite10", "ZUPpRead10"},
        {6, kOpenTypeStor, "ZUWrite10", "ZURead10"},
        {5, kOpenTypeDisk, "ZUWrite10", "ZURead10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.os << "/" << c.openType);
        Reset(1000);
        ch_.m_nOpenType = c.openType;
        CVklFun vkl(ch_, svc_, c.os);
        EXPECT_EQ(vkl.VKL_CheckSectorPattern2(10), 1);
        EXPECT_EQ(fake_.Ops(), (std::vector<std::string>{c.write, c.read}));
        EXPECT_EQ(SectorAt(10), kPattern2);
    }
    ch_.m_nOpenType = kOpenTypeStor;
}

// ---------------------------------------------------------------- write protection

TEST_F(VklSector, WriteProtectionCountsOnlyWhenTheCardReallyRefusesTheWrite) {
    enum Left { Original, Probe };
    struct Case {
        const char* name;
        bool modeSense;
        bool reportsWp;
        bool refuses;
        int corruptRead;
        bool capacity;
        int32_t result;
        size_t writes;
        Left left;
        std::vector<uintptr_t> errors;
    };
    const Case cases[] = {
        {"unprotected: nothing is written", true, false, false, -1, true, 0, 0, Original, {}},
        {"mode sense fails", false, true, true, -1, true, 0, 0, Original, {}},
        {"protected and refusing", true, true, true, -1, true, 1, 2, Original, {}},
        {"reports protection but takes the write", true, true, false, -1, true, 0, 1, Probe, {}},
        {"reports protection, data comes back wrong",
         true,
         true,
         false,
         0,
         true,
         1,
         1,
         Probe,
         {kCompareDataFail}},
        {"capacity unknown", true, true, true, -1, false, 0, 0, Original, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset(1000);
        svc_.rands = {32767};  // the last sector
        const Sector original = SectorAt(999);
        fake_.modeSenseOk = c.modeSense;
        fake_.reportsWp = c.reportsWp;
        fake_.refusesWrites = c.refuses;
        fake_.corruptFromRead = c.corruptRead;
        fake_.capacityOk = c.capacity;

        EXPECT_EQ(vkl_.VKL_CheckWriteProtect(), c.result);

        ASSERT_GE(fake_.calls.size(), 1u);
        EXPECT_STREQ(fake_.calls[0].op, "ZUModeSense6");
        EXPECT_EQ(fake_.calls[0].count, 4u);
        EXPECT_EQ(fake_.calls[0].bytes, 4u);
        EXPECT_EQ(fake_.writes, c.writes);
        EXPECT_EQ(SectorAt(999), c.left == Original ? original : Sector{Repeat({0x55})});
        EXPECT_EQ(svc_.Errors(), c.errors);
    }
}

// ---------------------------------------------------------------- big random test

struct BigCase {
    const char* name;
    uint32_t sectors;
    int32_t cycles;
    std::vector<int32_t> rands;  // byte, sector, byte, sector ...
    std::set<size_t> failingReads;
    std::set<size_t> failingWrites;
    int corruptRead;
    int stopAfterWrites;  // -1: never
    bool capacity;
    int32_t result;
    std::vector<std::string> ops;  // W for a write, R for a read, after the capacity
    std::vector<uint32_t> lbas;    // of the writes
    std::vector<uint8_t> bytes;    // first byte of the writes
    std::vector<uintptr_t> errors;
};

TEST_F(VklSector, BigRandomTestWritesAndReadsBlocksOfOneRandomByte) {
    const BigCase cases[] = {
        {"three good cycles",
         4096,
         3,
         {32767, 0, 16384, 16384, 1, 32767},
         {},
         {},
         -1,
         -1,
         true,
         1,
         {"W", "R", "W", "R", "W", "R"},
         {0, 1983, 3967},
         {255, 127, 0},
         {}},
        {"zero cycles: the capacity's result",
         4096,
         0,
         {},
         {},
         {},
         -1,
         -1,
         true,
         1,
         {},
         {},
         {},
         {}},
        {"negative cycles run none", 4096, -3, {}, {}, {}, -1, -1, true, 1, {}, {}, {}, {}},
        {"capacity unknown", 4096, 3, {}, {}, {}, -1, -1, false, 0, {}, {}, {}, {}},
        {"a difference fails the test but the cycles go on",
         4096,
         3,
         {5000, 100, 6000, 200, 7000, 300},
         {},
         {},
         1,
         -1,
         true,
         0,
         {"W", "R", "W", "R", "W", "R"},
         {12, 24, 36},
         {38, 46, 54},
         {kCompareDataFail}},
        {"a write that succeeds at its sixth attempt",
         4096,
         1,
         {0, 0},
         {},
         {0, 1, 2, 3, 4},
         -1,
         -1,
         true,
         1,
         {"W", "R", "W", "R", "W", "R", "W", "R", "W", "R", "W", "R"},
         {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0},
         {}},
        {"six failed reads end it",
         4096,
         2,
         {0, 0},
         {0, 1, 2, 3, 4, 5},
         {},
         -1,
         -1,
         true,
         0,
         {"W", "R", "R", "R", "R", "R", "R"},
         {0},
         {0},
         {}},
        {"stop before another write attempt: silent",
         4096,
         2,
         {0, 0},
         {},
         {0},
         -1,
         1,
         true,
         0,
         {"W", "R"},
         {0},
         {0},
         {}},
        // 64 sectors: last - 128 wraps; 1000 * 4294967231 mod 2^32 / 32767.
        {"tiny card: six refused writes",
         64,
         2,
         {100, 1000},
         {},
         {},
         -1,
         -1,
         true,
         0,
         {"W", "R", "W", "R", "W", "R", "W", "R", "W", "R", "W", "R"},
         {131074, 131074, 131074, 131074, 131074, 131074},
         {0, 0, 0, 0, 0, 0},
         {}},
        // 129 sectors: last - 128 is 0, so every block starts at sector 0.
        {"129 sectors: every block at sector 0",
         129,
         2,
         {32767, 32767, 32767, 32767},
         {},
         {},
         -1,
         -1,
         true,
         1,
         {"W", "R", "W", "R"},
         {0, 0},
         {255, 255},
         {}},
    };
    for (const BigCase& c : cases) {
        SCOPED_TRACE(c.name);
        Reset(c.sectors);
        svc_.rands.assign(c.rands.begin(), c.rands.end());
        fake_.failingReads = c.failingReads;
        fake_.failingWrites = c.failingWrites;
        fake_.corruptFromRead = c.corruptRead;
        fake_.corruptReads = 1;
        fake_.capacityOk = c.capacity;
        if (c.stopAfterWrites >= 0) {
            stop_ = [&] { return fake_.writes >= static_cast<size_t>(c.stopAfterWrites); };
        }

        EXPECT_EQ(vkl_.VKL_CheckCardWithBigRw(c.cycles), c.result);

        std::vector<std::string> ops;
        std::vector<uint32_t> lbas;
        std::vector<uint8_t> bytes;
        for (size_t i = 1; i < fake_.calls.size(); ++i) {
            const FakeReader::Call& call = fake_.calls[i];
            const bool write = std::string(call.op) == "ZUWrite10";
            ops.push_back(write ? "W" : "R");
            EXPECT_EQ(call.count, 128u);
            EXPECT_EQ(call.bytes, 65536u);
            if (write) {
                lbas.push_back(call.lba);
                bytes.push_back(call.first);
            }
        }
        EXPECT_STREQ(fake_.calls.at(0).op, "ZUReadCapacity");
        EXPECT_EQ(ops, c.ops);
        EXPECT_EQ(lbas, c.lbas);
        EXPECT_EQ(bytes, c.bytes);
        EXPECT_EQ(svc_.Errors(), c.errors);
    }
}

TEST_F(VklSector, BigRandomBlocksLandOnTheCard) {
    Reset(4096);
    svc_.rands = {16384, 16384};  // 127 at sector 1983
    EXPECT_EQ(vkl_.VKL_CheckCardWithBigRw(1), 1);
    for (uint32_t lba = 1983; lba < 1983 + 128; ++lba) {
        ASSERT_EQ(SectorAt(lba), Repeat({127})) << lba;
    }
    EXPECT_NE(SectorAt(1982), Repeat({127}));
    EXPECT_NE(SectorAt(1983 + 128), Repeat({127}));
}

// ---------------------------------------------------------------- error counter

TEST_F(VklSector, ErrorCounterRegistersFollowTheProductId) {
    struct Case {
        const char* name;
        uint16_t pid;
        int32_t statusResult;
        uint16_t resetRegister;
        uint8_t resetValue;
        uint16_t countRegister;
    };
    const Case cases[] = {
        {"0x0C4E", 0x0C4E, 1, 0xFE25, 0x11, 0xFE21},
        {"0x0C5F", 0x0C5F, 1, 0xFE25, 0x11, 0xFE21},
        {"other product", 0x01C3, 1, 0xFE34, 0x10, 0xFE30},
        {"ROM code", 0x0C2D, 1, 0xFE34, 0x10, 0xFE30},
        {"0x0C4E but no status", 0x0C4E, 0, 0xFE34, 0x10, 0xFE30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset(16);
        fake_.status[2] = static_cast<uint8_t>(c.pid >> 8);
        fake_.status[3] = static_cast<uint8_t>(c.pid);
        fake_.statusResult = c.statusResult;
        fake_.memResult = 7;

        EXPECT_EQ(vkl_.VKL_ResetErrorCount(), 7);
        ASSERT_EQ(fake_.Ops(), (std::vector<std::string>{"ZUReadStatus", "ZUWriteMem"}));
        EXPECT_EQ(fake_.calls[0].bytes, 16u);
        EXPECT_EQ(fake_.calls[1].lba, c.resetRegister);
        EXPECT_EQ(fake_.calls[1].count, 1u);
        EXPECT_EQ(fake_.calls[1].bytes, 2u);
        EXPECT_EQ(fake_.calls[1].first, c.resetValue);

        fake_.calls.clear();
        fake_.registers[c.countRegister] = 3;
        EXPECT_EQ(vkl_.VKL_CheckErrorCount(3), 1);
        ASSERT_EQ(fake_.Ops(), (std::vector<std::string>{"ZUReadStatus", "ZUReadMem"}));
        EXPECT_EQ(fake_.calls[1].lba, c.countRegister);
        EXPECT_EQ(fake_.calls[1].count, 2u);
        EXPECT_EQ(fake_.calls[1].bytes, 2u);
    }
}

TEST_F(VklSector, ErrorCountIsALittleEndianCountAgainstTheLimit) {
    struct Case {
        uint8_t low;
        uint8_t high;
        int32_t limit;
        int32_t memResult;
        int32_t result;
    };
    const Case cases[] = {
        {5, 0, 5, 1, 1}, {6, 0, 5, 1, 0},  {0, 1, 255, 1, 0}, {0, 1, 256, 1, 1},
        {0, 0, 0, 1, 1}, {0, 0, -1, 1, 0}, {0, 0, 5, 0, 0},   {0xFF, 0xFF, 65535, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << int(c.low) << "/" << int(c.high) << " limit " << c.limit);
        Reset(16);
        fake_.registers[0xFE30] = c.low;
        fake_.registers[0xFE31] = c.high;
        fake_.memResult = c.memResult;
        EXPECT_EQ(vkl_.VKL_CheckErrorCount(c.limit), c.result);
    }
}

// ---------------------------------------------------------------- write and verify

TEST_F(VklSector, WriteVerifySectorReportsWhichStepFailed) {
    struct Case {
        const char* name;
        std::set<size_t> failingWrites;
        std::set<size_t> failingReads;
        int corruptRead;
        int32_t result;
        std::vector<test::Posted> posts;
    };
    const Case cases[] = {
        {"written and verified", {}, {}, -1, 1, {}},
        {"second write attempt", {0}, {}, -1, 1, {}},
        {"write fails", {0, 1}, {}, -1, 0, {{WM_RESULT_WARNING, kWriteSectorFail}}},
        {"read fails", {}, {0, 1}, -1, 0, {{WM_RESULT_ERROR, kReadSectorFail}}},
        {"data differs", {}, {}, 0, 0, {{WM_RESULT_ERROR, kCompareDataFail}}},
    };
    Sector data{};
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(255 - i % 251);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset(64);
        fake_.failingWrites = c.failingWrites;
        fake_.failingReads = c.failingReads;
        fake_.corruptFromRead = c.corruptRead;

        EXPECT_EQ(vkl_.VKL_WriteVerifySector(data.data(), 33), c.result);

        EXPECT_EQ(svc_.posts, c.posts);
        // Always the one-sector family, whatever the system.
        for (const auto& call : fake_.calls) {
            EXPECT_TRUE(std::string(call.op) == "ZUPpWrite10" ||
                        std::string(call.op) == "ZUPpRead10")
                << call.op;
            EXPECT_EQ(call.lba, 33u);
        }
        if (c.failingWrites.size() < 2) {
            EXPECT_EQ(SectorAt(33), data);
        }
    }
}

}  // namespace
}  // namespace qmv
