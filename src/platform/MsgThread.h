#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/PostTarget.h"

namespace qmv {

// A thread with a first-in first-out message queue, the way the controller,
// the workers and the robot thread run: each posted message is handed to
// OnMessage on the thread, one at a time.
//
// Life of a thread:
//  - Messages posted before Start are kept and handled once it runs (like a
//    thread created suspended and resumed later).
//  - Start creates the thread, which runs InitInstance; when that returns
//    false the queue is discarded and the loop is skipped.
//  - WM_QUIT takes its place in the queue like any message: what was posted
//    before it is handled, and when the loop reaches it the loop ends and the
//    rest is discarded. From the moment a quit is posted, further posts are
//    dropped and the thread's timers are killed.
//  - ExitInstance runs on the thread, once, after the loop (or after a failed
//    InitInstance); its return value is the exit code. HasEnded is true once
//    it has returned.
//  - Posting to a thread that is quitting or has ended is harmless: the
//    message is dropped. Hold threads by std::shared_ptr so that the object
//    outlives every post to it.
//
// Destruction: the destructor posts a quit and joins, but by then the derived
// part is gone while OnMessage might still run on it. A derived class
// therefore calls QuitAndJoin() first thing in its own destructor, or is
// created with MakeMsgThread<T>(), which does that for it. A handler that
// drops the last reference to its own thread is allowed: the object is then
// destroyed on that thread, the thread is detached and ends without running
// ExitInstance.
class MsgThread : public PostTarget {
public:
    MsgThread();
    ~MsgThread() override;
    MsgThread(const MsgThread&) = delete;
    MsgThread& operator=(const MsgThread&) = delete;

    // Names the thread for debuggers (at most 15 characters are kept); only
    // before Start.
    void SetName(std::string name);

    // Creates the thread; false if it was started before or cannot be created.
    // On return ThreadId() is valid.
    bool Start();

    // Queues a message; never blocks beyond a short lock and never fails.
    void PostMsg(Msg msg) override;
    void PostQuit() { Post(WM_QUIT); }

    // Waits for the thread to end. Returns at once when it was never started,
    // and when called on the thread itself (a thread cannot wait for itself).
    void Join();
    bool Joinable() const;
    void QuitAndJoin();

    bool HasEnded() const;
    // ExitInstance's return value; 0 until the thread has ended.
    int ExitCode() const;
    // Kernel thread id (gettid) of the thread, 0 before Start.
    uint32_t ThreadId() const;
    bool IsCurrentThread() const;

    // Posts `message` (wParam = the timer id) to this thread every
    // periodStationMs of station time (at least 1). At most one message of a
    // timer is queued at a time; ticks that pass meanwhile are merged into
    // it. Returns the timer id (never 0), or 0 once the thread is quitting.
    uint32_t SetTimer(uint32_t periodStationMs, uint32_t message);
    // Stops a timer; a message of it that is still queued is not handled.
    bool KillTimer(uint32_t id);

protected:
    virtual bool InitInstance() { return true; }
    virtual int ExitInstance() { return 0; }
    virtual void OnMessage(const Msg& msg) = 0;

private:
    using Clock = std::chrono::steady_clock;

    struct Item {
        Msg msg;
        uint32_t timerId = 0;  // nonzero for a timer's message
    };
    struct Timer {
        uint32_t id = 0;
        uint32_t message = 0;
        uint32_t periodMs = 0;
        Clock::time_point due;
        bool pending = false;  // its message is in the queue
    };

    void Run();
    void Loop(const bool& destroyed);
    Clock::time_point ServeTimersLocked(Clock::time_point now);
    void CloseLocked();

    mutable std::mutex mu_;
    std::condition_variable cv_;       // the loop waits for messages and timers
    std::condition_variable stateCv_;  // Start and Join wait for the thread
    std::deque<Item> queue_;
    std::vector<Timer> timers_;
    uint32_t lastTimerId_ = 0;
    std::string name_;
    bool started_ = false;
    bool waiting_ = false;     // the loop sleeps on cv_
    bool quitPosted_ = false;  // no further posts or timers
    bool loopDone_ = false;
    bool ended_ = false;
    int exitCode_ = 0;
    uint32_t tid_ = 0;
    std::thread::id ownId_;          // cleared once joined, as the id may be reused
    bool* destroyedFlag_ = nullptr;  // touched on the thread only

    mutable std::mutex joinMu_;  // guards thread_
    std::thread thread_;
};

namespace detail {

// Quits and joins before any member of T goes away.
template <class T>
class JoinedMsgThread final : public T {
public:
    using T::T;
    ~JoinedMsgThread() override { this->QuitAndJoin(); }
};

}  // namespace detail

// Creates a thread object of type T (not started) whose destruction first
// stops the thread, so T itself needs no destructor for that.
template <class T, class... Args>
std::shared_ptr<T> MakeMsgThread(Args&&... args) {
    return std::make_shared<detail::JoinedMsgThread<T>>(std::forward<Args>(args)...);
}

// A message thread made of functions, for small helpers and tests.
class FunctionThread final : public MsgThread {
public:
    using Handler = std::function<void(const Msg&)>;

    explicit FunctionThread(Handler onMessage, std::function<bool()> onInit = {},
                            std::function<int()> onExit = {});
    ~FunctionThread() override;

protected:
    bool InitInstance() override;
    int ExitInstance() override;
    void OnMessage(const Msg& msg) override;

private:
    Handler onMessage_;
    std::function<bool()> onInit_;
    std::function<int()> onExit_;
};

}  // namespace qmv
