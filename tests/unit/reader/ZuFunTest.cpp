/*
 * Runs CZuFun against a fake reader library and checks what it returns, which library entries it
 * calls and with what arguments. The fixture links a ReaderChannel to a table of fake entries;
 * these log their calls, return results scripted by entry name and serve status records and
 * registers from arrays in the fake. Most tests walk a table of cases and assign a new FakeZu to
 * the fixture's member before each one, which clears log and scripts while the registered pointer
 * stays valid. The fake has to be registered before the first call and unregistered before it is
 * destroyed.
 */
#include "reader/ZuFun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "FakeZuLib.h"
#include "platform/StationClock.h"
#include "reader/ZuLib.h"

namespace qmv {
namespace {

using test::FakeZu;

// Differs from 0 and -1, the two values that closing treats as no handle.
constexpr ZUHANDLE kHandle = 0x77;

// Holds the fake, its table and the channel together, since the channel points into the table and
// the fake is reached through a global pointer. Each test gets new ones, so a change to a table
// entry does not carry over to the next test.
class ZuFunTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakeZu::Current() = &fake_;
        table_ = FakeZu::Table();
        // The channel keeps a pointer to the member, so an entry that a test sets to null in
        // table_ is missing for CZuFun too.
        ch_.m_pLib = &table_;
        ch_.m_hDev = kHandle;
        ch_.m_nOpenType = kOpenTypeDisk;
        // The retry pauses are real sleeps; run them fast.
        StationClock::SetScale(1000.0);
    }
    void TearDown() override {
        // The scale is set through a static call and would outlast the fixture, so it goes back to
        // real time for whatever test runs next in the process.
        StationClock::SetScale(1.0);
        // fake_ dies with the fixture; clearing the pointer keeps it from dangling.
        FakeZu::Current() = nullptr;
    }

    FakeZu fake_;
    ZuLibTable table_;
    ReaderChannel ch_;
};

// ---------------------------------------------------------------- close

struct CloseCase {
    ZUHANDLE handle;
    int32_t openType;
    bool closeBound;
    size_t closeCalls;
    int32_t openTypeAfter;
};

// Both 0 and -1 mean that there is nothing to close: the library is not called and the open type
// stays, though a -1 is still reset to 0. With a real handle, handle and open type are cleared
// even when ZUClose is unbound. The result is 1 in all four cases.
TEST_F(ZuFunTest, CloseClosesOnlyARealHandleAndAlwaysForgetsIt) {
    const CloseCase cases[] = {
        {kHandle, kOpenTypeDisk, true, 1, kOpenTypeNone},
        {kHandle, kOpenTypeSCReader, false, 0, kOpenTypeNone},  // unbound ZUClose
        {0, kOpenTypeStor, true, 0, kOpenTypeStor},
        {-1, kOpenTypeStor, true, 0, kOpenTypeStor},
    };
    for (const CloseCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "handle " << c.handle << " bound " << c.closeBound);
        fake_.calls.clear();
        // The entry is fetched anew for each case because the case before may have set it to null.
        table_.ZUClose = c.closeBound ? FakeZu::Table().ZUClose : nullptr;
        ch_.m_hDev = c.handle;
        ch_.m_nOpenType = c.openType;
        EXPECT_EQ(CZuFun(ch_).ZUFun_Close(), 1);
        EXPECT_EQ(ch_.m_hDev, 0);
        EXPECT_EQ(ch_.m_nOpenType, c.openTypeAfter);
        ASSERT_EQ(fake_.Count("ZUClose"), c.closeCalls);
        // With no call logged there is no first element to look at.
        if (c.closeCalls != 0) {
            EXPECT_EQ(fake_.calls[0].handle, c.handle);
        }
    }
}

// ---------------------------------------------------------------- status

struct StatusCase {
    const char* name;
    int32_t readResult;
    uint8_t byte15;
    int32_t ppResult;
    int32_t expected;
    // ppCalled says whether the second read is issued at all, ppFilled whether its bytes end up in
    // the channel. They differ when the extended read is tried and fails.
    bool ppCalled;
    bool ppFilled;
};

