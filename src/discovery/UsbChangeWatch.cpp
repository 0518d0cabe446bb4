#include "discovery/UsbChangeWatch.h"

#include <linux/netlink.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "log/Trace.h"

namespace qmv {

namespace {

constexpr const char* kKernelSysfs = "/sys";
constexpr uint32_t kKernelEvents = 1;  // the kernel's multicast group of uevents
constexpr uint32_t kListingEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

// Whether a uevent (NUL-separated "KEY=value" fields after "action@devpath")
// is of the usb subsystem.
bool IsUsbEvent(std::string_view message) {
    while (!message.empty()) {
        const size_t end = message.find('\0');
        const std::string_view field = message.substr(0, end);
        if (field == "SUBSYSTEM=usb") {
            return true;
        }
        if (end == std::string_view::npos) {
            break;
        }
        message.remove_prefix(end + 1);
    }
    return false;
}

}  // namespace

UsbChangeWatch::~UsbChangeWatch() {
    Close();
}

void UsbChangeWatch::Close() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
    m_fd = -1;
    m_wd = -1;
}

bool UsbChangeWatch::OpenFor(const std::string& sysfsRoot) {
    Close();
    m_root = sysfsRoot;
    m_bOpened = true;
    m_bNetlink = sysfsRoot == kKernelSysfs;
    if (m_bNetlink) {
        m_fd =
            ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
        sockaddr_nl addr{};
        addr.nl_family = AF_NETLINK;
        addr.nl_groups = kKernelEvents;
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            Close();
        }
    } else {
        m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_fd >= 0) {
            m_wd =
                ::inotify_add_watch(m_fd, (sysfsRoot + "/bus/usb/devices").c_str(), kListingEvents);
            if (m_wd < 0) {
                Close();
            }
        }
    }
    TraceLine("UsbChangeWatch::OpenFor", LOG_CAT_STATION, "%s: %s\n", sysfsRoot.c_str(),
              m_fd < 0 ? "not watched (every poll reads the bus)"
                       : (m_bNetlink ? "kernel uevents" : "inotify on bus/usb/devices"));
    return m_fd >= 0;
}

bool UsbChangeWatch::TakeChanged(const std::string& sysfsRoot) {
    if (!m_bOpened || sysfsRoot != m_root) {
        OpenFor(sysfsRoot);
        return true;
    }
    if (m_fd < 0) {
        return true;
    }
    return m_bNetlink ? DrainUevents() : DrainInotify();
}

bool UsbChangeWatch::DrainUevents() {
    bool changed = false;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // ENOBUFS: events were lost; anything else: the socket is gone.
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                changed = true;
                if (errno != ENOBUFS) {
                    m_bOpened = false;  // made anew at the next question
                }
            }
            return changed;
        }
        if (IsUsbEvent(std::string_view(buffer, static_cast<size_t>(n)))) {
            changed = true;
        }
    }
}

bool UsbChangeWatch::DrainInotify() {
    bool changed = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(m_fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return changed;
        }
        changed = true;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            // The listing itself was replaced or removed: watched anew.
            if ((e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_Q_OVERFLOW)) != 0) {
                m_bOpened = false;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
}

}  // namespace qmv
