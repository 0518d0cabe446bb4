#include "discovery/DevFind.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "discovery/SysfsAttr.h"
#include "discovery/UsbDescriptors.h"
#include "log/Trace.h"
#include "platform/SystemPaths.h"

namespace qmv {

namespace {

constexpr uint32_t kUsbClassHub = 0x09;

// Where a USB device sits, from its kernel name: root hub "usbN" on bus N,
// or "B-P.P…" on bus B behind ports P…. Names of neither form sort last.
struct UsbPlace {
    int rank = 2;  // 0 root hub, 1 device on a port, 2 unknown form
    uint32_t bus = 0;
    std::vector<uint32_t> ports;
    std::string name;

    bool operator<(const UsbPlace& o) const {
        if (rank != o.rank) {
            return rank < o.rank;
        }
        if (bus != o.bus) {
            return bus < o.bus;
        }
        if (ports != o.ports) {
            return ports < o.ports;
        }
        return name < o.name;
    }
};

std::optional<uint32_t> TakeDecimal(std::string_view& s) {
    uint64_t v = 0;
    size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9' && n < 9) {
        v = v * 10 + static_cast<uint64_t>(s[n] - '0');
        ++n;
    }
    if (n == 0) {
        return std::nullopt;
    }
    s.remove_prefix(n);
    return static_cast<uint32_t>(v);
}

UsbPlace PlaceOf(const std::string& name) {
    UsbPlace place;
    place.name = name;
    std::string_view s(name);
    if (s.starts_with("usb")) {
        s.remove_prefix(3);
        const auto bus = TakeDecimal(s);
        if (bus && s.empty()) {
            place.rank = 0;
            place.bus = *bus;
        }
        return place;
    }
    const auto bus = TakeDecimal(s);
    if (!bus || s.empty() || s.front() != '-') {
        return place;
    }
    s.remove_prefix(1);
    std::vector<uint32_t> ports;
    for (;;) {
        const auto port = TakeDecimal(s);
        if (!port) {
            return place;
        }
        ports.push_back(*port);
        if (s.empty()) {
            break;
        }
        if (s.front() != '.') {
            return place;
        }
        s.remove_prefix(1);
    }
    place.rank = 1;
    place.bus = *bus;
    place.ports = std::move(ports);
    return place;
}

// The entry names of a directory below the root, "." and ".." left out.
std::optional<std::vector<std::string>> ListDir(int rootFd, const char* rel) {
    const int fd = ::openat(rootFd, rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view n(e->d_name);
        if (n != "." && n != "..") {
            names.emplace_back(n);
        }
    }
    ::closedir(dir);
    return names;
}

CDevInfo RecordOf(std::string path) {
    CDevInfo d;
    d.m_devInst = DevInstFromPath(path);
    d.m_devPath = std::move(path);
    return d;
}

int32_t EnumPcie(int rootFd, DevList& list) {
    static constexpr const char* kBus = "bus/pci/devices";
    auto names = ListDir(rootFd, kBus);
    if (!names) {
        return 0;
    }
    std::sort(names->begin(), names->end());
    const SysfsFd busFd = OpenSysfsDir(rootFd, kBus);
    for (const std::string& name : *names) {
        const SysfsFd dev = OpenSysfsDir(busFd.Get(), name.c_str());
        if (!dev.Valid() || ReadHexAttr(dev.Get(), "vendor", 0xFFFF) != CDevFind::kPcieVendor) {
            continue;
        }
        if (auto path = ResolveSysfsLink(rootFd, std::string(kBus) + "/" + name)) {
            list.push_back(RecordOf(std::move(*path)));
        }
    }
    return 1;
}

}  // namespace

CDevFind::CDevFind(std::string sysfsRoot) : m_fixedRoot(std::move(sysfsRoot)) {}

std::string CDevFind::Root() const {
    return m_fixedRoot.empty() ? SysfsRoot() : m_fixedRoot;
}