// A non-zero first read followed by bit 7 of byte 15 leads to the extended read, whose result then
// replaces the first: 3 followed by 7 returns 7. Byte 15 of 0x7F has every other bit set and still
// triggers nothing. When the first read fails, the 0x80 in the fake's record must not count.
TEST_F(ZuFunTest, GetStatusReadsTheExtendedRecordOnlyWhenByte15Bit7IsSet) {
    const StatusCase cases[] = {
        {"no extended record", 1, 0x7F, 1, 1, false, false},
        {"other success value passes through", 2, 0x00, 1, 2, false, false},
        {"extended record", 1, 0x80, 1, 1, true, true},
        {"extended result is the result", 3, 0x80, 7, 7, true, true},
        {"extended read fails", 1, 0x80, 0, 0, true, false},
        {"status read fails", 0, 0x80, 1, 0, false, false},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        fake_ = FakeZu{};
        // Every byte gets its own value, 0x10 to 0x1F, so a shifted or partial copy shows up. Byte
        // 15 is replaced afterwards by the value of the case.
        for (uint8_t i = 0; i < 16; ++i) {
            fake_.status[i] = static_cast<uint8_t>(0x10 + i);
        }
        fake_.status[15] = c.byte15;
        std::fill(std::begin(fake_.ppStatus), std::end(fake_.ppStatus), uint8_t{0xA5});
        fake_.results["ZUReadStatus"] = {c.readResult};
        fake_.results["ZUPpStatus"] = {c.ppResult};
        // Stale records from an earlier refresh must not survive.
        std::memset(ch_.m_Status, 0xEE, sizeof(ch_.m_Status));
        std::memset(ch_.m_PpStatus, 0xEE, sizeof(ch_.m_PpStatus));

        EXPECT_EQ(CZuFun(ch_).ZUFun_GetStatus(), c.expected);

        ASSERT_GE(fake_.calls.size(), 1u);
        EXPECT_EQ(fake_.calls[0].op, "ZUReadStatus");
        EXPECT_EQ(fake_.calls[0].handle, kHandle);
        EXPECT_EQ(fake_.calls[0].bytes, 16u);
        // The library writes straight into the channel's record, without a buffer in between.
        EXPECT_EQ(fake_.calls[0].buffer, ch_.m_Status);
        EXPECT_EQ(fake_.Count("ZUPpStatus"), c.ppCalled ? 1u : 0u);
        if (c.ppCalled) {
            EXPECT_EQ(fake_.calls[1].bytes, 32u);
            EXPECT_EQ(fake_.calls[1].buffer, ch_.m_PpStatus);
        }
        // After a failed read the record must be all zeros, neither the old 0xEE nor the fake's
        // bytes.
        const uint8_t* expectStatus = c.readResult != 0 ? fake_.status : nullptr;
        for (size_t i = 0; i < 16; ++i) {
            EXPECT_EQ(ch_.m_Status[i], expectStatus ? expectStatus[i] : 0) << "status byte " << i;
        }
        // The extended record is cleared even when it is not read, so a caller cannot mistake an
        // earlier reader state for the present one.
        for (size_t i = 0; i < 32; ++i) {
            EXPECT_EQ(ch_.m_PpStatus[i], c.ppFilled ? 0xA5 : 0) << "extended byte " << i;
        }
    }
}

// ---------------------------------------------------------------- sector family

struct FamilyCase {
    uint32_t osMajor;
    int32_t openType;
    bool pp;
};

