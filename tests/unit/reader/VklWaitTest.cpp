// The operator waits of the reader primitives against a reader whose status
// the test scripts poll by poll.

#include <gtest/gtest.h>

#include <vector>

#include "FakeReaderLib.h"
#include "ReaderTestSupport.h"
#include "platform/StationClock.h"
#include "reader/ResultMessages.h"
#include "reader/VklFun.h"
#include "reader/WaitTime.h"

namespace qmv {
namespace {

using test::FakeReader;
using test::FakeServices;
using test::Posted;

constexpr uint32_t kUserCancel = 43804;
constexpr uint32_t kTimeOut = 43813;

class VklWait : public ::testing::Test {
protected:
    void SetUp() override {
        FakeReader::Current() = &fake_;
        table_ = FakeReader::Table();
        ch_.m_pLib = &table_;
        ch_.m_hDev = 0x42;
        ch_.m_nOpenType = kOpenTypeStor;
        ch_.isStopRequested = [this] { return fake_.statusPolls > stopFrom_; };
        savedWait_ = g_nWaitTime.load();
        // Polls are real sleeps of station time; a thousand times faster.
        StationClock::SetScale(1000.0);
    }
    void TearDown() override {
        StationClock::SetScale(1.0);
        g_nWaitTime.store(savedWait_);
        FakeReader::Current() = nullptr;
    }

