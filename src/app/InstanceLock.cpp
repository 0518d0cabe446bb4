#include "app/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/FileHelpers.h"

namespace qmv {

InstanceLock::~InstanceLock() {
    Release();
}

InstanceLock::Result InstanceLock::Acquire(const std::string& stationDir) {
    Release();
    const std::string path = stationDir + "qmv.lock";
    // Opening an existing lock file changes nothing in it, so a second start
    // leaves the running station's directory untouched.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, NewFileMode(path));
    if (fd < 0) {
        m_strError = "cannot open " + path + ": " + std::strerror(errno);
        return Result::Failed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) {
            return Result::AlreadyRunning;
        }
        m_strError = "cannot lock " + path + ": " + std::strerror(err);
        return Result::Failed;
    }
    m_fd = fd;
    return Result::Acquired;
}

void InstanceLock::Release() {
    if (m_fd >= 0) {
        ::flock(m_fd, LOCK_UN);
        ::close(m_fd);
        m_fd = -1;
    }
}

namespace {

std::string RealPathOf(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

}  // namespace

ConfigLock::~ConfigLock() {
    Release();
}

ConfigLock::Result ConfigLock::Acquire(const std::string& path) {
    Release();
    m_strFile = RealPathOf(path);
    // The file may be replaced by another station's save between our open
    // and our lock: a lock on a file no longer at the path holds nothing,
    // so the path is looked at again until it names the file locked.
    for (int attempt = 0; attempt < 32; ++attempt) {
        // Read-only, never blocking: a FIFO put there cannot hold the start.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) {
            if (errno == ENOENT) {
                return Result::Acquired;  // the first save creates it, locked
            }
            m_strError = "cannot open " + path + ": " + std::strerror(errno);
            return Result::Failed;
        }
        struct stat held {};
        if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
            ::close(fd);
            return Result::Acquired;  // not a file: loading and saving say why
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            ::close(fd);
            if (err == EWOULDBLOCK) {
                return Result::HeldElsewhere;
            }
            m_strError = "cannot lock " + m_strFile + ": " + std::strerror(err);
            return Result::Failed;
        }
        struct stat now {};
        if (::stat(path.c_str(), &now) == 0 && now.st_dev == held.st_dev &&
            now.st_ino == held.st_ino) {
            m_fd = fd;
            return Result::Acquired;
        }
        ::close(fd);
    }
    m_strError = "cannot lock " + path + ": it is replaced again and again";
    return Result::Failed;
}

bool ConfigLock::Prepare(const std::string& newFile) {
    if (m_nextFd >= 0) {
        ::close(m_nextFd);
    }
    m_nextFd = ::open(newFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (m_nextFd < 0) {
        return false;
    }
    // Nobody else knows the new file yet, so this never waits.
    if (::flock(m_nextFd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(m_nextFd);
        m_nextFd = -1;
        errno = err;
        return false;
    }
    return true;
}

void ConfigLock::Finish(bool replaced) {
    if (m_nextFd < 0) {
        return;
    }
    if (replaced) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = m_nextFd;
    } else {
        ::close(m_nextFd);
    }
    m_nextFd = -1;
}

void ConfigLock::Release() {
    for (int* fd : {&m_fd, &m_nextFd}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
}

}  // namespace qmv