// The Pp entries are used only for major version exactly 6 and a channel that is not of the Stor
// kind. Version 10 goes with 5, so the test is for equality and not for a minimum. A channel with
// no open type counts like a disk.
TEST_F(ZuFunTest, SectorFamilyFollowsSystemVersionAndChannelKind) {
    const FamilyCase cases[] = {
        {6, kOpenTypeDisk, true},  {6, kOpenTypeSCReader, true}, {6, kOpenTypeNone, true},
        {6, kOpenTypeStor, false}, {5, kOpenTypeDisk, false},    {10, kOpenTypeDisk, false},
        {5, kOpenTypeStor, false}, {10, kOpenTypeStor, false},
    };
    std::vector<uint8_t> buffer(4096);
    for (const FamilyCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "os " << c.osMajor << " open type " << c.openType);
        fake_.calls.clear();
        // Both families are scripted alike, so only the logged entry name tells them apart. Read
        // gives 5 and write gives 6 to show that results are passed on unchanged and not reduced
        // to 0 or 1.
        fake_.results["ZUPpRead10"] = {5};
        fake_.results["ZURead10"] = {5};
        fake_.results["ZUPpWrite10"] = {6};
        fake_.results["ZUWrite10"] = {6};
        ch_.m_nOpenType = c.openType;
        CZuFun fun(ch_, c.osMajor);
        EXPECT_EQ(fun.UsesPpFamily(), c.pp);

        EXPECT_EQ(fun.ZUFun_Read10(100, 8, buffer.data(), 4096), 5);
        EXPECT_EQ(fun.ZUFun_Write10(buffer.data(), 4096, 200, 8), 6);

        ASSERT_EQ(fake_.calls.size(), 2u);
        EXPECT_EQ(fake_.calls[0].op, c.pp ? "ZUPpRead10" : "ZURead10");
        EXPECT_EQ(fake_.calls[1].op, c.pp ? "ZUPpWrite10" : "ZUWrite10");
        // Read10 takes the LBA first and Write10 takes the buffer first; in the log both have the
        // LBA in a and the sector count in b.
        const uint32_t lbas[] = {100, 200};
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(fake_.calls[i].handle, kHandle);
            EXPECT_EQ(fake_.calls[i].a, lbas[i]);
            EXPECT_EQ(fake_.calls[i].b, 8u);
            EXPECT_EQ(fake_.calls[i].bytes, 4096u);
            EXPECT_EQ(fake_.calls[i].buffer, buffer.data());
        }
    }
}

// ---------------------------------------------------------------- one-sector retries

enum class Stop { Never, Before, DuringFirstAttempt };

// results holds one library result per attempt, in order. A case that expects a single attempt may
// list a second result, which would show if a retry were made by mistake.
struct RetryCase {
    const char* name;
    std::deque<int32_t> results;
    Stop stop;
    int32_t expected;
    size_t attempts;
};

// An attempt counts as good only if it returns exactly 1; otherwise there is one more, and the
// last result is returned as it is, so 2 then 3 gives 3. The stop request matters only between the
// attempts: the first is made even when stop is already set, and its result is returned if no
// second follows.
TEST_F(ZuFunTest, OneSectorCommandsTryTwiceAndStopOnRequest) {
    const RetryCase cases[] = {
        {"first attempt good", {1}, Stop::Never, 1, 1},
        {"second attempt good", {0, 1}, Stop::Never, 1, 2},
        {"both fail", {0, 0}, Stop::Never, 0, 2},
        {"only exactly 1 counts; last result returned", {2, 3}, Stop::Never, 3, 2},
        {"non-1 then good", {2, 1}, Stop::Never, 1, 2},
        {"stop already requested, first good", {1}, Stop::Before, 1, 1},
        {"stop already requested, first fails", {0, 1}, Stop::Before, 0, 1},
        {"stop during the first attempt", {0, 1}, Stop::DuringFirstAttempt, 0, 1},
        {"stop during the first attempt, non-1 result", {2, 1}, Stop::DuringFirstAttempt, 0, 1},
    };
    uint8_t sector[512] = {};
    for (const char* op : {"ZUPpRead10", "ZUPpWrite10"}) {
        for (const RetryCase& c : cases) {
            SCOPED_TRACE(testing::Message() << op << ": " << c.name);
            fake_ = FakeZu{};
            fake_.results[op] = c.results;
            bool stop = c.stop == Stop::Before;
            if (c.stop == Stop::DuringFirstAttempt) {
                // The hook raises the flag while the first command is still running, so the check
                // has to come after that command and not just before the loop.
                fake_.hooks[op] = [&stop] { stop = true; };
            }
            // Hook and callback both refer to the flag of this pass. Both are replaced at the
            // start of the next pass, before any call could use a flag that is gone.
            ch_.isStopRequested = [&stop] { return stop; };
            // Always the Pp family, even where the sector family rule says otherwise.
            ch_.m_nOpenType = kOpenTypeStor;
            CZuFun fun(ch_, 5);
            const int32_t result = std::string(op) == "ZUPpRead10"
                                       ? fun.ZUFun_PpRead10Ex(4242, sector)
                                       : fun.ZUFun_PpWrite10Ex(4242, sector);
            EXPECT_EQ(result, c.expected);
            // Counts calls of every kind, so a stray call to another entry fails here as well.
            ASSERT_EQ(fake_.calls.size(), c.attempts);
            for (const FakeZu::Call& call : fake_.calls) {
                EXPECT_EQ(call.op, op);
                EXPECT_EQ(call.handle, kHandle);
                EXPECT_EQ(call.a, 4242u);
                EXPECT_EQ(call.b, 1u);
                EXPECT_EQ(call.bytes, 512u);
                EXPECT_EQ(call.buffer, sector);
            }
        }
    }
}

