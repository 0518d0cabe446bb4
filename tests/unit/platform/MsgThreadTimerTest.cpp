#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "PlatformTestSupport.h"
#include "platform/ManualResetEvent.h"
#include "platform/MsgThread.h"

namespace qmv {
namespace {

using test::Eventually;
using test::Journal;
using test::ScopedScale;
using test::TicksBetween;

constexpr uint32_t kTickA = WM_USER + 0x20;
constexpr uint32_t kTickB = WM_USER + 0x21;
constexpr uint32_t kSlow = WM_USER + 0x30;
constexpr uint32_t kFiller = WM_USER + 0x31;
constexpr uint32_t kEnd = WM_USER + 0x32;
constexpr uint32_t kMarker = WM_USER + 0x33;
constexpr uint32_t kKill = WM_USER + 0x34;
constexpr uint32_t kProbe = WM_USER + 0x35;
constexpr uint32_t kQuit = WM_USER + 0x36;
constexpr uint32_t kStartTimer = WM_USER + 0x37;

bool IsTick(uint32_t message) {
    return message == kTickA || message == kTickB;
}

// A thread for timer tests: records every message with the station time it was
// handled at, and lets a test add behaviour per message.
class TimerProbe : public MsgThread {
public:
    struct Entry {
        Msg msg;
        uint32_t tick = 0;
    };
    using Action = std::function<void(TimerProbe&, const Msg&)>;

