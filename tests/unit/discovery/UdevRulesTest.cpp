// The package's udev rules, read as udev reads them and applied to device
// chains as udev applies them (`udevadm test` needs a running udev): which
// nodes the operator's group gets. Only a reader and the nodes of its own
// interfaces may match, never a node of another maker's device behind a hub
// or bridge of the vendor.
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Key {
    std::string name;  // SUBSYSTEM, ATTRS, ...
    std::string attr;  // the part in braces
    std::string op;    // == != = += :=
    std::string value;
};
using Rule = std::vector<Key>;

// One rule per line: KEY[{attr}]OP"value", separated by commas. Fails the
// test on anything else.
std::vector<Rule> ParseRules(const std::string& text) {
    std::vector<Rule> rules;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') {
            continue;
        }
        Rule rule;
        size_t at = first;
        while (at < line.size()) {
            Key k;
            const size_t nameEnd = line.find_first_of("{=!+:", at);
            if (nameEnd == std::string::npos) {
                ADD_FAILURE() << "line " << number << ": no operator in " << line;
                return {};
            }
            k.name = line.substr(at, nameEnd - at);
            at = nameEnd;
            if (line[at] == '{') {
                const size_t close = line.find('}', at);
                if (close == std::string::npos) {
                    ADD_FAILURE() << "line " << number << ": no } in " << line;
                    return {};
                }
                k.attr = line.substr(at + 1, close - at - 1);
                at = close + 1;
            }
            for (const char* op : {"==", "!=", "+=", ":=", "="}) {
                if (line.compare(at, std::char_traits<char>::length(op), op) == 0) {
                    k.op = op;
                    break;
                }
            }
            if (k.op.empty() || at + k.op.size() >= line.size() || line[at + k.op.size()] != '"') {
                ADD_FAILURE() << "line " << number << ": bad operator or value in " << line;
                return {};
            }
            const size_t open = at + k.op.size();
            const size_t close = line.find('"', open + 1);
            if (close == std::string::npos) {
                ADD_FAILURE() << "line " << number << ": unterminated value in " << line;
                return {};
            }
            k.value = line.substr(open + 1, close - open - 1);
            rule.push_back(k);
            at = line.find_first_not_of(" \t", close + 1);
            if (at != std::string::npos) {
                if (line[at] != ',') {
                    ADD_FAILURE() << "line " << number << ": no comma after a key in " << line;
                    return {};
                }
                at = line.find_first_not_of(" \t", at + 1);
            }
            if (at == std::string::npos) {
                break;
            }
        }
        rules.push_back(rule);
    }
    return rules;
}

// A device of the sysfs tree and its parents.
struct Device {
    std::string subsystem;
    std::string devtype;
    std::string kernel;
    std::map<std::string, std::string> attrs;
    std::shared_ptr<Device> parent;
};
using DevicePtr = std::shared_ptr<Device>;

DevicePtr Dev(std::string subsystem, std::string devtype, std::string kernel,
              std::map<std::string, std::string> attrs, DevicePtr parent) {
    return std::make_shared<Device>(Device{std::move(subsystem), std::move(devtype),
                                           std::move(kernel), std::move(attrs), std::move(parent)});
}

// udev's patterns: shell globs, alternatives separated by "|".
bool Matches(const std::string& value, const std::string& pattern) {
    size_t from = 0;
    while (true) {
        const size_t bar = pattern.find('|', from);
        const std::string alt = pattern.substr(from, bar - from);
        if (::fnmatch(alt.c_str(), value.c_str(), 0) == 0) {
            return true;
        }
        if (bar == std::string::npos) {
            return false;
        }
        from = bar + 1;
    }
}

bool Test(const Key& k, const std::string& value) {
    return Matches(value, k.value) == (k.op == "==");
}

std::string AttrOf(const Device& d, const std::string& name) {
    const auto it = d.attrs.find(name);
    return it == d.attrs.end() ? "" : it->second;
}

// An attribute the device does not have matches neither == nor !=.
bool TestAttr(const Key& k, const Device& d) {
    return d.attrs.count(k.attr) != 0 && Test(k, AttrOf(d, k.attr));
}

// What the rules did to one node.
struct Outcome {
    std::string mode;
    std::string group;
    std::vector<std::string> tags;
    std::map<std::string, std::string> env;
};

bool IsMatchKey(const Key& k) {
    return k.op == "==" || k.op == "!=";
}