TEST_F(ZuFunTest, OneSectorCommandsWithoutStopFlagRetry) {
    // An empty callback means that nobody can ask for a stop. It has to be tested before it is
    // called, and the second attempt is made as usual.
    ch_.isStopRequested = nullptr;
    fake_.results["ZUPpWrite10"] = {0, 1};
    uint8_t sector[512] = {};
    EXPECT_EQ(CZuFun(ch_).ZUFun_PpWrite10Ex(7, sector), 1);
    EXPECT_EQ(fake_.Count("ZUPpWrite10"), 2u);
}

// ---------------------------------------------------------------- capacity

TEST_F(ZuFunTest, LastLbaIsBigEndianAndWrittenOnlyOnSuccess) {
    // Bytes 0 to 3 hold the last LBA, highest byte first, which gives 0x01234567. The 0xFF bytes
    // behind it would show in the value if the wrong half were read.
    const uint8_t capacity[8] = {0x01, 0x23, 0x45, 0x67, 0xFF, 0xFF, 0xFF, 0xFF};
    std::memcpy(fake_.capacity, capacity, sizeof(capacity));
    uint32_t last = 42;
    EXPECT_EQ(CZuFun(ch_).VKL_GetLastLba(last), 1);
    EXPECT_EQ(last, 0x01234567u);
    ASSERT_EQ(fake_.calls.size(), 1u);
    EXPECT_EQ(fake_.calls[0].bytes, 8u);

    fake_.results["ZUReadCapacity"] = {0};
    last = 42;
    EXPECT_EQ(CZuFun(ch_).VKL_GetLastLba(last), 0);
    // On failure the caller's variable keeps its old value, so callers must look at the result
    // before they use it.
    EXPECT_EQ(last, 42u);
}

// ---------------------------------------------------------------- code source

struct CodeSourceCase {
    const char* name;
    uint8_t byte14;
    uint8_t byte15;
    uint16_t statusPid;
    uint8_t ext21;
    uint8_t ext29;
    int32_t dmResult;
    uint16_t dmPid;
    // The value the query writes: 1 for FLASH code, 0 for ROM code. The function's own result is 1
    // in every case.
    uint32_t expected;
    bool dmCalled;
};

// Bit 7 of status byte 15 decides first. With it set, the extended record alone answers: 0x40 in
// both byte 21 and byte 29 gives 1, while 0x0F in byte 21 or 0x08 in byte 29 gives 0. Without it,
// a byte 14 of 1 lets the product ID in the status record decide, and a byte 14 of 0 asks the
// library for the download product ID. If that request fails the value is 0.
TEST_F(ZuFunTest, CodeSourceFromExtendedRecordOrProductId) {
    const CodeSourceCase cases[] = {
        {"extended record: FLASH code", 0, 0x80, 0x0C2D, 0x40, 0x40, 1, 0x0C2D, 1, false},
        {"extended record: ROM code", 1, 0x80, 0x0C4E, 0x0F, 0x48, 1, 0x0C4E, 0, false},
        {"extended record without valid code bit", 1, 0x80, 0x0C2D, 0x40, 0x08, 1, 0, 0, false},
        {"code bit without extended record", 1, 0x00, 0x0C2D, 0x40, 0x40, 1, 0, 0, false},
        {"family 1, FLASH product ID", 1, 0x00, 0x0C4E, 0, 0, 1, 0x0C2D, 1, false},
        {"download product ID says ROM", 0, 0x00, 0x0C4E, 0, 0, 1, 0x0C2D, 0, true},
        {"download product ID says FLASH", 0, 0x00, 0x0C2D, 0, 0, 1, 0x0C5F, 1, true},
        {"download product ID unavailable", 0, 0x00, 0x0C2D, 0, 0, 0, 0x0C5F, 0, true},
    };
    for (const CodeSourceCase& c : cases) {
        SCOPED_TRACE(c.name);
        fake_ = FakeZu{};
        // The product ID lies in the record with its high byte first: 0x0C2D becomes 0x0C in byte
        // 2 and 0x2D in byte 3.
        fake_.status[2] = static_cast<uint8_t>(c.statusPid >> 8);
        fake_.status[3] = static_cast<uint8_t>(c.statusPid);
        fake_.status[14] = c.byte14;
        fake_.status[15] = c.byte15;
        fake_.ppStatus[21] = c.ext21;
        fake_.ppStatus[29] = c.ext29;
        fake_.dmPid = c.dmPid;
        fake_.results["ZUDmGetPID"] = {c.dmResult};
        // 77 is no valid answer, so a path that forgets to write the value is caught.
        uint32_t value = 77;
        EXPECT_EQ(CZuFun(ch_).ZUFun_GetCodeSource(value), 1);
        EXPECT_EQ(value, c.expected);
        // The query refreshes the status itself, exactly once, and does not rely on an earlier
        // call to GetStatus.
        EXPECT_EQ(fake_.Count("ZUReadStatus"), 1u);
        EXPECT_EQ(fake_.Count("ZUDmGetPID"), c.dmCalled ? 1u : 0u);
    }
}