    void On(uint32_t message, Action action) { actions_[message] = std::move(action); }
    std::vector<Entry> Entries() const {
        std::lock_guard lock(mu_);
        return entries_;
    }
    size_t Count(uint32_t message) const {
        std::lock_guard lock(mu_);
        size_t n = 0;
        for (const Entry& e : entries_) {
            n += e.msg.message == message ? 1 : 0;
        }
        return n;
    }
    int exits = 0;  // read after Join

protected:
    void OnMessage(const Msg& msg) override {
        {
            std::lock_guard lock(mu_);
            entries_.push_back({msg, StationClock::TickCount()});
        }
        const auto it = actions_.find(msg.message);
        if (it != actions_.end()) {
            it->second(*this, msg);
        }
    }
    int ExitInstance() override { return ++exits; }

private:
    mutable std::mutex mu_;
    std::vector<Entry> entries_;
    std::map<uint32_t, Action> actions_;  // set before Start
};

std::shared_ptr<TimerProbe> MakeProbe() {
    return MakeMsgThread<TimerProbe>();
}

TEST(MsgThreadTimerTest, TimersTickRepeatedlyInStationTime) {
    struct Case {
        double scale;
        uint32_t periodA;
        uint32_t periodB;
    };
    // At the second scale the periods are minutes: without the scale this
    // test would not end in time.
    const Case cases[] = {{100.0, 100, 300}, {60'000.0, 60'000, 120'000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "scale " << c.scale);
        ScopedScale scale(c.scale);
        auto probe = MakeProbe();
        ASSERT_TRUE(probe->Start());
        // Set from another thread while the loop sleeps without a deadline.
        probe->Post(kMarker);
        ASSERT_TRUE(Eventually([&] { return probe->Count(kMarker) == 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const uint32_t t0 = StationClock::TickCount();
        const uint32_t idA = probe->SetTimer(c.periodA, kTickA);
        const uint32_t idB = probe->SetTimer(c.periodB, kTickB);
        EXPECT_NE(idA, 0u);
        EXPECT_NE(idB, 0u);
        EXPECT_NE(idA, idB);
        ASSERT_TRUE(
            Eventually([&] { return probe->Count(kTickA) >= 6 && probe->Count(kTickB) >= 2; }));
        probe->QuitAndJoin();

        std::map<uint32_t, uint32_t> nth;
        for (const TimerProbe::Entry& e : probe->Entries()) {
            if (e.msg.message == kMarker) {
                continue;
            }
            ASSERT_TRUE(IsTick(e.msg.message));
            const bool isA = e.msg.message == kTickA;
            EXPECT_EQ(e.msg.wParam, isA ? idA : idB);
            EXPECT_EQ(e.msg.lParam, 0);
            // The n-th tick cannot come before n periods have passed.
            const uint32_t n = ++nth[e.msg.message];
            EXPECT_GE(TicksBetween(t0, e.tick) + 1, n * (isA ? c.periodA : c.periodB));
        }
    }
}

// A thread kept busy for many periods finds one message per timer in its
// queue, not one per period.
TEST(MsgThreadTimerTest, TicksMissedWhileBusyMergeIntoOneMessage) {
    constexpr uint32_t kPeriod = 10;
    ScopedScale scale(10.0);
    auto probe = MakeProbe();
    probe->On(kSlow, [](TimerProbe&, const Msg&) { StationClock::Sleep(5 * kPeriod); });
    probe->On(kFiller, [](TimerProbe&, const Msg&) { StationClock::Sleep(kPeriod); });
    probe->On(kEnd, [](TimerProbe& self, const Msg&) { self.Post(kMarker); });
    const uint32_t id = probe->SetTimer(kPeriod, kTickA);  // before Start: allowed
    ASSERT_NE(id, 0u);
    probe->Post(kSlow);
    for (int i = 0; i < 20; ++i) {
        probe->Post(kFiller);
    }
    probe->Post(kEnd);
    ASSERT_TRUE(probe->Start());
    ASSERT_TRUE(Eventually([&] { return probe->Count(kTickA) >= 3; }));
    probe->QuitAndJoin();

    // The tick became due during kSlow and was queued behind kEnd; while the
    // fillers ran, no second one was added. So between kEnd and the marker
    // that kEnd posted there is exactly one tick.
    std::vector<uint32_t> order;
    for (const TimerProbe::Entry& e : probe->Entries()) {
        order.push_back(e.msg.message);
    }
    const auto end = std::find(order.begin(), order.end(), kEnd);
    const auto marker = std::find(order.begin(), order.end(), kMarker);
    ASSERT_NE(end, order.end());
    ASSERT_NE(marker, order.end());
    EXPECT_EQ(std::count(order.begin(), end, kTickA), 0);
    EXPECT_EQ(std::count(end, marker, kTickA), 1);
}

TEST(MsgThreadTimerTest, KilledTimerStopsEvenWithAMessageQueued) {
    constexpr uint32_t kPeriod = 10;
    constexpr intptr_t kProbes = 10;
    ScopedScale scale(10.0);
    struct Case {
        const char* name;
        size_t ticksBeforeKill;
    };
    // 0: killed while its first message waits behind the kill; 3: killed by
    // its own third tick.
    const Case cases[] = {{"queued message", 0}, {"after three ticks", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto probe = MakeProbe();
        ManualResetEvent probed;
        std::atomic<uint32_t> id{0};
        std::atomic<int> killResults{0};
        auto kill = [&](TimerProbe& self) {
            killResults += self.KillTimer(id) ? 1 : 0;
            killResults += self.KillTimer(id) ? 10 : 0;  // a second kill finds nothing
            // Run ten more periods to see whether a tick still comes.
            self.Post(kProbe, 0, 0);
        };
        probe->On(kSlow, [](TimerProbe&, const Msg&) { StationClock::Sleep(5 * kPeriod); });
        probe->On(kKill, [&](TimerProbe& self, const Msg&) { kill(self); });
        probe->On(kTickA, [&](TimerProbe& self, const Msg&) {
            if (self.Count(kTickA) == c.ticksBeforeKill) {
                kill(self);
            }
        });
        probe->On(kProbe, [&](TimerProbe& self, const Msg& m) {
            StationClock::Sleep(kPeriod);
            if (m.lParam < kProbes) {
                self.Post(kProbe, 0, m.lParam + 1);
            } else {
                probed.Set();
            }
        });
        id = probe->SetTimer(kPeriod, kTickA);
        if (c.ticksBeforeKill == 0) {
            probe->Post(kSlow);
            probe->Post(kKill);
        }
        ASSERT_TRUE(probe->Start());
        ASSERT_TRUE(probed.Wait(600'000));
        probe->QuitAndJoin();
        EXPECT_EQ(probe->Count(kTickA), c.ticksBeforeKill);
        EXPECT_EQ(killResults.load(), 1);
        EXPECT_EQ(probe->Count(kProbe), static_cast<size_t>(kProbes + 1));
    }
}

TEST(MsgThreadTimerTest, KillTimerKnowsOnlyLiveTimers) {
    auto probe = MakeProbe();
    const uint32_t a = probe->SetTimer(1000, kTickA);
    const uint32_t b = probe->SetTimer(0, kTickB);  // taken as 1 ms
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_FALSE(probe->KillTimer(0));
    EXPECT_FALSE(probe->KillTimer(a + b + 1));
    EXPECT_TRUE(probe->KillTimer(a));
    EXPECT_FALSE(probe->KillTimer(a));
    EXPECT_TRUE(probe->KillTimer(b));
    EXPECT_NE(probe->SetTimer(1000, kTickA), a);  // ids are not handed out twice
}

// Ticks queued when a quit is posted are not handled, and no timer can be
// set from then on.
TEST(MsgThreadTimerTest, NoTickIsHandledOnceQuitIsPosted) {
    constexpr uint32_t kPeriod = 10;
    ScopedScale scale(10.0);
    auto probe = MakeProbe();
    std::atomic<uint32_t> lateTimer{1};
    probe->On(kSlow, [](TimerProbe&, const Msg&) { StationClock::Sleep(5 * kPeriod); });
    probe->On(kQuit, [&](TimerProbe& self, const Msg&) {
        self.PostQuit();  // both ticks are queued ahead of this quit by now
        lateTimer = self.SetTimer(kPeriod, kTickA);
    });
    ASSERT_NE(probe->SetTimer(kPeriod, kTickA), 0u);
    ASSERT_NE(probe->SetTimer(kPeriod, kTickB), 0u);
    probe->Post(kSlow);
    probe->Post(kQuit);
    ASSERT_TRUE(probe->Start());
    probe->Join();
    EXPECT_EQ(probe->Count(kTickA) + probe->Count(kTickB), 0u);
    EXPECT_EQ(lateTimer.load(), 0u);
    EXPECT_EQ(probe->exits, 1);
}

// The controller's pattern: the thread starts its own periodic poll from a
// handler and stops it again from one.
TEST(MsgThreadTimerTest, HandlerMaySetAndKillItsOwnTimer) {
    constexpr uint32_t kPoll = 256;
    constexpr intptr_t kProbes = 5;
    ScopedScale scale(100.0);
    auto probe = MakeProbe();
    ManualResetEvent probed;
    std::atomic<uint32_t> id{0};
    probe->On(kStartTimer,
              [&](TimerProbe& self, const Msg&) { id = self.SetTimer(kPoll, kTickA); });
    probe->On(kTickA, [&](TimerProbe& self, const Msg&) {
        if (self.Count(kTickA) == 4) {
            EXPECT_TRUE(self.KillTimer(id));
            self.Post(kProbe, 0, 0);
        }
    });
    // Each probe lets a period pass, so a timer still alive would tick in between.
    probe->On(kProbe, [&](TimerProbe& self, const Msg& m) {
        StationClock::Sleep(kPoll);
        if (m.lParam < kProbes) {
            self.Post(kProbe, 0, m.lParam + 1);
        } else {
            probed.Set();
        }
    });
    ASSERT_TRUE(probe->Start());
    probe->Post(kStartTimer);
    ASSERT_TRUE(probed.Wait(kInfinite));
    probe->QuitAndJoin();
    EXPECT_EQ(probe->Count(kTickA), 4u);
}

}  // namespace
}  // namespace qmv
