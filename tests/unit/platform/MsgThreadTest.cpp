/*
 * Exercises a thread that takes posted messages from a queue, handles them in order on itself and
 * ends on a quit. Most tests pass lambdas to a FunctionThread as handler, start hook and exit
 * hook, then post, quit, join and compare what was recorded. Plain containers filled by a handler
 * are read only after the join, while atomics and the Journal are also polled during the run. The
 * last tests derive from MsgThread to check what happens when the final reference is dropped, from
 * outside or from a handler.
 */
#include "platform/MsgThread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <latch>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "PlatformTestSupport.h"
#include "platform/ManualResetEvent.h"

namespace qmv {
namespace {

using test::Eventually;
using test::Journal;

// Windows leaves values from WM_USER upwards to applications, so these ids stay clear of WM_QUIT.
constexpr uint32_t kMsgA = WM_USER + 1;
constexpr uint32_t kMsgB = WM_USER + 2;
constexpr uint32_t kMsgC = WM_USER + 3;
constexpr uint32_t kBlock = WM_USER + 10;
constexpr uint32_t kMarker = WM_USER + 11;

uint32_t CurrentTid() {
    return static_cast<uint32_t>(gettid());
}

TEST(MsgThreadTest, RunsHooksAndHandlersOnItsOwnThreadInPostingOrder) {
    Journal journal;
    std::atomic<uint32_t> initTid{0};
    std::atomic<uint32_t> exitTid{0};
    std::vector<uint32_t> handlerTids;  // written on the thread, read after Join
    FunctionThread thread(
        [&](const Msg& m) {
            handlerTids.push_back(CurrentTid());
            journal.Add(m);
        },
        [&] {
            initTid = CurrentTid();
            return true;
        },
        [&] {
            exitTid = CurrentTid();
            return 7;
        });
    EXPECT_EQ(thread.ThreadId(), 0u);
    EXPECT_FALSE(thread.Joinable());

    // Posts before Start wait for the thread, as for one created suspended.
    const uintptr_t bigW = std::numeric_limits<uintptr_t>::max();
    // Together with the largest wParam this checks the full pointer width: cut to 32 bits on a
    // 64-bit build, this value would become 0.
    const intptr_t negativeL = std::numeric_limits<intptr_t>::min();
    thread.Post(kMsgA, 1, -1);
    thread.Post(kMsgB, bigW, negativeL);
    ASSERT_TRUE(thread.Start());
    EXPECT_FALSE(thread.Start());
    EXPECT_TRUE(thread.Joinable());
    EXPECT_NE(thread.ThreadId(), 0u);
    EXPECT_NE(thread.ThreadId(), CurrentTid());
    EXPECT_FALSE(thread.IsCurrentThread());
    thread.Post(kMsgC);
    thread.Post(kMsgA, 2, 3);
    // Two messages were posted before Start and two after it, and all four must be handled before
    // the quit is sent.
    ASSERT_TRUE(Eventually([&] { return journal.Get().size() == 4; }));
    EXPECT_FALSE(thread.HasEnded());
    // The exit code reads 0 while the thread runs and takes the exit hook's 7 only once it has
    // ended.
    EXPECT_EQ(thread.ExitCode(), 0);
    thread.QuitAndJoin();

    EXPECT_TRUE(thread.HasEnded());
    EXPECT_FALSE(thread.Joinable());
    EXPECT_EQ(thread.ExitCode(), 7);
    const std::vector<Msg> got = journal.Get();
    const Msg want[] = {{kMsgA, 1, -1}, {kMsgB, bigW, negativeL}, {kMsgC, 0, 0}, {kMsgA, 2, 3}};
    ASSERT_EQ(got.size(), std::size(want));
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].message, want[i].message);
        EXPECT_EQ(got[i].wParam, want[i].wParam);
        EXPECT_EQ(got[i].lParam, want[i].lParam);
    }
    // The id remains readable after the join, so it can still be compared with what the hooks saw.
    EXPECT_EQ(initTid.load(), thread.ThreadId());
    EXPECT_EQ(exitTid.load(), thread.ThreadId());
    for (uint32_t tid : handlerTids) {
        EXPECT_EQ(tid, thread.ThreadId());
    }
}