// ---------------------------------------------------------------- boot flag

struct BootFlagCase {
    const char* name;
    uint8_t byte15;
    uint8_t ext29;
    uint8_t reg;
    int32_t readResult;
    int32_t writeResult;
    int32_t expected;
    bool written;
    uint8_t regAfter;
};

// Reads one byte, clears bit 0 and writes it back, so 0x5B becomes 0x5A and the other bits
// survive. The write happens even if the bit was already clear, and its result is returned. Bit 1
// of extended byte 29 marks a reader without the flag, but it counts only if status byte 15
// announces the extended record: then nothing is touched and the result is 1.
TEST_F(ZuFunTest, ClearBootFlagClearsBit0OfFE3AUnlessTheReaderHasNone) {
    const BootFlagCase cases[] = {
        {"no boot flag", 0x80, 0x02, 0x5B, 1, 1, 1, false, 0x5B},
        {"cleared", 0x80, 0x48, 0x5B, 1, 1, 1, true, 0x5A},
        {"already clear is written back", 0x00, 0, 0x5A, 1, 1, 1, true, 0x5A},
        {"no-boot-flag bit without extended record", 0x00, 0x02, 0xFF, 1, 1, 1, true, 0xFE},
        {"write result is the result", 0x00, 0, 0x01, 1, 3, 3, true, 0x00},
        {"write fails", 0x00, 0, 0x01, 1, 0, 0, true, 0x01},
        {"read fails", 0x00, 0, 0x01, 0, 1, 0, false, 0x01},
    };
    for (const BootFlagCase& c : cases) {
        SCOPED_TRACE(c.name);
        fake_ = FakeZu{};
        fake_.status[15] = c.byte15;
        fake_.ppStatus[29] = c.ext29;
        fake_.registers[0xFE3A] = c.reg;
        fake_.results["ZUReadMem"] = {c.readResult};
        fake_.results["ZUWriteMem"] = {c.writeResult};
        EXPECT_EQ(CZuFun(ch_).ZUFun_ClearBootFlag(), c.expected);
        EXPECT_EQ(fake_.registers[0xFE3A], c.regAfter);
        EXPECT_EQ(fake_.Count("ZUWriteMem"), c.written ? 1u : 0u);
        for (const FakeZu::Call& call : fake_.calls) {
            if (call.op == "ZUReadMem" || call.op == "ZUWriteMem") {
                EXPECT_EQ(call.a, 0xFE3Au);
                EXPECT_EQ(call.b, 1u);
                EXPECT_EQ(call.bytes, 1u);
            }
        }
        // A reader without the flag must not even have the register read, as it may mean something
        // else there.
        if (c.ext29 == 0x02 && c.byte15 == 0x80) {
            EXPECT_EQ(fake_.Count("ZUReadMem"), 0u);
        }
    }
}

// ---------------------------------------------------------------- SLE card type

struct SleCase {
    std::deque<int32_t> results;
    int32_t expected;
    size_t calls;
};

