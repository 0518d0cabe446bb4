#pragma once

#include <string>

namespace qmv {

// Whether the USB bus may have changed since the controller last looked, so
// that a line where nothing happens costs a poll almost nothing. On the
// kernel's sysfs (root "/sys") it listens to the kernel's uevents of the usb
// subsystem (a NETLINK_KOBJECT_UEVENT socket: no udev needed); on another
// root (a simulated line's tree) it watches the tree's bus listing
// (bus/usb/devices) with inotify, where every plug, unplug and reset shows.
// When neither can be had (a socket refused, no listing), every question is
// answered "changed", and the poll runs as if there were no watch.
//
// One thread only (the controller's).
class UsbChangeWatch {
public:
    UsbChangeWatch() = default;
    ~UsbChangeWatch();
    UsbChangeWatch(const UsbChangeWatch&) = delete;
    UsbChangeWatch& operator=(const UsbChangeWatch&) = delete;

    // True when something may have changed on the bus under `sysfsRoot`
    // since the last call: an event came, the watch was (re)made for this
    // root, lost events, or cannot watch at all. Never waits.
    bool TakeChanged(const std::string& sysfsRoot);
    // Whether it watches now (after a TakeChanged).
    bool Watching() const { return m_fd >= 0; }

private:
    void Close();
    bool OpenFor(const std::string& sysfsRoot);
    bool DrainUevents();
    bool DrainInotify();

    std::string m_root;
    bool m_bOpened = false;  // tried for m_root
    bool m_bNetlink = false;
    int m_fd = -1;
    int m_wd = -1;
};

}  // namespace qmv
