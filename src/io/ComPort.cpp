#include "io/ComPort.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "io/SerialSpeed.h"
#include "log/StringTable.h"
#include "log/Trace.h"
#include "platform/StationClock.h"

namespace qmv {

namespace {

constexpr tcflag_t kCheckedFlags = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;

enum : uint32_t {
    IDS_COM_NO_DEVICE = 46201,
    IDS_COM_MISSING = 46202,
    IDS_COM_NOT_CHAR = 46203,
    IDS_COM_NOT_IN_GROUP = 46204,
    IDS_COM_NO_PERMISSION = 46205,
    IDS_COM_HELD_BY = 46206,
    IDS_COM_HELD = 46207,
    IDS_COM_NOT_TERMINAL = 46208,
    IDS_COM_MODE_REFUSED = 46209,
    IDS_COM_BAD_MODE = 46210,
    IDS_COM_OPEN_ERROR = 46211,
};

std::string GroupName(gid_t gid) {
    std::vector<char> buf(4096);
    group g{};
    group* found = nullptr;
    if (::getgrgid_r(gid, &g, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
        return found->gr_name;
    }
    return std::to_string(gid);
}

bool RunsInGroup(gid_t gid) {
    if (::getegid() == gid) {
        return true;
    }
    const int n = ::getgroups(0, nullptr);
    if (n <= 0) {
        return false;
    }
    std::vector<gid_t> groups(static_cast<size_t>(n));
    groups.resize(static_cast<size_t>(std::max(::getgroups(n, groups.data()), 0)));
    return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

// The process holding a whole-file lock on the device, from the kernel's
// list of locks: "process 1234 (qmv)"; empty when nobody is listed.
std::string LockHolder(const struct stat& st) {
    std::ifstream locks("/proc/locks");
    std::string line;
    char want[64];
    std::snprintf(want, sizeof(want), "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    while (std::getline(locks, line)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF"; waiters have "->".
        std::istringstream in(line);
        std::string index, kind, how, access, pid, where;
        if (!(in >> index >> kind) || kind == "->" || !(in >> how >> access >> pid >> where) ||
            kind != "FLOCK" || where != want) {
            continue;
        }
        std::string name;
        std::ifstream comm("/proc/" + pid + "/comm");
        std::getline(comm, name);
        return "process " + pid + (name.empty() ? "" : " (" + name + ")");
    }
    return {};
}

}  // namespace

std::string DescribeComOpenError(const std::string& device, const ComOpenError& e) {
    using Cause = ComOpenError::Cause;
    const char* dev = device.c_str();
    const char* why = e.error != 0 ? std::strerror(e.error) : "";
    switch (e.cause) {
        case Cause::None:
            return {};
        case Cause::NoDevice:
            return FormatText(IDS_COM_NO_DEVICE, dev);
        case Cause::Missing:
            return FormatText(IDS_COM_MISSING, dev);
        case Cause::NotCharDevice:
            return FormatText(IDS_COM_NOT_CHAR, dev);
        case Cause::NoPermission:
            return !e.group.empty() && !e.inGroup
                       ? FormatText(IDS_COM_NOT_IN_GROUP, dev, e.group.c_str())
                       : FormatText(IDS_COM_NO_PERMISSION, dev, why);
        case Cause::InUse:
            return e.holder.empty() ? FormatText(IDS_COM_HELD, dev)
                                    : FormatText(IDS_COM_HELD_BY, dev, e.holder.c_str());
        case Cause::NotTerminal:
            return FormatText(IDS_COM_NOT_TERMINAL, dev);
        case Cause::ModeRefused:
            return FormatText(IDS_COM_MODE_REFUSED, dev, e.mode.c_str(), why);
        case Cause::BadMode:
            return FormatText(IDS_COM_BAD_MODE, dev, e.mode.c_str());
        case Cause::OpenFailed:
            return FormatText(IDS_COM_OPEN_ERROR, dev, why);
    }
    return {};
}

CHalUart::~CHalUart() {
    CloseTty();
}

bool CHalUart::OpenTty(const std::string& path, const ComMode& mode) {
    CTraceScope scope("CHalUart::OpenTty", LOG_CAT_STATION);
    CloseTty();
    m_lastError = {};
    const auto failWith = [&](ComOpenError::Cause cause, int error, const char* what) {
        m_lastError.cause = cause;
        m_lastError.error = error;
        TracePrint(scope, "%s: %s (%s)\n", path.c_str(), what,
                   error != 0 ? std::strerror(error) : "-");
        return false;
    };
    // Opening some devices does something by itself; open nothing that is
    // not at least a character device.
    struct stat before {};
    if (path.empty()) {
        return failWith(ComOpenError::Cause::NoDevice, 0, "no device");
    }
    if (::stat(path.c_str(), &before) != 0) {
        const int error = errno;
        return failWith(error == ENOENT || error == ENOTDIR ? ComOpenError::Cause::Missing
                                                            : ComOpenError::Cause::OpenFailed,
                        error, "cannot be looked up");
    }
    if (!S_ISCHR(before.st_mode)) {
        return failWith(ComOpenError::Cause::NotCharDevice, 0, "no character device");
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == EACCES || error == EPERM) {
            m_lastError.group = GroupName(before.st_gid);
            m_lastError.inGroup = RunsInGroup(before.st_gid);
            return failWith(ComOpenError::Cause::NoPermission, error, "cannot be opened");
        }
        if (error == EBUSY) {
            // Another holder put the terminal in exclusive mode.
            m_lastError.holder = LockHolder(before);
            return failWith(ComOpenError::Cause::InUse, error, "in use");
        }
        return failWith(ComOpenError::Cause::OpenFailed, error, "cannot be opened");
    }
    auto fail = [&](ComOpenError::Cause cause, const char* why) {
        const int error = errno;
        ::close(fd);
        return failWith(cause, error, why);
    };
    struct stat after {};
    termios tio{};
    if (::fstat(fd, &after) != 0 || !S_ISCHR(after.st_mode) || after.st_rdev != before.st_rdev ||
        ::isatty(fd) != 1 || ::tcgetattr(fd, &tio) != 0) {
        errno = 0;
        return fail(ComOpenError::Cause::NotTerminal, "not a terminal");
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        m_lastError.holder = LockHolder(before);
        return fail(ComOpenError::Cause::InUse, "in use");
    }
    if (::ioctl(fd, TIOCEXCL) != 0) {
        return fail(ComOpenError::Cause::OpenFailed, "no exclusive mode");
    }

    ApplyComMode(mode, tio);
    const speed_t speed = StandardSpeed(mode.nBaudrate);
    // A rate without a constant is set as a number once the rest is in place.
    const speed_t first = speed != B0 ? speed : B9600;
    if (::cfsetispeed(&tio, first) != 0 || ::cfsetospeed(&tio, first) != 0 ||
        ::tcsetattr(fd, TCSANOW, &tio) != 0) {
        const int error = errno;
        ::ioctl(fd, TIOCNXCL);
        errno = error;
        return fail(ComOpenError::Cause::ModeRefused, "mode refused");
    }
    if (speed == B0 && !SetBaudrateNumber(fd, mode.nBaudrate)) {
        const int error = errno;
        ::ioctl(fd, TIOCNXCL);
        errno = error;
        return fail(ComOpenError::Cause::ModeRefused, "baud rate refused");
    }
    ::tcflush(fd, TCIFLUSH);

    // A driver may keep part of the framing to itself (a pseudo-terminal
    // always has 8 data bits and no parity); the port still works.
    termios now{};
    if (::tcgetattr(fd, &now) == 0 &&
        (now.c_cflag & kCheckedFlags) != (tio.c_cflag & kCheckedFlags)) {
        TracePrint(scope, "%s keeps framing %X instead of %X\n", path.c_str(),
                   static_cast<unsigned>(now.c_cflag & kCheckedFlags),
                   static_cast<unsigned>(tio.c_cflag & kCheckedFlags));
    }
    m_hPort = fd;
    m_lastError = {};
    TracePrint(scope, "%s open\n", path.c_str());
    return true;
}

void CHalUart::CloseTty() {
    if (m_hPort < 0) {
        return;
    }
    ::ioctl(m_hPort, TIOCNXCL);
    ::close(m_hPort);  // also drops the lock
    m_hPort = -1;
}

uint32_t CHalUart::WriteWithTimeout(const uint8_t* data, uint32_t length, uint32_t timeoutMs) {
    if (m_hPort < 0 || data == nullptr) {
        return 0;
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(StationClock::ToReal(timeoutMs));
    uint32_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(m_hPort, data + done, length - done);
        if (n > 0) {
            done += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            break;
        }
        // The port is full or held back by flow control: wait for room.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            break;
        }
        pollfd p{m_hPort, POLLOUT, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
        if (r < 0 && errno != EINTR) {
            break;
        }
        if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 &&
            (p.revents & POLLOUT) == 0) {
            break;
        }
    }
    return done;
}

int32_t CComPort::Open(int32_t nPort, const std::string& mode) {
    return Open(ComPortDevice(nPort), mode);
}

int32_t CComPort::Open(const std::string& device, const std::string& mode) {
    const std::optional<ComMode> parsed = ParseComMode(mode);
    if (!parsed) {
        CloseTty();
        m_lastError = {};
        m_lastError.cause = ComOpenError::Cause::BadMode;
        m_lastError.mode = mode;
        TraceLine("CComPort::Open", LOG_CAT_STATION, "mode \"%s\" not understood\n", mode.c_str());
        return 0;
    }
    if (OpenTty(device, *parsed)) {
        return 1;
    }
    m_lastError.mode = mode;
    return 0;
}

uint32_t CComPort::WriteByte(uint8_t value) {
    return WriteWithTimeout(&value, 1, kWriteTimeoutMs);
}

std::string ComPortDevice(int32_t nPort) {
    if (nPort < 1) {
        return {};
    }
    return "/dev/ttyS" + std::to_string(nPort - 1);
}

}  // namespace qmv
