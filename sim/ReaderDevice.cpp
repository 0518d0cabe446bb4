// The simulated reader's interfaces as the library numbers them, what every
// call of a channel starts with, and the clock that brings reset readers
// back on time.

#include "sim/ReaderDevice.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>

#include "sim/ReaderFiles.h"
#include "sim/SimClock.h"

namespace qmv::sim {

namespace {

// One background thread per process that sleeps until the earliest due time and then lets that
// world apply its returns. The map is sorted by time, so its first entry is the next one due. mu_
// guards the map and the stop flag.
class ReturnClock {
public:
    static ReturnClock& Instance() {
        AllModels();  // built first, so it outlives the clock at exit
        static ReturnClock clock;
        return clock;
    }
    void Schedule(const std::string& world, int64_t at) {
        std::lock_guard lock(mu_);
        // The same world at the same millisecond is queued once. The same world at another time,
        // or another world at this time, gets its own entry.
        const auto [first, last] = due_.equal_range(at);
        if (std::any_of(first, last, [&world](const auto& d) { return d.second == world; })) {
            return;
        }
        due_.emplace(at, world);
        // The first request starts the thread, so a process that schedules nothing has none. mu_
        // is held here, so Run cannot look at the map before this call is done with it.
        if (!thread_.joinable()) {
            thread_ = std::thread([this] { Run(); });
        }
        // The new entry may be due before the one Run is sleeping for, so Run is woken to work out
        // its wait again.
        cv_.notify_all();
    }
    // stop_ is set under the mutex so that Run cannot miss it between its test and its wait. The
    // lock is released before the join, because Run needs it to come out of the wait. Entries
    // still queued are dropped.
    ~ReturnClock() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    // A wakeup is only a hint: after each wait the loop starts over and reads the map and stop_
    // again. This covers spurious wakeups, earlier entries and the end of the process in the same
    // way.
    void Run() {
        std::unique_lock lock(mu_);
        while (!stop_) {
            if (due_.empty()) {
                cv_.wait(lock);
                continue;
            }
            // The extra millisecond puts the wakeup past the due time rather than on it: an entry
            // for 1000 seen at 990 waits 11 ms, and at 1001 the result is 0 and the entry runs.
            const int64_t wait = due_.begin()->first - NowMs() + 1;
            if (wait > 0) {
                cv_.wait_for(lock, std::chrono::milliseconds(wait));
                continue;
            }
            // The name is copied because the erase destroys the stored string. The mutex is
            // released during the file work so that Schedule can add entries meanwhile, and the
            // loop reads the map afresh once it holds the lock again.
            const std::string world = due_.begin()->second;
            due_.erase(due_.begin());
            lock.unlock();
            World(world).ApplyDueReturns();
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::multimap<int64_t, std::string> due_;
    std::thread thread_;
    bool stop_ = false;
};

}  // namespace

void ScheduleReturn(const std::string& worldDir, int64_t atMs) {
    ReturnClock::Instance().Schedule(worldDir, atMs);
}

// Each entry carries the generation the reader has now. A channel opened from it compares that
// number in its later calls and answers only while the record still has the same one.
std::vector<SimInterface> ListInterfaces(World& world, bool pcie, InterfaceKind kind) {
    std::vector<SimInterface> out;
    for (const ReaderRecord& r : world.Readers()) {
        if (!r.present || r.pcie != pcie) {
            continue;
        }
        const ReaderModel& m = r.Model();
        SimInterface itf;
        itf.readerId = r.id;
        itf.gen = r.gen;
        itf.kind = kind;
        itf.pcie = r.pcie;
        switch (kind) {
            case InterfaceKind::Disk:
                // One SimInterface is reused: its LUN, node and instance are overwritten before
                // each push_back copies it. A reader with three LUNs gives three disk entries,
                // while the other kinds give at most one.
                for (size_t lun = 0; lun < r.luns.size(); ++lun) {
                    itf.lun = static_cast<int>(lun);
                    itf.node = r.LunNode(itf.lun);
                    itf.instance = DevInstFromPath(itf.node);
                    out.push_back(itf);
                }
                break;
            case InterfaceKind::Storage:
                if (m.storage) {
                    itf.node = r.StorageNode();
                    itf.instance = DevInstFromPath(itf.node);
                    out.push_back(itf);
                }
                break;
            case InterfaceKind::Ccid:
                if (m.ccid) {
                    itf.node = r.CcidNode();
                    itf.instance = DevInstFromPath(itf.node);
                    out.push_back(itf);
                }
                break;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// ReaderChannel

ReaderChannel::ReaderChannel(const std::string& worldDir, SimInterface itf)
    : world_(worldDir), itf_(std::move(itf)) {
    // Settings and time scale are taken once, when the channel is opened; a later change reaches
    // only channels opened after it.
    settings_ = world_.Settings();
    scale_ = EffectiveTimeScale(settings_.timeScale);
    // The state file is not read here. When the ReaderFiles object is new, LoadLive fails until
    // BeginCall has run its first Refresh.
    files_ = FilesOf(world_, itf_.readerId);
}

// Uses the result of the last Refresh without going to the disk. The caller keeps r for the whole
// command and so works on one consistent state even if another channel refreshes meanwhile. A
// record with another generation is treated like an absent reader.
bool ReaderChannel::LoadLive(std::shared_ptr<const ReaderRecord>& r) const {
    r = files_->Current();
    return r && r->present && r->gen == itf_.gen;
}

// A disk channel is tied to its LUN, and the other kinds use the number last given to
// SetScsiOpLun. That number may lie beyond the reader's slots, so callers compare it with
// luns.size() before they index.
int ReaderChannel::CurrentLun() const {
    if (itf_.kind == InterfaceKind::Disk) {
        return itf_.lun;
    }
    // Relaxed order is enough, since the number stands alone and no other data is published with
    // it.
    return opLun_.load(std::memory_order_relaxed);
}

// A card inserted at 5000 with a scaled delay of 300 ms is ready from 5300 on. Until then it
// counts as present but not ready, and the commands differ in which of the two they ask for.
bool ReaderChannel::CardReady(const CardRecord& card) const {
    return card.Present() && NowMs() >= card.insertedAt + ScaledMs(settings_.readyMs, scale_);
}

FaultOutcome ReaderChannel::BeginCall(const char* op) {
    // This is where the channel brings its snapshot up to date; a LoadLive that follows in the
    // same command reads what was found here.
    const auto state = files_->Refresh();
    // Without knobs (the common case) no lock and no further file.
    if (!state || !state->faultKnobs) {
        return {};
    }
    return world_.TakeFault(itf_.readerId, op);
}

// Goes to the world directly, without the Refresh and the knob test of BeginCall, so it also works
// before any state has been loaded.
FaultOutcome ReaderChannel::TakeOpenFault(const char* op) {
    return world_.TakeFault(itf_.readerId, op);
}

void ReaderChannel::Vanish() {
    world_.UnplugById(itf_.readerId);
}

// Raises the counter that ReadRegisterLocked shows in the error count registers. The snapshot held
// by the calling command still has the old number.
void ReaderChannel::CountError() {
    world_.UpdateReader(itf_.readerId, [](ReaderRecord& r) {
        ++r.errors;
        return true;
    });
}

int ReaderChannel::ChipFd(int chip) {
    return files_->ChipFd(chip);
}

}  // namespace qmv::sim