Outcome Apply(const std::vector<Rule>& rules, const DevicePtr& node) {
    Outcome out;
    out.env["DEVTYPE"] = node->devtype;
    for (const Rule& rule : rules) {
        bool match = true;
        bool parentKeys = false;
        for (const Key& k : rule) {
            if (!IsMatchKey(k)) {
                continue;
            }
            if (k.name == "SUBSYSTEM") {
                match = match && Test(k, node->subsystem);
            } else if (k.name == "KERNEL") {
                match = match && Test(k, node->kernel);
            } else if (k.name == "ATTR") {
                match = match && TestAttr(k, *node);
            } else if (k.name == "ENV") {
                match = match && Test(k, out.env[k.attr]);
            } else if (k.name == "SUBSYSTEMS" || k.name == "KERNELS" || k.name == "ATTRS") {
                parentKeys = true;
            } else {
                ADD_FAILURE() << "a match key this test does not know: " << k.name;
                match = false;
            }
        }
        // The keys that look up the chain must all hold on one device: the
        // node itself or one of its parents.
        if (match && parentKeys) {
            bool found = false;
            for (DevicePtr d = node; d && !found; d = d->parent) {
                bool all = true;
                for (const Key& k : rule) {
                    if (!IsMatchKey(k)) {
                        continue;
                    }
                    if (k.name == "SUBSYSTEMS") {
                        all = all && Test(k, d->subsystem);
                    } else if (k.name == "KERNELS") {
                        all = all && Test(k, d->kernel);
                    } else if (k.name == "ATTRS") {
                        all = all && TestAttr(k, *d);
                    }
                }
                found = all;
            }
            match = found;
        }
        if (!match) {
            continue;
        }
        for (const Key& k : rule) {
            if (IsMatchKey(k)) {
                continue;
            }
            if (k.name == "MODE") {
                out.mode = k.value;
            } else if (k.name == "GROUP") {
                out.group = k.value;
            } else if (k.name == "TAG") {
                out.tags.push_back(k.value);
            } else if (k.name == "ENV") {
                out.env[k.attr] = k.value;
            } else if (k.name == "IMPORT" && k.attr == "builtin" && k.value == "usb_id") {
                // The USB device the node's nearest interface belongs to.
                DevicePtr d = node;
                while (d && !(d->subsystem == "usb" && d->devtype == "usb_interface")) {
                    d = d->parent;
                }
                while (d && !(d->subsystem == "usb" && d->devtype == "usb_device")) {
                    d = d->parent;
                }
                if (d) {
                    out.env["ID_BUS"] = "usb";
                    out.env["ID_VENDOR_ID"] = AttrOf(*d, "idVendor");
                }
            } else {
                ADD_FAILURE() << "an assignment this test does not know: " << k.name;
            }
        }
    }
    return out;
}

