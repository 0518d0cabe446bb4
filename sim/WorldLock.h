#pragma once

#include <string>

namespace qmv::sim {

// The lock of one world: flock on WORLD/world.lock. Every lock object opens
// the file anew, so it is an open file description of its own and excludes
// other threads of the same process as well as other processes. Never take a
// second lock of the same world while holding one: the two would wait for
// each other.
class WorldLock {
public:
    enum class Mode { Shared, Exclusive };
    WorldLock(const std::string& worldDir, Mode mode);
    ~WorldLock();
    WorldLock(const WorldLock&) = delete;
    WorldLock& operator=(const WorldLock&) = delete;

    // False if the lock file could not be opened (no such world).
    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace qmv::sim