// Only 0 leads to another try; any other result, -1 included, ends the loop and is returned.
// Sixteen zeros give 0, while fifteen zeros followed by a 2 still succeed on the last try. With an
// empty script the fake answers 1.
TEST_F(ZuFunTest, SleCardTypeTriesUpTo16Times) {
    const SleCase cases[] = {
        {{}, 1, 1},
        {{0, 0, 7}, 7, 3},
        {{-1}, -1, 1},
        {std::deque<int32_t>(16, 0), 0, 16},
        {[] {
             // Fifteen failures and then a success, to hit the limit exactly: a loop that is one
             // try short would return 0.
             std::deque<int32_t> d(15, 0);
             d.push_back(2);
             return d;
         }(),
         2, 16},
    };
    for (const SleCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "expected " << c.expected << " after " << c.calls);
        fake_ = FakeZu{};
        fake_.sleType = 0x4428;
        fake_.results["ZUSleGetCardType"] = c.results;
        uint32_t type = 0;
        EXPECT_EQ(CZuFun(ch_).ZUFun_SleGetCardTypeEx(type), c.expected);
        EXPECT_EQ(fake_.Count("ZUSleGetCardType"), c.calls);
        // The type means nothing after sixteen failures, so it is checked only for a non-zero
        // result.
        if (c.expected != 0) {
            EXPECT_EQ(type, 0x4428u);
        }
    }
}

// ---------------------------------------------------------------- LUN drive

struct LunDriveCase {
    const char* name;
    std::vector<std::pair<size_t, uint8_t>> letters;  // index, LUN; others 0xFE
    uint8_t lun;
    int32_t callResult;
    int32_t expected;
};

// The index stands for the drive letter, 0 for A: up to 25 for Z:, and the scan takes the first
// byte equal to the LUN. With LUN 2 at indexes 5 and 3 the answer is 3, which is D:. Since 0 is a
// valid index, 0xFF stands for both no letter and a failed call.
TEST_F(ZuFunTest, LunDriveIndexIsTheLowestLetterOfTheLun) {
    const LunDriveCase cases[] = {
        {"lower letter wins", {{5, 2}, {3, 2}, {4, 1}}, 2, 1, 3},
        {"LUN 0", {{2, 0}}, 0, 1, 2},
        {"Z: is the last letter", {{25, 1}}, 1, 1, 25},
        {"bytes past Z: are no letters", {{26, 1}, {31, 1}}, 1, 1, 0xFF},
        {"no letter", {{4, 1}}, 3, 1, 0xFF},
        {"call fails", {{4, 1}}, 1, 0, 0xFF},
    };
    for (const LunDriveCase& c : cases) {
        SCOPED_TRACE(c.name);
        fake_ = FakeZu{};
        // Zero is a real LUN, so a table left at zero would assign all letters to LUN 0.
        std::fill(std::begin(fake_.lunDrive), std::end(fake_.lunDrive), uint8_t{0xFE});
        for (const auto& [index, lun] : c.letters) {
            fake_.lunDrive[index] = lun;
        }
        fake_.results["ZUGetLunDrive"] = {c.callResult};
        EXPECT_EQ(CZuFun(ch_).ZUFun_GetLunDriveIndex(c.lun), c.expected);
        ASSERT_EQ(fake_.calls.size(), 1u);
        // The library is handed all 32 bytes although only the first 26 stand for letters.
        EXPECT_EQ(fake_.calls[0].bytes, 32u);
    }
}

// ---------------------------------------------------------------- bus width

struct BusWidthCase {
    int32_t callResult;
    uint8_t reported;
    uint32_t width;
    int32_t expected;
};

// If the reported width equals the one asked for, the library's own result is returned, such as 2
// for a match on 8 bits. A different width gives 0 even though the call itself succeeded.
TEST_F(ZuFunTest, BusWidthAsTheReaderReportsIt) {
    const BusWidthCase cases[] = {
        {1, 4, 4, 1}, {1, 1, 1, 1}, {2, 8, 8, 2}, {1, 8, 4, 0}, {0, 4, 4, 0},
    };
    for (const BusWidthCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "reported " << int(c.reported) << " width " << c.width);
        fake_ = FakeZu{};
        fake_.busWidth = c.reported;
        fake_.results["ZUGetBusWidth"] = {c.callResult};
        EXPECT_EQ(CZuFun(ch_).ZUFun_CheckBusWidth(c.width), c.expected);
        ASSERT_EQ(fake_.calls.size(), 1u);
        EXPECT_EQ(fake_.calls[0].bytes, 16u);
    }
}

struct ByRegCase {
    const char* name;
    uint16_t firmware;
    uint8_t byte0;
    uint8_t byte10;
    int32_t statusResult;
    int32_t readResult;
    uint32_t width;
    int32_t expected;
    uint16_t registerRead;  // 0: none
};