TEST(MsgThreadTest, ThreadKnowsItselfAndCarriesItsName) {
    struct Case {
        const char* name;
        const char* seen;
    };
    // Linux limits a thread name to 15 characters plus the terminator, so the second name is cut
    // after "qmv-worker-7-lo".
    const Case cases[] = {{"qmv-robot", "qmv-robot"},
                          {"qmv-worker-7-long-name", "qmv-worker-7-lo"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char seen[32] = {};
        std::atomic<bool> current{false};
        std::atomic<uint32_t> tid{0};
        // Filled in before Start, so the handler never sees it null.
        FunctionThread* self = nullptr;
        FunctionThread thread([&](const Msg&) {
            pthread_getname_np(pthread_self(), seen, sizeof seen);
            current = self->IsCurrentThread();
            // Stored last on purpose: once the test sees a non-zero tid, the name and the current
            // flag have been written too.
            tid = CurrentTid();
        });
        self = &thread;
        thread.SetName(c.name);
        ASSERT_TRUE(thread.Start());
        thread.SetName("ignored once running");
        thread.Post(kMsgA);
        ASSERT_TRUE(Eventually([&] { return tid.load() != 0; }));
        thread.QuitAndJoin();
        EXPECT_STREQ(seen, c.seen);
        EXPECT_TRUE(current.load());
        EXPECT_EQ(tid.load(), thread.ThreadId());
    }
}

// Every sender's messages arrive complete and in its own order, however the
// senders interleave.
TEST(MsgThreadTest, ManyConcurrentSendersKeepTheirOwnOrder) {
    constexpr int kSenders = 12;
    constexpr int kPerSender = 4000;
    std::vector<intptr_t> next(kSenders, 0);  // touched on the thread only
    std::atomic<int> outOfOrder{0};
    std::atomic<int> handled{0};
    ManualResetEvent done;
    FunctionThread thread([&](const Msg& m) {
        // The marker carries no sender number, so it must return before the sequence check below.
        if (m.message == kMarker) {
            done.Set();
            return;
        }
        // Each sender numbers its messages from 0, and next holds the number expected from it. The
        // increment happens on a mismatch too: if 3 arrives where 2 is expected, one error is
        // counted and 3 is expected next.
        if (m.lParam != next[m.wParam]++) {
            outOfOrder.fetch_add(1);
        }
        handled.fetch_add(1);
    });
    ASSERT_TRUE(thread.Start());

    std::latch go(kSenders);
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            // The latch holds every sender until all 12 have arrived, so that their posts overlap.
            go.arrive_and_wait();
            for (intptr_t i = 0; i < kPerSender; ++i) {
                thread.Post(kMsgA, static_cast<uintptr_t>(s), i);
            }
        });
    }
    for (std::thread& t : senders) {
        t.join();
    }
    // All senders have been joined, so the marker queues behind their 48,000 messages, and
    // handling it means they have been handled.
    thread.Post(kMarker);
    ASSERT_TRUE(done.Wait(600'000));
    thread.QuitAndJoin();

    EXPECT_EQ(outOfOrder.load(), 0);
    EXPECT_EQ(handled.load(), kSenders * kPerSender);
    for (int s = 0; s < kSenders; ++s) {
        EXPECT_EQ(next[s], kPerSender) << "sender " << s;
    }
}

TEST(MsgThreadTest, QuitEndsTheLoopAfterTheRunningHandler) {
    struct Case {
        const char* name;
        std::function<void(MsgThread&)> quit;
    };
    const Case cases[] = {
        {"PostQuit", [](MsgThread& t) { t.PostQuit(); }},
        {"Post(WM_QUIT)", [](MsgThread& t) { t.Post(WM_QUIT, 5, 6); }},
        {"quit from two threads",
         [](MsgThread& t) {
             std::thread other([&t] { t.PostQuit(); });
             t.PostQuit();
             // Joining here ensures that both quits are posted before the test goes on to post
             // kMsgB.
             other.join();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Journal journal;
        ManualResetEvent inHandler;
        ManualResetEvent release;
        std::atomic<int> exits{0};
        FunctionThread thread(
            [&](const Msg& m) {
                journal.Add(m);
                // Blocking the handler lets the test queue messages and quits in a known order
                // while the loop cannot take any of them.
                if (m.message == kBlock) {
                    inHandler.Set();
                    release.Wait();
                }
            },
            {}, [&] { return 40 + exits.fetch_add(1); });
        ASSERT_TRUE(thread.Start());
        thread.Post(kBlock);
        ASSERT_TRUE(inHandler.Wait(600'000));
        thread.Post(kMsgA);  // queued before the quit: handled
        c.quit(thread);
        thread.Post(kMsgB);  // after it: never handled
        thread.PostQuit();
        // The quit is already queued, but the handler is still waiting for release, so the thread
        // cannot have ended.
        EXPECT_FALSE(thread.HasEnded());
        release.Set();
        thread.Join();

        EXPECT_TRUE(thread.HasEnded());
        EXPECT_EQ(exits.load(), 1);
        EXPECT_EQ(thread.ExitCode(), 40);
        EXPECT_EQ(journal.Messages(), (std::vector<uint32_t>{kBlock, kMsgA}));
        thread.Post(kMsgC);
        thread.PostQuit();
        EXPECT_EQ(journal.Messages().size(), 2u);
        EXPECT_EQ(exits.load(), 1);
    }
}

TEST(MsgThreadTest, HandlerMayPostToItselfAndQuitItself) {
    Journal journal;
    std::atomic<int> exits{0};
    FunctionThread* self = nullptr;
    FunctionThread thread(
        [&](const Msg& m) {
            journal.Add(m);
            if (m.message == kMsgA) {
                self->Post(kMsgB);  // before the quit: handled
                self->PostQuit();
                self->Post(kMsgC);  // after it: dropped
            }
        },
        {}, [&] { return exits.fetch_add(1); });
    self = &thread;
    thread.Post(kMsgA);
    thread.Post(kMarker);  // already queued when the quit comes
    ASSERT_TRUE(thread.Start());
    thread.Join();
    // The queue starts as kMsgA, kMarker. Handling kMsgA appends kMsgB and then the quit, so
    // kMarker runs before kMsgB, and kMsgC comes too late.
    EXPECT_EQ(journal.Messages(), (std::vector<uint32_t>{kMsgA, kMarker, kMsgB}));
    EXPECT_EQ(exits.load(), 1);
}

TEST(MsgThreadTest, PostsToAnEndedThreadAreDropped) {
    std::atomic<int> handled{0};
    auto thread = std::make_shared<FunctionThread>([&](const Msg&) { handled.fetch_add(1); });
    ASSERT_TRUE(thread->Start());
    thread->QuitAndJoin();
    ASSERT_TRUE(thread->HasEnded());

    // Senders that still hold the thread keep posting after it ended.
    std::vector<std::thread> senders;
    for (int s = 0; s < 4; ++s) {
        // Each sender copies the shared_ptr, which keeps the object alive for posting although its
        // thread has ended.
        senders.emplace_back([held = thread] {
            for (int i = 0; i < 1000; ++i) {
                held->Post(kMsgA, 0, i);
            }
            held->PostQuit();
        });
    }
    for (std::thread& t : senders) {
        t.join();
    }
    EXPECT_EQ(handled.load(), 0);
    EXPECT_FALSE(thread->Start());
    // An id of 0 means that no timer was set.
    EXPECT_EQ(thread->SetTimer(10, kMsgB), 0u);
    thread->Join();  // joining again is harmless
    EXPECT_FALSE(thread->Joinable());
}

// Senders racing with a quit: each sender's handled messages are a complete
// prefix of what it sent, since everything after the quit is dropped.
TEST(MsgThreadTest, PostsRacingWithQuitAreHandledInOrderOrDropped) {
    constexpr int kSenders = 8;
    constexpr int kPerSender = 3000;
    std::vector<std::vector<intptr_t>> seen(kSenders);  // on the thread only
    std::atomic<int> handled{0};
    auto thread = std::make_shared<FunctionThread>([&](const Msg& m) {
        seen[m.wParam].push_back(m.lParam);
        handled.fetch_add(1);
    });
    ASSERT_TRUE(thread->Start());
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([s, held = thread] {
            for (intptr_t i = 0; i < kPerSender; ++i) {
                held->Post(kMsgA, static_cast<uintptr_t>(s), i);
            }
        });
    }
    // Waiting for 500 of the 24,000 messages makes it likely that the quit lands while senders are
    // still posting. The checks hold wherever it lands.
    ASSERT_TRUE(Eventually([&] { return handled.load() >= 500; }));
    thread->PostQuit();
    for (std::thread& t : senders) {
        t.join();
    }
    // seen has no lock, so it may be read only after this join.
    thread->Join();
    for (int s = 0; s < kSenders; ++s) {
        SCOPED_TRACE(s);
        for (size_t i = 0; i < seen[s].size(); ++i) {
            // The value must equal its index: a sequence 0, 1, 3 would fail at index 2. An empty
            // list passes, as a sender may have had nothing handled before the quit.
            ASSERT_EQ(seen[s][i], static_cast<intptr_t>(i));
        }
    }
}

TEST(MsgThreadTest, FailedInitInstanceSkipsTheLoopButRunsExitInstance) {
    Journal journal;
    std::atomic<int> exits{0};
    std::atomic<uint32_t> exitTid{0};
    FunctionThread thread([&](const Msg& m) { journal.Add(m); }, [] { return false; },
                          [&] {
                              exits.fetch_add(1);
                              exitTid = CurrentTid();
                              return 3;
                          });
    thread.Post(kMsgA);  // queued before Start, discarded with the loop
    // Start still returns true when the init hook fails; the failure shows only in the thread
    // ending by itself.
    ASSERT_TRUE(thread.Start());
    ASSERT_TRUE(Eventually([&] { return thread.HasEnded(); }));  // no quit needed
    thread.Join();
    EXPECT_TRUE(thread.HasEnded());
    EXPECT_EQ(thread.ExitCode(), 3);
    EXPECT_EQ(exits.load(), 1);
    EXPECT_EQ(exitTid.load(), thread.ThreadId());
    thread.Post(kMsgB);
    EXPECT_TRUE(journal.Get().empty());
}

TEST(MsgThreadTest, JoinIsSafeFromAnyThreadAndAnyNumberOfTimes) {
    FunctionThread neverStarted([](const Msg&) {});
    neverStarted.Join();  // returns at once
    EXPECT_FALSE(neverStarted.HasEnded());

    std::atomic<bool> joinedSelf{false};
    FunctionThread* self = nullptr;
    FunctionThread thread([&](const Msg& m) {
        if (m.message == kMsgA) {
            self->Join();  // a thread cannot wait for itself: returns
            joinedSelf = true;
        }
    });
    self = &thread;
    ASSERT_TRUE(thread.Start());
    thread.Post(kMsgA);
    ASSERT_TRUE(Eventually([&] { return joinedSelf.load(); }));

    std::atomic<int> sawEnded{0};
    std::vector<std::thread> joiners;
    for (int i = 0; i < 4; ++i) {
        joiners.emplace_back([&] {
            thread.Join();
            // Each joiner adds 1 only if the thread has ended by the time its own Join returns, so
            // a Join that came back early would leave the sum below 4.
            sawEnded.fetch_add(thread.HasEnded() ? 1 : 0);
        });
    }
    thread.PostQuit();
    for (std::thread& t : joiners) {
        t.join();
    }
    EXPECT_EQ(sawEnded.load(), 4);
    thread.Join();
}

// A thread type that relies on MakeMsgThread to stop it before its members go.
class RecordingThread : public MsgThread {
public:
    explicit RecordingThread(std::atomic<int>* exits) : exits_(exits) {}

protected:
    // No lock is needed, because OnMessage and ExitInstance both run on the message thread.
    void OnMessage(const Msg& msg) override { seen_.push_back(msg.lParam); }
    int ExitInstance() override {
        exits_->fetch_add(1);
        return static_cast<int>(seen_.size());
    }

private:
    // Members of a derived class are destroyed before the base destructor runs, so the loop must
    // have stopped by then or OnMessage could push into a dead vector.
    std::vector<intptr_t> seen_;
    std::atomic<int>* exits_;
};

TEST(MsgThreadTest, DroppingTheLastReferenceStopsAndJoinsTheThread) {
    std::atomic<int> exits{0};
    {
        std::shared_ptr<RecordingThread> thread = MakeMsgThread<RecordingThread>(&exits);
        ASSERT_TRUE(thread->Start());
        for (int i = 0; i < 20'000; ++i) {
            thread->Post(kMsgA, 0, i);
        }
    }  // destroyed while its queue is still full
    // Reading 1 straight after the scope shows that dropping the reference waited for the exit
    // hook to finish.
    EXPECT_EQ(exits.load(), 1);

    {
        // A FunctionThread needs no MakeMsgThread here: releasing a plain shared_ptr must also
        // stop and join it. The null init hook counts as success.
        auto idle = std::make_shared<FunctionThread>([](const Msg&) {}, nullptr,
                                                     [&] { return exits.fetch_add(1); });
        ASSERT_TRUE(idle->Start());
    }
    EXPECT_EQ(exits.load(), 2);

    {
        // Never started: nothing runs, nothing waits.
        auto unused = MakeMsgThread<RecordingThread>(&exits);
        unused->Post(kMsgA);
    }
    EXPECT_EQ(exits.load(), 2);
}

// A handler that drops the last reference to its own thread.
class SelfReleasingThread : public MsgThread {
public:
    SelfReleasingThread(std::shared_ptr<MsgThread>* holder, std::atomic<bool>* destroyed,
                        std::atomic<int>* exits)
        : holder_(holder), destroyed_(destroyed), exits_(exits) {}
    ~SelfReleasingThread() override {
        // Called here, while the members still exist. In this test the destructor runs inside the
        // thread's own handler, where a join returns at once instead of waiting for itself.
        QuitAndJoin();
        destroyed_->store(true);
    }

protected:
    // The reset deletes this object while its handler is still on the stack, so no member may be
    // used afterwards.
    void OnMessage(const Msg&) override { holder_->reset(); }  // must be the last thing
    int ExitInstance() override { return exits_->fetch_add(1); }

private:
    std::shared_ptr<MsgThread>* holder_;
    std::atomic<bool>* destroyed_;
    std::atomic<int>* exits_;
};

TEST(MsgThreadTest, HandlerMayReleaseTheLastReferenceToItsOwnThread) {
    std::atomic<bool> destroyed{false};
    std::atomic<int> exits{0};
    std::shared_ptr<MsgThread> holder;
    // The object gets the address of the very pointer that owns it, which lets its handler drop
    // that reference.
    holder = std::make_shared<SelfReleasingThread>(&holder, &destroyed, &exits);
    MsgThread* raw = holder.get();
    // Posted before Start because the handler deletes the object: a post made afterwards could
    // reach freed memory.
    raw->Post(kMsgA);
    ASSERT_TRUE(raw->Start());  // from here on only the thread touches holder
    // The flag belongs to the test and outlives the object, so it can be polled where calling Join
    // on the object could not be relied on.
    ASSERT_TRUE(Eventually([&] { return destroyed.load(); }));
    EXPECT_EQ(exits.load(), 0);  // the object is gone, so ExitInstance cannot run
}

}  // namespace
}  // namespace qmv
