#include "platform/MsgThread.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "platform/StationClock.h"

namespace qmv {

MsgThread::MsgThread() = default;

MsgThread::~MsgThread() {
    if (IsCurrentThread()) {
        // A handler dropped the last reference to its own thread: nobody can
        // wait for it, so let it go; the loop sees the flag and returns
        // without touching the object again.
        if (destroyedFlag_ != nullptr) {
            *destroyedFlag_ = true;
        }
        std::lock_guard join(joinMu_);
        if (thread_.joinable()) {
            thread_.detach();
        }
        return;
    }
    QuitAndJoin();
}

void MsgThread::SetName(std::string name) {
    std::lock_guard lock(mu_);
    if (!started_) {
        name_ = std::move(name);
    }
}

bool MsgThread::Start() {
    std::lock_guard join(joinMu_);
    std::unique_lock lock(mu_);
    if (started_) {
        return false;
    }
    started_ = true;
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        started_ = false;
        return false;
    }
    stateCv_.wait(lock, [this] { return tid_ != 0; });
    return true;
}

void MsgThread::PostMsg(Msg msg) {
    std::lock_guard lock(mu_);
    if (quitPosted_ || loopDone_) {
        return;
    }
    if (msg.message == WM_QUIT) {
        quitPosted_ = true;
        timers_.clear();
    }
    queue_.push_back(Item{std::move(msg), 0});
    if (waiting_) {
        cv_.notify_one();
    }
}

void MsgThread::Join() {
    std::thread thread;
    {
        std::lock_guard join(joinMu_);
        if (thread_.joinable()) {
            if (thread_.get_id() == std::this_thread::get_id()) {
                return;
            }
            thread = std::move(thread_);
        }
    }
    if (thread.joinable()) {
        thread.join();
        std::lock_guard lock(mu_);
        ownId_ = std::thread::id();
        return;
    }
    // Never started, already joined, or another caller is joining it now.
    std::unique_lock lock(mu_);
    if (!started_ || ownId_ == std::this_thread::get_id()) {
        return;
    }
    stateCv_.wait(lock, [this] { return ended_; });
}

bool MsgThread::Joinable() const {
    std::lock_guard join(joinMu_);
    return thread_.joinable();
}

void MsgThread::QuitAndJoin() {
    PostQuit();
    Join();
}

bool MsgThread::HasEnded() const {
    std::lock_guard lock(mu_);
    return ended_;
}

int MsgThread::ExitCode() const {
    std::lock_guard lock(mu_);
    return exitCode_;
}

uint32_t MsgThread::ThreadId() const {
    std::lock_guard lock(mu_);
    return tid_;
}

bool MsgThread::IsCurrentThread() const {
    std::lock_guard lock(mu_);
    return ownId_ == std::this_thread::get_id();
}

uint32_t MsgThread::SetTimer(uint32_t periodStationMs, uint32_t message) {
    const uint32_t period = std::max<uint32_t>(periodStationMs, 1);
    std::lock_guard lock(mu_);
    if (quitPosted_ || loopDone_) {
        return 0;
    }
    uint32_t id = ++lastTimerId_;
    if (id == 0) {
        id = ++lastTimerId_;
    }
    timers_.push_back(
        Timer{id, message, period, Clock::now() + StationClock::ToReal(period), false});
    if (waiting_) {
        cv_.notify_one();
    }
    return id;
}

bool MsgThread::KillTimer(uint32_t id) {
    std::lock_guard lock(mu_);
    const auto it =
        std::find_if(timers_.begin(), timers_.end(), [id](const Timer& t) { return t.id == id; });
    if (it == timers_.end()) {
        return false;
    }
    timers_.erase(it);
    return true;
}

void MsgThread::Run() {
    bool destroyed = false;
    destroyedFlag_ = &destroyed;
    std::string name;
    {
        std::lock_guard lock(mu_);
        name = name_;
    }
    if (!name.empty()) {
        // The kernel keeps 15 characters and refuses longer names.
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    }
    {
        std::lock_guard lock(mu_);
        tid_ = static_cast<uint32_t>(gettid());
        ownId_ = std::this_thread::get_id();
        stateCv_.notify_all();
    }

    const bool ok = InitInstance();
    if (destroyed) {
        return;
    }
    if (ok) {
        Loop(destroyed);
        if (destroyed) {
            return;
        }
    } else {
        std::lock_guard lock(mu_);
        CloseLocked();
    }

    const int code = ExitInstance();
    if (destroyed) {
        return;
    }
    std::lock_guard lock(mu_);
    destroyedFlag_ = nullptr;
    exitCode_ = code;
    ended_ = true;
    stateCv_.notify_all();
}

void MsgThread::Loop(const bool& destroyed) {
    for (;;) {
        Msg msg;
        {
            std::unique_lock lock(mu_);
            for (;;) {
                const Clock::time_point next =
                    timers_.empty() ? Clock::time_point::max() : ServeTimersLocked(Clock::now());
                if (!queue_.empty()) {
                    break;
                }
                waiting_ = true;
                if (next == Clock::time_point::max()) {
                    cv_.wait(lock);
                } else {
                    cv_.wait_until(lock, next);
                }
                waiting_ = false;
            }
            const Item item = queue_.front();
            queue_.pop_front();
            if (item.msg.message == WM_QUIT) {
                CloseLocked();
                return;
            }
            if (item.timerId != 0) {
                const auto it =
                    std::find_if(timers_.begin(), timers_.end(),
                                 [&item](const Timer& t) { return t.id == item.timerId; });
                if (it == timers_.end()) {
                    continue;  // killed while its message waited
                }
                it->pending = false;
            }
            msg = item.msg;
        }
        OnMessage(msg);
        if (destroyed) {
            return;
        }
    }
}

MsgThread::Clock::time_point MsgThread::ServeTimersLocked(Clock::time_point now) {
    Clock::time_point next = Clock::time_point::max();
    for (Timer& t : timers_) {
        if (t.due <= now) {
            if (!t.pending) {
                queue_.push_back(Item{Msg{t.message, t.id, 0}, t.id});
                t.pending = true;
            }
            // A thread that was busy for several periods gets one message,
            // and the next period counts from now.
            const std::chrono::nanoseconds period = StationClock::ToReal(t.periodMs);
            t.due += period;
            if (t.due <= now) {
                t.due = now + period;
            }
        }
        next = std::min(next, t.due);
    }
    return next;
}

void MsgThread::CloseLocked() {
    loopDone_ = true;
    quitPosted_ = true;
    queue_.clear();
    timers_.clear();
}

FunctionThread::FunctionThread(Handler onMessage, std::function<bool()> onInit,
                               std::function<int()> onExit)
    : onMessage_(std::move(onMessage)), onInit_(std::move(onInit)), onExit_(std::move(onExit)) {}

FunctionThread::~FunctionThread() {
    QuitAndJoin();
}

bool FunctionThread::InitInstance() {
    return onInit_ ? onInit_() : true;
}

int FunctionThread::ExitInstance() {
    return onExit_ ? onExit_() : 0;
}

void FunctionThread::OnMessage(const Msg& msg) {
    if (onMessage_) {
        onMessage_(msg);
    }
}

}  // namespace qmv