bool CDevFind::ListUsbBus(std::vector<UsbBusEntry>& entries) const {
    static constexpr const char* kBus = "bus/usb/devices";
    entries.clear();
    const SysfsFd root = OpenSysfsDir(AT_FDCWD, Root().c_str());
    const auto names = ListDir(root.Get(), kBus);
    if (!names) {
        return false;
    }
    const SysfsFd busFd = OpenSysfsDir(root.Get(), kBus);
    std::vector<std::pair<UsbPlace, UsbBusEntry>> found;
    std::string attr;
    // The device descriptor and one configuration of the greatest total length.
    std::vector<uint8_t> buffer(kUsbDeviceDescriptorBytes + 0xFFFF);
    for (const std::string& name : *names) {
        if (name.find(':') != std::string::npos) {
            continue;  // an interface
        }
        auto path = ResolveSysfsLink(root.Get(), std::string(kBus) + "/" + name);
        if (!path) {
            continue;
        }
        // The class is byte 4 of the device descriptor, the file's first
        // bytes; the attribute is read only when the file cannot be.
        UsbBusEntry entry{std::move(*path), false, {}};
        attr = name + "/descriptors";
        if (const auto got = ReadSysfsFile(busFd.Get(), attr.c_str(), buffer);
            got && *got >= kUsbDeviceDescriptorBytes) {
            entry.descriptors.assign(buffer.begin(), buffer.begin() + static_cast<long>(*got));
            entry.hub = entry.descriptors[4] == kUsbClassHub;
        } else {
            attr = name + "/bDeviceClass";
            const auto cls = ReadHexAttr(busFd.Get(), attr.c_str(), 0xFF);
            // Without its class the node may still be a device, but a
            // dangling link is none.
            if (!cls && ::faccessat(busFd.Get(), name.c_str(), F_OK, 0) != 0) {
                continue;
            }
            entry.hub = cls == kUsbClassHub;
        }
        found.emplace_back(PlaceOf(name), std::move(entry));
    }
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    entries.reserve(found.size());
    for (auto& [place, entry] : found) {
        entries.push_back(std::move(entry));
    }
    return true;
}

void CDevFind::AppendUsbRecords(const std::vector<UsbBusEntry>& entries, bool hubs, DevList& list) {
    for (const UsbBusEntry& e : entries) {
        if (e.hub == hubs) {
            list.push_back(RecordOf(e.path));
        }
    }
}

int32_t CDevFind::EnumDevInterfaces(DevInterfaceClass cls, DevList& list) {
    if (cls == DevInterfaceClass::PcieReader) {
        const SysfsFd root = OpenSysfsDir(AT_FDCWD, Root().c_str());
        return root.Valid() ? EnumPcie(root.Get(), list) : 0;
    }
    std::vector<UsbBusEntry> entries;
    if (!ListUsbBus(entries)) {
        return 0;
    }
    AppendUsbRecords(entries, cls == DevInterfaceClass::UsbHub, list);
    return 1;
}

void CDevFind::ClearDevList(DevList& list) {
    list.clear();
}

void CDevFind::DumpDevList2(const DevList& list) const {
    if (!TraceEnabled(LOG_CAT_STATION)) {
        return;
    }
    CTraceScope scope("CDevFind::DumpDevList2", LOG_CAT_STATION);
    TracePrint(scope, "DumpDevList : -- %d\n", static_cast<int>(list.size()));
    for (const CDevInfo& d : list) {
        TracePrint(scope, "Dev Inst : 0x%04X\n", d.m_devInst);
        TracePrint(scope, "Device Path : %s\n", d.m_devPath.c_str());
        TracePrint(scope, "Hub Inst : %04X\n", d.m_hubInst);
        TracePrint(scope, "Hub Port : %02X\n", d.m_iPort);
        TracePrint(scope, "Topology Key : %04X\n", d.m_topologyKey);
        TracePrint(scope, "VID : 0x%04X  PID : 0x%04X\n", d.m_vid, d.m_pid);
        TracePrint(scope, "Interface Num : %d\n", d.m_nInterfaceNum);
        TracePrint(scope, "Stor Interface : %d\n", d.m_nStorInterface);
        TracePrint(scope, "Camera Interface : %d\n", d.m_nCameraInterface);
    }
}

}  // namespace qmv