// The word in status bytes 7 and 8 picks the source of the width. 3A61, 3D61 and 3D70 read FD40;
// 3B61 and 3B71 read FD4F if status byte 10 is exactly 1 and FD40 otherwise; the other values
// tested use status byte 0 with no register read. Only bits 3-4 count: 0xE7 & 0x18 is 0, one bit,
// and 0xF0 & 0x18 is 0x10, four bits. A failed register read gives 0 and does not fall back to
// byte 0, even where that byte would match.
TEST_F(ZuFunTest, BusWidthByRegisterPerChipGroup) {
    // Bits 3-4 of the register (or status byte 0): 0x00 = 1, 0x08 = 2,
    // 0x10 = 4, 0x18 = 8 bits. FD40 holds 4 bits, FD4F 8 bits.
    const ByRegCase cases[] = {
        {"group B, main register", 0x3B61, 0x00, 0, 1, 1, 4, 1, 0xFD40},
        {"group B, alternative register", 0x3B71, 0x00, 1, 1, 1, 8, 1, 0xFD4F},
        {"group B, alternative register, other width", 0x3B71, 0x00, 1, 1, 1, 4, 0, 0xFD4F},
        {"group B, byte 10 other than 1", 0x3B61, 0x18, 2, 1, 1, 4, 1, 0xFD40},
        {"group B, register read fails", 0x3B61, 0x10, 0, 1, 0, 4, 0, 0xFD40},
        {"group A 3A61 ignores byte 10", 0x3A61, 0x00, 1, 1, 1, 4, 1, 0xFD40},
        {"group A 3D70", 0x3D70, 0x18, 0, 1, 1, 8, 0, 0xFD40},
        {"group A 3D61", 0x3D61, 0x18, 0, 1, 1, 4, 1, 0xFD40},
        {"group A, register read fails", 0x3D61, 0x10, 0, 1, 0, 4, 0, 0xFD40},
        {"other chip, status byte 0 says 8", 0x3C10, 0x18, 1, 1, 1, 8, 1, 0},
        {"other chip, width 2", 0x3A62, 0x08, 0, 1, 1, 2, 1, 0},
        {"other chip, only bits 3-4 count", 0x3B62, 0xE7, 0, 1, 1, 1, 1, 0},
        {"other chip, bits 5-7 ignored", 0x0000, 0xF0, 0, 1, 1, 4, 1, 0},
        {"status read fails", 0x3B61, 0x10, 0, 0, 1, 4, 0, 0},
    };
    for (const ByRegCase& c : cases) {
        SCOPED_TRACE(c.name);
        fake_ = FakeZu{};
        fake_.status[0] = c.byte0;
        // High byte first: 0x3B61 is stored as 0x3B in byte 7 and 0x61 in byte 8.
        fake_.status[7] = static_cast<uint8_t>(c.firmware >> 8);
        fake_.status[8] = static_cast<uint8_t>(c.firmware);
        fake_.status[10] = c.byte10;
        // The two registers hold different widths, so reading the wrong one changes the answer.
        fake_.registers[0xFD40] = 0x10;
        fake_.registers[0xFD4F] = 0x18;
        fake_.results["ZUReadStatus"] = {c.statusResult};
        fake_.results["ZUReadMem"] = {c.readResult};
        // The check reads into its own buffer; the channel's record stays as it was.
        std::memset(ch_.m_Status, 0xEE, sizeof(ch_.m_Status));

        EXPECT_EQ(CZuFun(ch_).ZUFun_CheckBusWidthByReg(c.width), c.expected);

        ASSERT_GE(fake_.calls.size(), 1u);
        EXPECT_EQ(fake_.calls[0].bytes, 16u);
        EXPECT_NE(fake_.calls[0].buffer, ch_.m_Status);
        EXPECT_EQ(ch_.m_Status[0], 0xEE);
        ASSERT_EQ(fake_.Count("ZUReadMem"), c.registerRead != 0 ? 1u : 0u);
        if (c.registerRead != 0) {
            EXPECT_EQ(fake_.calls[1].a, c.registerRead);
            EXPECT_EQ(fake_.calls[1].b, 1u);
            // One byte is requested, but the buffer passed along is 16 bytes long.
            EXPECT_EQ(fake_.calls[1].bytes, 16u);
        }
    }
}

// ---------------------------------------------------------------- missing library