    FakeReader fake_;
    ZuLibTable table_;
    ReaderChannel ch_;
    FakeServices svc_;
    CVklFun vkl_{ch_, svc_};
    size_t stopFrom_ = static_cast<size_t>(-1);
    uint8_t savedWait_ = 20;
};

constexpr uint32_t W = WM_RESULT_WAIT;
constexpr uint32_t P = WM_RESULT_PICTURE;
constexpr uint32_t C = WM_RESULT_COUNTDOWN;
constexpr uint32_t D = WM_RESULT_DOTS;
constexpr uint32_t E = WM_RESULT_ERROR;
constexpr int kNever = -1;

struct CardWaitCase {
    const char* name;
    bool insert;
    uint8_t waitTime;
    uint8_t before;  // status byte 9 at first
    int changeAt;    // poll from which byte 9 is `after`
    uint8_t after;
    int failAt;          // this poll's status call fails
    bool goneAfterFail;  // and the reader has been taken away
    int stopFrom;        // stop is requested from this poll on
    int32_t result;
    size_t polls;
    std::vector<Posted> posts;
};

TEST_F(VklWait, CardWaitsPromptCountDownAndEnd) {
    constexpr uint32_t kCard = 4;
    const CardWaitCase cases[] = {
        {"W=0: one poll, the prompt, then time out",
         true,
         0,
         0,
         kNever,
         0,
         kNever,
         false,
         kNever,
         0,
         1,
         {{W, 41504}, {P, 4}, {C, 0}, {E, kTimeOut}, {P, 84}}},
        {"W=1: nine polls counting 1, 0",
         true,
         1,
         0,
         kNever,
         0,
         kNever,
         false,
         kNever,
         0,
         9,
         {{W, 41504}, {P, 4}, {C, 1}, {C, 0}, {E, kTimeOut}, {P, 84}}},
        {"W=2: card after ten polls",
         true,
         2,
         0,
         10,
         1,
         kNever,
         false,
         kNever,
         1,
         11,
         {{W, 41504}, {P, 4}, {C, 2}, {C, 1}, {P, 84}}},
        {"W=255: dots 0 1 2 3 0 and no time-out",
         true,
         255,
         0,
         40,
         1,
         kNever,
         false,
         kNever,
         1,
         41,
         {{W, 41504}, {P, 4}, {D, 0}, {D, 1}, {D, 2}, {D, 3}, {D, 0}, {P, 84}}},
        {"card already present: only the end picture",
         true,
         20,
         1,
         kNever,
         0,
         kNever,
         false,
         kNever,
         1,
         1,
         {{P, 84}}},
        {"insert: byte 9 = 2 is a card",
         true,
         20,
         2,
         kNever,
         0,
         kNever,
         false,
         kNever,
         1,
         1,
         {{P, 84}}},
        {"remove: byte 9 = 2 counts as removed",
         false,
         20,
         2,
         kNever,
         0,
         kNever,
         false,
         kNever,
         1,
         1,
         {{P, 84}}},
        {"remove: taken out at the fourth poll",
         false,
         20,
         1,
         3,
         0,
         kNever,
         false,
         kNever,
         1,
         4,
         {{W, 41604}, {P, 46}, {C, 20}, {P, 84}}},
        {"remove: W=0 and the card stays",
         false,
         0,
         1,
         kNever,
         0,
         kNever,
         false,
         kNever,
         0,
         1,
         {{W, 41604}, {P, 46}, {C, 0}, {E, kTimeOut}, {P, 84}}},
        {"reader taken away: silent failure",
         true,
         20,
         0,
         kNever,
         0,
         2,
         true,
         kNever,
         0,
         3,
         {{W, 41504}, {P, 4}, {C, 20}}},
        {"a failed poll with the reader still there",
         true,
         20,
         0,
         5,
         1,
         2,
         false,
         kNever,
         1,
         6,
         {{W, 41504}, {P, 4}, {C, 20}, {P, 84}}},
        {"failed first poll still prompts",
         true,
         20,
         0,
         1,
         1,
         0,
         false,
         kNever,
         1,
         2,
         {{W, 41504}, {P, 4}, {C, 20}, {P, 84}}},
        {"stop while waiting",
         true,
         20,
         0,
         kNever,
         0,
         kNever,
         false,
         3,
         0,
         4,
         {{W, 41504}, {P, 4}, {C, 20}, {E, kUserCancel}}},
        {"stop during an unlimited wait",
         false,
         255,
         1,
         kNever,
         0,
         kNever,
         false,
         0,
         0,
         1,
         {{W, 41604}, {P, 46}, {D, 0}, {E, kUserCancel}}},
    };
    for (const CardWaitCase& c : cases) {
        SCOPED_TRACE(c.name);
        fake_ = FakeReader{};
        svc_.posts.clear();
        g_nWaitTime.store(c.waitTime);
        stopFrom_ =
            c.stopFrom == kNever ? static_cast<size_t>(-1) : static_cast<size_t>(c.stopFrom);
        size_t presenceAsked = 0;
        svc_.readerAssigned = [&] {
            ++presenceAsked;
            return !c.goneAfterFail;
        };
        fake_.onStatus = [&](size_t poll) {
            const int n = static_cast<int>(poll);
            fake_.statusResult = n == c.failAt ? 0 : 1;
            fake_.status[9] = c.changeAt != kNever && n >= c.changeAt ? c.after : c.before;
        };

        const int32_t result =
            c.insert ? vkl_.VKL_WaitInsertCard(kCard) : vkl_.VKL_WaitRemoveCard(kCard);

        EXPECT_EQ(result, c.result);
        EXPECT_EQ(fake_.statusPolls, c.polls);
        EXPECT_EQ(svc_.posts, c.posts);
        EXPECT_EQ(presenceAsked, c.failAt == kNever ? 0u : 1u);
    }
}

TEST_F(VklWait, ACardWaitReadsTheWaitTimeOnceAtItsStart) {
    g_nWaitTime.store(1);
    // Another reader's dispatch changes the wait time while this wait runs.
    fake_.onStatus = [&](size_t poll) {
        if (poll == 2) {
            g_nWaitTime.store(255);
        }
    };
    EXPECT_EQ(vkl_.VKL_WaitInsertCard(2), 0);
    EXPECT_EQ(fake_.statusPolls, 9u);
    EXPECT_EQ(svc_.Of(WM_RESULT_COUNTDOWN), (std::vector<uintptr_t>{1, 0}));
}

struct UnitCase {
    const char* name;
    int32_t openType;
    bool fileTest;
    int readyAt;
    int32_t statusResult;
    int failAt;
    int stopFrom;
    int32_t result;
    size_t polls;
    size_t wakes;
    std::vector<uintptr_t> errors;
};

TEST_F(VklWait, LogicalUnitWaitPollsUpTo65TimesAndWakesTheUnitWhenAllowed) {
    const UnitCase cases[] = {
        {"never ready", kOpenTypeStor, false, kNever, 1, kNever, kNever, 0, 65, 65, {kTimeOut}},
        {"ready at the fourth poll", kOpenTypeStor, false, 3, 1, kNever, kNever, 1, 4, 4, {}},
        {"the status result is the result",
         kOpenTypeStor,
         false,
         0,
         3,
         kNever,
         kNever,
         3,
         1,
         1,
         {}},
        {"a file test keeps the unit awake",
         kOpenTypeStor,
         true,
         2,
         1,
         kNever,
         kNever,
         1,
         3,
         0,
         {}},
        {"a disk channel is not woken", kOpenTypeDisk, false, 2, 1, kNever, kNever, 1, 3, 0, {}},
        {"never ready on a disk channel",
         kOpenTypeDisk,
         true,
         kNever,
         1,
         kNever,
         kNever,
         0,
         65,
         0,
         {kTimeOut}},
        {"status fails: silent", kOpenTypeStor, false, kNever, 1, 1, kNever, 0, 2, 2, {}},
        {"stop", kOpenTypeStor, false, kNever, 1, kNever, 0, 0, 1, 1, {kUserCancel}},
    };
    for (const UnitCase& c : cases) {
        SCOPED_TRACE(c.name);
        fake_ = FakeReader{};
        svc_.posts.clear();
        svc_.fileTest = c.fileTest;
        ch_.m_nOpenType = c.openType;
        stopFrom_ =
            c.stopFrom == kNever ? static_cast<size_t>(-1) : static_cast<size_t>(c.stopFrom);
        fake_.onStatus = [&](size_t poll) {
            const int n = static_cast<int>(poll);
            fake_.statusResult = n == c.failAt ? 0 : c.statusResult;
            fake_.status[12] = c.readyAt != kNever && n >= c.readyAt ? 1 : 0;
        };
        EXPECT_EQ(vkl_.VKL_WaitLogicalPresent(), c.result);
        EXPECT_EQ(fake_.statusPolls, c.polls);
        EXPECT_EQ(fake_.Count("ZUTestUnityReady"), c.wakes);
        EXPECT_EQ(svc_.Errors(), c.errors);
        EXPECT_EQ(svc_.Of(WM_RESULT_PICTURE).size(), 0u);
    }
}

}  // namespace
}  // namespace qmv
