#include "discovery/DevFind3.h"

#include <fcntl.h>

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "config/ModeSettings.h"
#include "discovery/SysfsAttr.h"
#include "discovery/UsbDescriptors.h"
#include "log/Trace.h"

namespace qmv {

namespace {

constexpr uint32_t kUsbClassHub = 0x09;
constexpr uint32_t kHighSpeedMbps = 480;
constexpr uint16_t kUsb20 = 0x0200;
// The device descriptor and one configuration of the greatest total length.
constexpr size_t kDescriptorBytes = kUsbDeviceDescriptorBytes + 0xFFFF;
// Port numbers are one byte wide.
constexpr uint32_t kMaxPorts = 0xFF;

std::string_view BaseName(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view ParentOf(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

bool IsRootHubName(std::string_view name) {
    if (!name.starts_with("usb") || name.size() == 3) {
        return false;
    }
    return std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

SysfsFd OpenRoot(const std::string& root) {
    return OpenSysfsDir(AT_FDCWD, root.c_str());
}

}  // namespace

CDevFind3::CDevFind3(const ModeSettings& settings, std::string sysfsRoot)
    : CDevFind(std::move(sysfsRoot)), m_settings(settings), m_descriptors(kDescriptorBytes) {}

int32_t CDevFind3::EnumHubs(DevList& hubList) {
    ClearDevList(hubList);
    const int32_t result = EnumDevInterfaces(DevInterfaceClass::UsbHub, hubList);
    ApplyUsb11Rule(hubList);
    return result;
}

void CDevFind3::ApplyUsb11Rule(DevList& hubList) {
    if (m_settings.m_bUsb11 != 1) {
        std::erase_if(hubList,
                      [this](const CDevInfo& hub) { return IsUsb20Hub(hub.m_devPath) == 0; });
    }
}

int32_t CDevFind3::IsUsb20Hub(const std::string& hubPath) {
    const SysfsFd root = OpenRoot(Root());
    const SysfsFd hub = OpenSysfsDir(root.Get(), hubPath.c_str());
    if (!hub.Valid()) {
        return 0;
    }
    const auto speed = ReadDecAttr(hub.Get(), "speed", 0xFFFFFFFF);
    if (speed && *speed >= kHighSpeedMbps) {
        return 1;
    }
    const auto version = ReadUsbVersion(hub.Get(), "version");
    return version && *version >= kUsb20 ? 1 : 0;
}

std::string CDevFind3::PortDeviceName(const std::string& hubPath, uint8_t port) {
    const std::string_view hub = BaseName(hubPath);
    if (IsRootHubName(hub)) {
        return std::string(hub.substr(3)) + "-" + std::to_string(port);
    }
    return std::string(hub) + "." + std::to_string(port);
}

uint32_t CDevFind3::TopologyKey(const DevList& hubList, DevInst hubInst, uint8_t port) {
    for (size_t i = 0; i < hubList.size(); ++i) {
        if (hubList[i].m_devInst == hubInst) {
            return static_cast<uint32_t>((i + 1) << 8) + port;
        }
    }
    return 0xFFFFFF00u + port;
}

int32_t CDevFind3::HubPortCount(const CDevInfo& hub) {
    const SysfsFd root = OpenRoot(Root());
    const SysfsFd dir = OpenSysfsDir(root.Get(), hub.m_devPath.c_str());
    if (!dir.Valid()) {
        return 0;
    }
    return static_cast<int32_t>(ReadDecAttr(dir.Get(), "maxchild", kMaxPorts).value_or(0));
}

uint32_t CDevFind3::DeviceNumber(const CDevInfo& dev) {
    return ReadUsbDeviceNumber(Root(), dev.m_devPath);
}

int32_t CDevFind3::EnumHubPorts(const DevList& hubList, DevList& devList) {
    const SysfsFd root = OpenRoot(Root());
    if (!root.Valid()) {
        return 1;
    }
    for (const CDevInfo& hub : hubList) {
        const SysfsFd hubDir = OpenSysfsDir(root.Get(), hub.m_devPath.c_str());
        if (!hubDir.Valid()) {
            continue;
        }
        const uint32_t ports = ReadDecAttr(hubDir.Get(), "maxchild", kMaxPorts).value_or(0);
        for (uint32_t p = 1; p <= ports; ++p) {
            const auto port = static_cast<uint8_t>(p);
            const std::string name = PortDeviceName(hub.m_devPath, port);
            const std::string childPath = hub.m_devPath + "/" + name;
            // The device list holds no hubs, so a port whose node is not in
            // it holds nothing to fill: empty, or a hub. Such ports cost no
            // file access.
            const DevInst inst = DevInstFromPath(childPath);
            if (std::none_of(devList.begin(), devList.end(),
                             [inst](const CDevInfo& d) { return d.m_devInst == inst; })) {
                continue;
            }
            // A device whose device descriptor the listing read needs no
            // file of its own opened.
            CUsbDevInfo probe;
            if (const auto listed = m_listedDescriptors.find(childPath);
                listed != m_listedDescriptors.end() &&
                ReadDeviceDescriptor(listed->second, probe)) {
                EnumUsbDevAt(-1, childPath, hubList, hub, port, devList);
                continue;
            }
            const SysfsFd child = OpenSysfsDir(hubDir.Get(), name.c_str());
            if (child.Valid()) {
                EnumUsbDevAt(child.Get(), childPath, hubList, hub, port, devList);
            }
        }
    }
    return 1;
}

int32_t CDevFind3::EnumUsbDev(const DevList& hubList, const CDevInfo& hub, uint8_t port,
                              DevList& devList) {
    const SysfsFd root = OpenRoot(Root());
    const std::string childPath = hub.m_devPath + "/" + PortDeviceName(hub.m_devPath, port);
    const SysfsFd child = OpenSysfsDir(root.Get(), childPath.c_str());
    if (!child.Valid()) {
        return 0;
    }
    return EnumUsbDevAt(child.Get(), childPath, hubList, hub, port, devList);
}

int32_t CDevFind3::EnumUsbDevAt(int childFd, const std::string& childPath, const DevList& hubList,
                                const CDevInfo& hub, uint8_t port, DevList& devList) {
    CTraceScope scope("CDevFind3::EnumUsbDev", LOG_CAT_STATION);
    const DevInst inst = DevInstFromPath(childPath);
    const auto isIt = [inst](const CDevInfo& d) { return d.m_devInst == inst; };
    if (std::none_of(devList.begin(), devList.end(), isIt)) {
        return 0;
    }
    CUsbDevInfo found;
    // The descriptors file of this poll's listing, else read now.
    std::span<const uint8_t> descriptors;
    if (const auto listed = m_listedDescriptors.find(childPath);
        listed != m_listedDescriptors.end()) {
        descriptors = listed->second;
    } else if (const auto got = ReadSysfsFile(childFd, "descriptors", m_descriptors)) {
        descriptors = std::span<const uint8_t>(m_descriptors.data(), *got);
    }
    // The device descriptor holds what the attribute files tell; they are
    // read only for a device whose descriptors cannot be.
    if (!ReadDeviceDescriptor(descriptors, found)) {
        found.m_vid =
            static_cast<uint16_t>(ReadHexAttr(childFd, "idVendor", 0xFFFF).value_or(0xFFFF));
        found.m_pid =
            static_cast<uint16_t>(ReadHexAttr(childFd, "idProduct", 0xFFFF).value_or(0xFFFF));
        found.m_bcdDevice =
            static_cast<uint16_t>(ReadHexAttr(childFd, "bcdDevice", 0xFFFF).value_or(0xFFFF));
        found.m_bDeviceClass =
            static_cast<uint8_t>(ReadHexAttr(childFd, "bDeviceClass", 0xFF).value_or(0xFF));
        found.m_bDeviceSubClass =
            static_cast<uint8_t>(ReadHexAttr(childFd, "bDeviceSubClass", 0xFF).value_or(0xFF));
        found.m_bDeviceProtocol =
            static_cast<uint8_t>(ReadHexAttr(childFd, "bDeviceProtocol", 0xFF).value_or(0xFF));
    }
    WalkUsbDescriptors(descriptors, found);
    found.m_iPort = port;
    found.m_hubInst = hub.m_devInst;
    found.m_topologyKey = TopologyKey(hubList, hub.m_devInst, port);
    for (CDevInfo& d : devList) {
        if (isIt(d)) {
            static_cast<CUsbDevInfo&>(d) = found;
            TracePrint(scope, "Find Device : %04X %04X, Usb Key : %08X\n", d.m_vid, d.m_pid,
                       d.m_topologyKey);
        }
    }
    return 1;
}

int32_t CDevFind3::DropDevicesOffHubs(const DevList& hubList, DevList& devList) {
    std::unordered_set<std::string_view> listed;
    for (const CDevInfo& hub : hubList) {
        listed.insert(hub.m_devPath);
    }
    const SysfsFd root = m_listedHubs.empty() ? OpenRoot(Root()) : SysfsFd();
    // The nearest hub above the device decides; a hub left out of the list
    // hides everything behind it, even when a listed hub lies further up.
    const auto nearestHubListed = [&](const CDevInfo& dev) {
        for (std::string_view p = ParentOf(dev.m_devPath); p.find('/') != std::string_view::npos;
             p = ParentOf(p)) {
            if (listed.count(p) != 0) {
                return true;
            }
            // Every hub of the bus is in this poll's listing; without one
            // the device's ancestors are asked for their class.
            if (!m_listedHubs.empty()) {
                if (m_listedHubs.count(std::string(p)) != 0) {
                    return false;
                }
                continue;
            }
            const std::string attr = std::string(p) + "/bDeviceClass";
            if (ReadHexAttr(root.Get(), attr.c_str(), 0xFF) == kUsbClassHub) {
                return false;
            }
        }
        return false;
    };
    std::erase_if(devList, [&](const CDevInfo& dev) { return !nearestHubListed(dev); });
    return 1;
}

int32_t CDevFind3::UsbEnumeration(DevList& hubList, DevList& devList) {
    // EnumHubs and the device list from one listing of the bus: the same
    // result as listing it twice, at half the cost.
    std::vector<UsbBusEntry> entries;
    const bool listed = ListUsbBus(entries);
    ClearDevList(hubList);
    AppendUsbRecords(entries, true, hubList);
    ApplyUsb11Rule(hubList);
    ClearDevList(devList);
    AppendUsbRecords(entries, false, devList);
    // What the listing read stands for the devices' files in this poll.
    m_listedHubs.clear();
    m_listedDescriptors.clear();
    for (UsbBusEntry& e : entries) {
        if (e.hub) {
            m_listedHubs.insert(e.path);
        } else if (!e.descriptors.empty()) {
            m_listedDescriptors.emplace(e.path, std::move(e.descriptors));
        }
    }
    EnumHubPorts(hubList, devList);
    DropDevicesOffHubs(hubList, devList);
    m_listedHubs.clear();
    m_listedDescriptors.clear();
    return listed ? 1 : 0;
}

int32_t CDevFind3::PcieEnumeration(DevList& pcieList) {
    ClearDevList(pcieList);
    const int32_t result = EnumDevInterfaces(DevInterfaceClass::PcieReader, pcieList);
    for (CDevInfo& d : pcieList) {
        d.m_topologyKey = d.m_devInst;
    }
    DumpDevList2(pcieList);
    return result;
}

}  // namespace qmv