std::string ReadRules() {
    std::ifstream in(QMV_UDEV_RULES);
    EXPECT_TRUE(in.good()) << QMV_UDEV_RULES;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The machine: a PCI bridge, a USB host controller, a root hub.
struct Machine {
    DevicePtr rootPort =
        Dev("pci", "", "0000:00:1c.0", {{"vendor", "0x8086"}, {"class", "0x060400"}}, nullptr);
    DevicePtr xhci =
        Dev("pci", "", "0000:00:14.0", {{"vendor", "0x8086"}, {"class", "0x0c0330"}}, nullptr);
    DevicePtr rootHub = UsbDevice("usb1", "1d6b", "09", xhci);

    static DevicePtr UsbDevice(const std::string& name, const std::string& vid,
                               const std::string& cls, DevicePtr parent) {
        return Dev("usb", "usb_device", name, {{"idVendor", vid}, {"bDeviceClass", cls}},
                   std::move(parent));
    }
    static DevicePtr Interface(const DevicePtr& device, const std::string& cls) {
        return Dev("usb", "usb_interface", device->kernel + ":1.0", {{"bInterfaceClass", cls}},
                   device);
    }
    // A disk (or its SCSI generic node) of a mass-storage interface or a
    // PCI storage device.
    static DevicePtr Disk(const std::string& subsystem, const DevicePtr& below) {
        const DevicePtr host = Dev("scsi", "scsi_host", "host2", {}, below);
        const DevicePtr target = Dev("scsi", "scsi_target", "target2:0:0", {}, host);
        const DevicePtr lun = Dev("scsi", "scsi_device", "2:0:0:0", {{"vendor", "Maker"}}, target);
        return Dev(subsystem, subsystem == "block" ? "disk" : "",
                   subsystem == "block" ? "sdb" : "sg1", {}, lun);
    }
    static DevicePtr Hidraw(const DevicePtr& device) {
        const DevicePtr itf = Interface(device, "03");
        const DevicePtr hid =
            Dev("hid", "", "0003:" + AttrOf(*device, "idVendor") + ":0001.0001", {}, itf);
        return Dev("hidraw", "", "hidraw0", {}, hid);
    }
};

TEST(UdevRules, OnlyTheReaderAndItsOwnNodesGoToPlugdev) {
    const std::vector<Rule> rules = ParseRules(ReadRules());
    ASSERT_FALSE(rules.empty());
    Machine m;
    using M = Machine;
    // The maker's reader, on a hub of another maker; a hub of the maker with
    // another maker's devices on it; a PCIe reader; PCI devices of the
    // vendor that others hang behind.
    const DevicePtr hub = M::UsbDevice("1-1", "05e3", "09", m.rootHub);
    const DevicePtr reader = M::UsbDevice("1-1.2", "1a2b", "00", hub);
    const DevicePtr makersHub = M::UsbDevice("1-2", "1a2b", "09", m.rootHub);
    const DevicePtr readerOnMakersHub = M::UsbDevice("1-2.1", "1a2b", "00", makersHub);
    const DevicePtr stick = M::UsbDevice("1-2.3", "0bda", "00", makersHub);
    const DevicePtr keyboard = M::UsbDevice("1-2.4", "046d", "00", makersHub);
    const DevicePtr pcieReader =
        Dev("pci", "", "0000:02:00.0", {{"vendor", "0x1a2b"}, {"class", "0x080501"}}, m.rootPort);
    const DevicePtr makersBridge =
        Dev("pci", "", "0000:00:1d.0", {{"vendor", "0x1a2b"}, {"class", "0x060400"}}, nullptr);
    const DevicePtr nvme =
        Dev("pci", "", "0000:03:00.0", {{"vendor", "0x144d"}, {"class", "0x010802"}}, makersBridge);
    const DevicePtr makersXhci =
        Dev("pci", "", "0000:00:14.1", {{"vendor", "0x1a2b"}, {"class", "0x0c0330"}}, nullptr);
    const DevicePtr stickOnMakersHost =
        M::UsbDevice("3-1", "0781", "00", M::UsbDevice("usb3", "1d6b", "09", makersXhci));

    const struct {
        const char* name;
        DevicePtr node;
        const char* group;  // "" for none
    } cases[] = {
        {"the reader's USB device node", reader, "plugdev"},
        {"the reader's disk", M::Disk("block", M::Interface(reader, "08")), "plugdev"},
        {"the reader's SCSI generic node", M::Disk("scsi_generic", M::Interface(reader, "08")),
         "plugdev"},
        {"the reader's HID node", M::Hidraw(reader), "plugdev"},
        {"a reader on a hub of the maker", readerOnMakersHub, "plugdev"},
        {"its disk", M::Disk("block", M::Interface(readerOnMakersHub, "08")), "plugdev"},
        {"the hub of the maker", makersHub, ""},
        {"another maker's stick on that hub", stick, ""},
        {"the stick's disk", M::Disk("block", M::Interface(stick, "08")), ""},
        {"the stick's SCSI generic node", M::Disk("scsi_generic", M::Interface(stick, "08")), ""},
        {"a keyboard's HID node on that hub", M::Hidraw(keyboard), ""},
        {"the PCIe reader's disk", M::Disk("block", pcieReader), "plugdev"},
        {"the PCIe reader's SCSI generic node", M::Disk("scsi_generic", pcieReader), "plugdev"},
        {"a disk behind a PCI bridge of the vendor",
         Dev("block", "disk", "nvme0n1", {}, Dev("nvme", "", "nvme0", {}, nvme)), ""},
        {"a stick's disk behind a USB host of the vendor",
         M::Disk("block", M::Interface(stickOnMakersHost, "08")), ""},
        {"a USB serial adapter",
         Dev("tty", "", "ttyUSB0", {},
             M::Interface(M::UsbDevice("1-3", "0403", "00", m.rootHub), "ff")),
         "dialout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome out = Apply(rules, c.node);
        EXPECT_EQ(out.group, c.group);
        EXPECT_EQ(out.mode, *c.group != '\0' ? "0660" : "");
        // Nothing goes to the seat's user unless the line asks for it.
        EXPECT_EQ(out.tags, std::vector<std::string>{});
        EXPECT_EQ(out.env["QMV_READER"], std::string(c.group) == "plugdev" ? "1" : "");
    }

    // The rule the documentation gives for the seat's user tags the same
    // nodes, and only those.
    std::vector<Rule> withSeat = rules;
    const std::vector<Rule> seat = ParseRules("ENV{QMV_READER}==\"1\", TAG+=\"uaccess\"\n");
    ASSERT_EQ(seat.size(), 1u);
    withSeat.push_back(seat[0]);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome out = Apply(withSeat, c.node);
        EXPECT_EQ(out.tags, std::string(c.group) == "plugdev" ? std::vector<std::string>{"uaccess"}
                                                              : std::vector<std::string>{});
    }
}

}  // namespace