TEST_F(ZuFunTest, WithoutLibraryEveryOperationFailsCleanly) {
    // A table without entries has to behave just like no table, so each entry needs its own null
    // check besides the one on the table.
    ZuLibTable empty;
    // The cast gives both list elements the same type; a bare nullptr beside &empty would not
    // compile.
    for (ZuLibTable* lib : {static_cast<ZuLibTable*>(nullptr), &empty}) {
        SCOPED_TRACE(lib == nullptr ? "no table" : "empty table");
        ReaderChannel ch;
        ch.m_pLib = lib;
        ch.m_hDev = kHandle;
        ch.m_nOpenType = kOpenTypeDisk;
        std::memset(ch.m_Status, 0xEE, sizeof(ch.m_Status));
        CZuFun fun(ch, 6);
        uint8_t sector[512] = {};
        uint32_t value = 0;
        EXPECT_EQ(fun.ZUFun_GetStatus(), 0);
        // The old record is cleared although nothing could be read.
        EXPECT_EQ(ch.m_Status[0], 0);
        EXPECT_EQ(fun.ZUFun_Read10(0, 1, sector, 512), 0);
        EXPECT_EQ(fun.ZUFun_Write10(sector, 512, 0, 1), 0);
        EXPECT_EQ(fun.ZUFun_PpRead10Ex(0, sector), 0);
        EXPECT_EQ(fun.ZUFun_PpWrite10Ex(0, sector), 0);
        EXPECT_EQ(fun.VKL_GetLastLba(value), 0);
        EXPECT_EQ(fun.ZUFun_ClearBootFlag(), 0);
        EXPECT_EQ(fun.ZUFun_SleGetCardTypeEx(value), 0);
        EXPECT_EQ(fun.ZUFun_GetLunDriveIndex(0), 0xFF);
        EXPECT_EQ(fun.ZUFun_CheckBusWidth(4), 0);
        EXPECT_EQ(fun.ZUFun_CheckBusWidthByReg(1), 0);
        // Unlike the queries above, this one returns 1 and sets the value to 1 even without a
        // library, so its result does not show that a reader answered.
        EXPECT_EQ(fun.ZUFun_GetCodeSource(value), 1);
        EXPECT_EQ(value, 1u);
        EXPECT_EQ(fun.ZUFun_Close(), 1);
        EXPECT_EQ(ch.m_hDev, 0);
        EXPECT_EQ(ch.m_nOpenType, kOpenTypeNone);
    }
    // The handle was valid the whole time, so an empty log shows that nothing got past the missing
    // entries.
    EXPECT_TRUE(fake_.calls.empty());
}

// Entries are checked where they are used, not all at the start. ClearBootFlag gets past the
// missing extended status, reads the register once and fails only at the write. Once byte 15 no
// longer asks for the extended record, GetStatus works again on the same object, so an earlier
// failure leaves no mark.
TEST_F(ZuFunTest, AMissingEntryFailsOnlyTheOperationsThatUseIt) {
    table_.ZUPpStatus = nullptr;
    table_.ZUWriteMem = nullptr;
    fake_.status[15] = 0x80;
    CZuFun fun(ch_);
    EXPECT_EQ(fun.ZUFun_GetStatus(), 0);  // needs the extended record
    EXPECT_EQ(fun.ZUFun_ClearBootFlag(), 0);
    EXPECT_EQ(fake_.Count("ZUReadMem"), 1u);
    fake_.status[15] = 0x00;
    EXPECT_EQ(fun.ZUFun_GetStatus(), 1);
    uint32_t last = 0;
    EXPECT_EQ(fun.VKL_GetLastLba(last), 1);
}

// ---------------------------------------------------------------- channel kind

TEST(ZuFunChannelTest, ChannelKindQueries) {
    struct {
        int32_t openType;
        bool disk;
        bool stor;
    } const cases[] = {
        {kOpenTypeNone, false, false},
        {kOpenTypeDisk, true, false},
        {kOpenTypeStor, false, true},
        {kOpenTypeSCReader, false, false},
    };
    // Each query matches its own open type only, so a smart card channel and an unopened one
    // answer false to both.
    for (const auto& c : cases) {
        ReaderChannel ch;
        ch.m_nOpenType = c.openType;
        CZuFun fun(ch);
        EXPECT_EQ(fun.IsVklDisk(), c.disk) << c.openType;
        EXPECT_EQ(fun.IsVklStor(), c.stor) << c.openType;
    }
}

}  // namespace
}  // namespace qmv
