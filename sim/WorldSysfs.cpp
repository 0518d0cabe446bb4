// The fake sysfs tree of a world: hubs, USB devices with their interfaces and
// raw descriptors, PCI devices, SCSI disks of the readers' logical units and
// the links of /sys/bus, /sys/class/block and /sys/dev/block.

#include <unistd.h>

#include <cerrno>
#include <set>

#include "sim/CardKinds.h"
#include "sim/SimFiles.h"
#include "sim/UsbDescriptors.h"
#include "sim/World.h"

namespace qmv::sim {

namespace {

// Builds a device directory aside (sys/.staging) and moves it into place with
// one rename, so the station never sees a device without its attributes.
class NodeBuilder {
public:
    explicit NodeBuilder(const std::string& sysRoot)
        : sysRoot_(sysRoot), root_(sysRoot + "/.staging/" + UniqueSuffix()) {
        MakeDirs(root_);
    }
    ~NodeBuilder() { RemoveTree(root_); }

    void Attr(const std::string& rel, const std::string& name, const std::string& value) {
        const std::string dir = rel.empty() ? root_ : root_ + "/" + rel;
        if (made_.insert(dir).second) {
            MakeDirs(dir);
        }
        WriteAt(dir + "/" + name, 0, value.data(), value.size());
    }
    bool Commit(const std::string& devicePath) {
        const std::string target = sysRoot_ + "/" + devicePath;
        const auto slash = target.rfind('/');
        MakeDirs(target.substr(0, slash));
        RemoveTree(target);
        return ::rename(root_.c_str(), target.c_str()) == 0;
    }

private:
    std::string sysRoot_;
    std::string root_;
    std::set<std::string> made_;  // directories made so far
};

std::string BaseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Line(const std::string& v) {
    return v + "\n";
}

std::string H2(uint32_t v) {
    return Line(Hex(v, 2));
}

std::string H4(uint32_t v) {
    return Line(Hex(v, 4));
}

void Link(const std::string& sysRoot, const std::string& linkRel, const std::string& up,
          const std::string& targetRel) {
    const std::string link = sysRoot + "/" + linkRel;
    const std::string target = up + targetRel;
    // Made at once where the folder is there and the name free, as it
    // mostly is.
    if (::symlink(target.c_str(), link.c_str()) == 0) {
        return;
    }
    if (errno == EEXIST) {
        ::unlink(link.c_str());
    } else {
        MakeDirs(link.substr(0, link.rfind('/')));
    }
    if (::symlink(target.c_str(), link.c_str()) != 0) {
        // A missing link only hides the device from one listing.
    }
}

void UsbDeviceAttrs(NodeBuilder& b, const UsbDeviceShape& shape, int bus, int devnum,
                    const std::string& devpath, int maxchild, const std::string& manufacturer,
                    const std::string& product, const std::string& serial) {
    b.Attr("", "idVendor", H4(shape.vid));
    b.Attr("", "idProduct", H4(shape.pid));
    b.Attr("", "bcdDevice", H4(shape.bcdDevice));
    b.Attr("", "bDeviceClass", H2(shape.deviceClass));
    b.Attr("", "bDeviceSubClass", H2(shape.deviceSubClass));
    b.Attr("", "bDeviceProtocol", H2(shape.deviceProtocol));
    b.Attr("", "bMaxPacketSize0", Line("64"));
    b.Attr("", "speed", Line(shape.highSpeed ? "480" : "12"));
    char version[16];
    std::snprintf(version, sizeof(version), "%2x.%02x", shape.bcdUsb >> 8, shape.bcdUsb & 0xFF);
    b.Attr("", "version", Line(version));
    b.Attr("", "busnum", Line(std::to_string(bus)));
    b.Attr("", "devnum", Line(std::to_string(devnum)));
    b.Attr("", "devpath", Line(devpath));
    b.Attr("", "maxchild", Line(std::to_string(maxchild)));
    char n[8];
    std::snprintf(n, sizeof(n), "%2d", static_cast<int>(shape.interfaces.size()));
    b.Attr("", "bNumInterfaces", Line(n));
    b.Attr("", "bConfigurationValue", Line("1"));
    b.Attr("", "bNumConfigurations", Line("1"));
    b.Attr("", "bmAttributes", Line("80"));
    b.Attr("", "bMaxPower", Line("500mA"));
    b.Attr("", "authorized", Line("1"));
    b.Attr("", "removable", Line(maxchild > 0 ? "unknown" : "removable"));
    if (!manufacturer.empty()) {
        b.Attr("", "manufacturer", Line(manufacturer));
    }
    if (!product.empty()) {
        b.Attr("", "product", Line(product));
    }
    if (!serial.empty()) {
        b.Attr("", "serial", Line(serial));
    }
    b.Attr("", "descriptors", BuildDescriptors(shape));
}

std::string InterfaceName(const std::string& dev, uint8_t number) {
    return dev + ":1." + std::to_string(number);
}

void InterfaceAttrs(NodeBuilder& b, const std::string& rel, const UsbInterface& itf) {
    b.Attr(rel, "bInterfaceNumber", H2(itf.number));
    b.Attr(rel, "bAlternateSetting", Line(" 0"));
    b.Attr(rel, "bInterfaceClass", H2(itf.cls));
    b.Attr(rel, "bInterfaceSubClass", H2(itf.subClass));
    b.Attr(rel, "bInterfaceProtocol", H2(itf.protocol));
    b.Attr(rel, "bNumEndpoints", H2(itf.endpoints));
}

std::string DevPath(const std::string& deviceName) {
    // "1-3" -> "3", "1-3.2" -> "3.2"; root hubs have "0".
    const auto dash = deviceName.find('-');
    return dash == std::string::npos ? "0" : deviceName.substr(dash + 1);
}

// A hub of the hub's USB version; root and external hubs differ only in their ids.
UsbDeviceShape HubShape(const HubRecord& h, uint16_t vid, uint16_t pid, uint16_t bcdDevice) {
    UsbDeviceShape shape;
    shape.bcdUsb = h.usb11 ? 0x0110 : 0x0200;
    shape.deviceClass = 0x09;
    shape.deviceProtocol = h.usb11 ? 0 : 1;
    shape.vid = vid;
    shape.pid = pid;
    shape.bcdDevice = bcdDevice;
    shape.highSpeed = !h.usb11;
    shape.interfaces = {HubInterface()};
    return shape;
}

// The USB device a reader is, as its model and the code it runs show it.
// `hub` gives the speed; without it the reader is a high-speed device.
UsbDeviceShape ReaderShape(const ReaderRecord& r, const HubRecord* hub) {
    const ReaderModel& m = r.Model();
    UsbDeviceShape shape;
    shape.vid = r.Vid();
    shape.pid = r.Pid();
    shape.bcdDevice = r.Firmware();
    shape.highSpeed = hub == nullptr || !hub->usb11;
    uint8_t n = 0;
    if (m.video) {
        shape.deviceClass = 0xEF;
        shape.deviceSubClass = 0x02;
        shape.deviceProtocol = 0x01;
        shape.videoAssociation = true;
        shape.interfaces.push_back({n++, 0x0E, 0x01, 0x00, 1});
        shape.interfaces.push_back({n++, 0x0E, 0x02, 0x00, 1});
    }
    shape.interfaces.push_back(MassStorageInterface(n++));
    if (m.ccid) {
        shape.interfaces.push_back(CcidInterface(n++));
    }
    if (m.hid) {
        shape.interfaces.push_back(HidInterface(n++));
    }
    return shape;
}

// The storage node relative to the reader's device node ("" for PCIe, else
// its mass-storage interface and a slash).
std::string StorageRel(const ReaderRecord& r) {
    if (r.pcie) {
        return "";
    }
    return InterfaceName(BaseName(r.path), r.Model().video ? 2 : 0) + "/";
}

// A logical unit's SCSI device relative to the storage node.
std::string LunRel(int host, size_t lun) {
    const std::string h = std::to_string(host);
    return "host" + h + "/target" + h + ":0:0/" + h + ":0:0:" + std::to_string(lun);
}

}  // namespace

void World::BuildRootHubLocked(const HubRecord& h) const {
    const std::string controller = h.path.substr(0, h.path.rfind('/'));
    const std::string cdir = SysRoot() + "/" + controller;
    MakeDirs(cdir);
    WriteFileAtomic(cdir + "/vendor", "0x1b36\n");
    WriteFileAtomic(cdir + "/device", h.usb11 ? "0x0004\n" : "0x000d\n");
    WriteFileAtomic(cdir + "/class", h.usb11 ? "0x0c0310\n" : "0x0c0330\n");
    const UsbDeviceShape shape = HubShape(h, 0x1d6b, h.usb11 ? 0x0001 : 0x0002, 0x0610);
    NodeBuilder b(SysRoot());
    UsbDeviceAttrs(b, shape, h.bus, 1, "0", h.ports, "Simulated host controller",
                   h.usb11 ? "USB 1.1 root hub" : "USB 2.0 root hub",
                   controller.substr(controller.rfind('/') + 1));
    const std::string itf = std::to_string(h.bus) + "-0:1.0";
    InterfaceAttrs(b, itf, HubInterface());
    b.Commit(h.path);
    Link(SysRoot(), "bus/usb/devices/" + h.name, "../../../", h.path);
    Link(SysRoot(), "bus/usb/devices/" + itf, "../../../", h.path + "/" + itf);
}

void World::BuildExternalHubLocked(const HubRecord& h) const {
    const UsbDeviceShape shape = HubShape(h, 0x3a1c, h.usb11 ? 0x0411 : 0x0720, 0x0100);
    NodeBuilder b(SysRoot());
    UsbDeviceAttrs(b, shape, h.bus, h.devnum, DevPath(h.name), h.ports, "",
                   h.usb11 ? "USB 1.1 Hub" : "USB 2.0 Hub", "");
    const std::string itf = InterfaceName(h.name, 0);
    InterfaceAttrs(b, itf, HubInterface());
    b.Commit(h.path);
    Link(SysRoot(), "bus/usb/devices/" + h.name, "../../../", h.path);
    Link(SysRoot(), "bus/usb/devices/" + itf, "../../../", h.path + "/" + itf);
}

void World::BuildForeignLocked(const ForeignRecord& f, const HubRecord& h) const {
    const std::string name = BaseName(f.path);
    UsbDeviceShape shape;
    shape.vid = f.vid;
    shape.pid = f.pid;
    shape.bcdDevice = 0x0100;
    shape.highSpeed = !h.usb11;
    if (f.cls == "video") {
        shape.deviceClass = 0xEF;  // miscellaneous, interface association
        shape.deviceSubClass = 0x02;
        shape.deviceProtocol = 0x01;
        shape.videoAssociation = true;
        shape.interfaces = {{0, 0x0E, 0x01, 0x00, 1}, {1, 0x0E, 0x02, 0x00, 1}};
    } else if (f.cls == "hid") {
        shape.interfaces = {{0, 0x03, 0x01, 0x01, 1}};
    } else if (f.cls == "storage") {
        shape.interfaces = {MassStorageInterface(0)};
    } else {
        shape.deviceClass = 0xFF;
        shape.interfaces = {VendorInterface(0)};
    }
    NodeBuilder b(SysRoot());
    UsbDeviceAttrs(b, shape, h.bus, f.devnum, DevPath(name), 0, "Other maker",
                   "USB device " + f.cls, "");
    for (const UsbInterface& itf : shape.interfaces) {
        InterfaceAttrs(b, InterfaceName(name, itf.number), itf);
    }
    b.Commit(f.path);
    Link(SysRoot(), "bus/usb/devices/" + name, "../../../", f.path);
    for (const UsbInterface& itf : shape.interfaces) {
        Link(SysRoot(), "bus/usb/devices/" + InterfaceName(name, itf.number), "../../../",
             f.path + "/" + InterfaceName(name, itf.number));
    }
}

void World::BuildReaderNodeLocked(const ReaderRecord& r, const HubRecord* hub) const {
    const ReaderModel& m = r.Model();
    const std::string name = BaseName(r.path);
    NodeBuilder b(SysRoot());
    if (r.pcie) {
        b.Attr("", "vendor", Line("0x" + Hex(m.vid, 4)));
        b.Attr("", "device", Line("0x" + Hex(m.pciDevice, 4)));
        b.Attr("", "subsystem_vendor", Line("0x" + Hex(m.vid, 4)));
        b.Attr("", "subsystem_device", Line("0x" + Hex(m.pciDevice, 4)));
        b.Attr("", "class", Line("0x080501"));
        b.Attr("", "revision", Line("0x01"));
    } else {
        const UsbDeviceShape shape = ReaderShape(r, hub);
        char serial[32];
        std::snprintf(serial, sizeof(serial), "%012d", std::atoi(r.id.c_str() + 1));
        UsbDeviceAttrs(b, shape, r.bus, r.devnum, DevPath(name), 0,
                       m.video ? "Other maker" : kMakerName, m.product, serial);
        for (const UsbInterface& itf : shape.interfaces) {
            InterfaceAttrs(b, InterfaceName(name, itf.number), itf);
        }
    }
    const std::string storRel = StorageRel(r);
    for (size_t lun = 0; lun < r.luns.size(); ++lun) {
        const LunRecord& l = r.luns[lun];
        const std::string dev = storRel + LunRel(r.host, lun);
        std::string vendor = kMakerName;
        vendor.resize(8, ' ');
        std::string model = m.product;
        model.resize(16, ' ');
        b.Attr(dev, "vendor", Line(vendor));
        b.Attr(dev, "model", Line(model));
        b.Attr(dev, "rev", Line(Hex(r.Firmware(), 4)));
        b.Attr(dev, "type", Line("0"));
        b.Attr(dev, "state", Line("running"));
        const std::string blk = dev + "/block/" + l.disk;
        b.Attr(blk, "dev", Line(std::to_string(l.major) + ":" + std::to_string(l.minor)));
        b.Attr(blk, "size", Line(std::to_string(l.card.Present() ? l.card.sectors : 0)));
        b.Attr(blk, "removable", Line("1"));
        b.Attr(blk, "ro", Line(l.card.Present() && l.card.wp ? "1" : "0"));
        b.Attr(blk, "range", Line("16"));
    }
    b.Commit(r.path);
    LinkReaderNodeLocked(r);
}

void World::LinkReaderNodeLocked(const ReaderRecord& r) const {
    const std::string name = BaseName(r.path);
    if (r.pcie) {
        Link(SysRoot(), "bus/pci/devices/" + name, "../../../", r.path);
    } else {
        Link(SysRoot(), "bus/usb/devices/" + name, "../../../", r.path);
        for (const UsbInterface& itf : ReaderShape(r, nullptr).interfaces) {
            Link(SysRoot(), "bus/usb/devices/" + InterfaceName(name, itf.number), "../../../",
                 r.path + "/" + InterfaceName(name, itf.number));
        }
    }
    for (size_t lun = 0; lun < r.luns.size(); ++lun) {
        const LunRecord& l = r.luns[lun];
        const std::string blk = r.LunNode(static_cast<int>(lun)) + "/block/" + l.disk;
        Link(SysRoot(), "class/block/" + l.disk, "../../", blk);
        Link(SysRoot(), "block/" + l.disk, "../", blk);
        Link(SysRoot(), "dev/block/" + std::to_string(l.major) + ":" + std::to_string(l.minor),
             "../../", blk);
        const std::string devLink = dir_ + "/dev/" + l.disk;
        ::unlink(devLink.c_str());
        if (::symlink(CardImagePath(r.id, static_cast<int>(lun)).c_str(), devLink.c_str()) != 0) {
            // Only the formatter looks here.
        }
    }
}

std::string World::ParkedNodePath(const std::string& id) const {
    return SysRoot() + "/.away/" + id;
}

void World::ParkReaderNodeLocked(const ReaderRecord& r) const {
    if (r.path.empty()) {
        return;
    }
    const std::string parked = ParkedNodePath(r.id);
    MakeDirs(SysRoot() + "/.away");
    RemoveTree(parked);  // what a return killed half-way left
    if (::rename((SysRoot() + "/" + r.path).c_str(), parked.c_str()) != 0) {
        RemoveReaderNodeLocked(r);  // no node to keep: it goes the ordinary way
        return;
    }
    UnlinkReaderNodeLocked(r);
}

bool World::UnparkReaderNodeLocked(const ReaderRecord& before, const ReaderRecord& r,
                                   const HubRecord* hub) const {
    const std::string parked = ParkedNodePath(r.id);
    const std::string stor = parked + "/" + StorageRel(r);
    if (before.host <= 0 || before.luns.size() != r.luns.size() || !IsDirectory(stor)) {
        RemoveTree(parked);
        return false;
    }
    // A new SCSI host and, perhaps, other disk names: the directories are
    // renamed from what the node was parked with; anything else (a return
    // killed half-way) has the node built anew.
    const std::string oh = std::to_string(before.host);
    const std::string nh = std::to_string(r.host);
    auto move = [](const std::string& from, const std::string& to) {
        return from == to || ::rename(from.c_str(), to.c_str()) == 0;
    };
    bool ok = move(stor + "host" + oh, stor + "host" + nh) &&
              move(stor + "host" + nh + "/target" + oh + ":0:0",
                   stor + "host" + nh + "/target" + nh + ":0:0");
    for (size_t lun = 0; ok && lun < r.luns.size(); ++lun) {
        const std::string target = stor + "host" + nh + "/target" + nh + ":0:0/";
        const std::string dev = stor + LunRel(r.host, lun);
        ok = move(target + oh + ":0:0:" + std::to_string(lun), dev) &&
             move(dev + "/block/" + before.luns[lun].disk, dev + "/block/" + r.luns[lun].disk);
    }
    if (!ok) {
        RemoveTree(parked);
        return false;
    }
    // The attributes a return changes: the device number, the IDs of the
    // code it came back with, and each unit's card.
    if (!r.pcie) {
        const UsbDeviceShape shape = ReaderShape(r, hub);
        RewriteInPlace(parked + "/devnum", Line(std::to_string(r.devnum)));
        RewriteInPlace(parked + "/idVendor", H4(shape.vid));
        RewriteInPlace(parked + "/idProduct", H4(shape.pid));
        RewriteInPlace(parked + "/bcdDevice", H4(shape.bcdDevice));
        RewriteInPlace(parked + "/descriptors", BuildDescriptors(shape));
    }
    for (size_t lun = 0; lun < r.luns.size(); ++lun) {
        const LunRecord& l = r.luns[lun];
        const std::string dev = stor + LunRel(r.host, lun);
        const std::string blk = dev + "/block/" + l.disk;
        RewriteInPlace(dev + "/rev", Line(Hex(r.Firmware(), 4)));
        RewriteInPlace(blk + "/dev", Line(std::to_string(l.major) + ":" + std::to_string(l.minor)));
        RewriteInPlace(blk + "/size", Line(std::to_string(l.card.Present() ? l.card.sectors : 0)));
        RewriteInPlace(blk + "/ro", Line(l.card.Present() && l.card.wp ? "1" : "0"));
    }
    const std::string target = SysRoot() + "/" + r.path;
    RemoveTree(target);
    if (::rename(parked.c_str(), target.c_str()) != 0) {
        RemoveTree(parked);
        return false;
    }
    LinkReaderNodeLocked(r);
    return true;
}

void World::RemoveNodeLocked(const std::string& path, const std::vector<std::string>& links) const {
    // The device leaves the bus with one rename; its links follow.
    const std::string trash = SysRoot() + "/.trash/" + UniqueSuffix();
    const bool moved = ::rename((SysRoot() + "/" + path).c_str(), trash.c_str()) == 0;
    for (const std::string& l : links) {
        ::unlink((SysRoot() + "/" + l).c_str());
    }
    RemoveTree(moved ? trash : SysRoot() + "/" + path);
}

std::vector<std::string> World::ReaderNodeLinks(const ReaderRecord& r) const {
    const std::string name = BaseName(r.path);
    std::vector<std::string> links;
    if (r.pcie) {
        links.push_back("bus/pci/devices/" + name);
    } else {
        links.push_back("bus/usb/devices/" + name);
        for (int n = 0; n < 5; ++n) {
            links.push_back("bus/usb/devices/" + InterfaceName(name, static_cast<uint8_t>(n)));
        }
    }
    for (const LunRecord& l : r.luns) {
        links.push_back("class/block/" + l.disk);
        links.push_back("block/" + l.disk);
        links.push_back("dev/block/" + std::to_string(l.major) + ":" + std::to_string(l.minor));
    }
    return links;
}

void World::UnlinkReaderNodeLocked(const ReaderRecord& r) const {
    for (const std::string& l : ReaderNodeLinks(r)) {
        ::unlink((SysRoot() + "/" + l).c_str());
    }
    for (const LunRecord& l : r.luns) {
        ::unlink((dir_ + "/dev/" + l.disk).c_str());
    }
}

void World::RemoveReaderNodeLocked(const ReaderRecord& r) const {
    if (r.path.empty()) {
        return;
    }
    for (const LunRecord& l : r.luns) {
        ::unlink((dir_ + "/dev/" + l.disk).c_str());
    }
    RemoveNodeLocked(r.path, ReaderNodeLinks(r));
}

void World::UpdateBlockLocked(const ReaderRecord& r, int lun) const {
    const LunRecord& l = r.luns[static_cast<size_t>(lun)];
    const std::string blk = SysRoot() + "/" + r.LunNode(lun) + "/block/" + l.disk;
    if (!IsDirectory(blk)) {
        return;
    }
    WriteFileAtomic(blk + "/size", Line(std::to_string(l.card.Present() ? l.card.sectors : 0)));
    WriteFileAtomic(blk + "/ro", Line(l.card.Present() && l.card.wp ? "1" : "0"));
}

}  // namespace qmv::sim
