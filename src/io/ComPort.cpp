#include "io/ComPort.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "io/SerialSpeed.h"
#include "log/Trace.h"
#include "platform/StationClock.h"

namespace qmv {

namespace {

constexpr tcflag_t kCheckedFlags = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;

}  // namespace

CHalUart::~CHalUart() {
    CloseTty();
}

bool CHalUart::OpenTty(const std::string& path, const ComMode& mode) {
    CTraceScope scope("CHalUart::OpenTty", LOG_CAT_STATION);
    CloseTty();
    // Opening some devices does something by itself; open nothing that is
    // not at least a character device.
    struct stat before {};
    if (path.empty() || ::stat(path.c_str(), &before) != 0 || !S_ISCHR(before.st_mode)) {
        TracePrint(scope, "%s is no character device\n", path.c_str());
        return false;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        TracePrint(scope, "%s cannot be opened (errno %d)\n", path.c_str(), errno);
        return false;
    }
    auto fail = [&](const char* why) {
        TracePrint(scope, "%s: %s (errno %d)\n", path.c_str(), why, errno);
        ::close(fd);
        return false;
    };
    struct stat after {};
    termios tio{};
    if (::fstat(fd, &after) != 0 || !S_ISCHR(after.st_mode) || after.st_rdev != before.st_rdev ||
        ::isatty(fd) != 1 || ::tcgetattr(fd, &tio) != 0) {
        return fail("not a terminal");
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return fail("in use");
    }
    if (::ioctl(fd, TIOCEXCL) != 0) {
        return fail("no exclusive mode");
    }

    ApplyComMode(mode, tio);
    const speed_t speed = StandardSpeed(mode.nBaudrate);
    // A rate without a constant is set as a number once the rest is in place.
    const speed_t first = speed != B0 ? speed : B9600;
    if (::cfsetispeed(&tio, first) != 0 || ::cfsetospeed(&tio, first) != 0 ||
        ::tcsetattr(fd, TCSANOW, &tio) != 0) {
        ::ioctl(fd, TIOCNXCL);
        return fail("mode refused");
    }
    if (speed == B0 && !SetBaudrateNumber(fd, mode.nBaudrate)) {
        ::ioctl(fd, TIOCNXCL);
        return fail("baud rate refused");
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
        TraceLine("CComPort::Open", LOG_CAT_STATION, "mode \"%s\" not understood\n", mode.c_str());
        return 0;
    }
    return OpenTty(device, *parsed) ? 1 : 0;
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
