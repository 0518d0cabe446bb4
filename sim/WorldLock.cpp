/*
 * Guards a world with flock on its existing world.lock: the constructor waits until the shared or
 * exclusive lock is granted, and the destructor gives it up.
 */
#include "sim/WorldLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace qmv::sim {

WorldLock::WorldLock(const std::string& worldDir, Mode mode) {
    const std::string path = worldDir + "/world.lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
        return;
    }
    const int op = mode == Mode::Exclusive ? LOCK_EX : LOCK_SH;
    while (::flock(fd_, op) != 0) {
        // A signal merely restarts the wait; another error makes Held() false.
        if (errno != EINTR) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
    }
}

WorldLock::~WorldLock() {
    if (fd_ >= 0) {
        ::close(fd_);  // closing the last descriptor releases the lock
    }
}

}  // namespace qmv::sim
