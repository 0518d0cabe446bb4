// Creating a world and the tool's operations on it: hubs, plugging and
// unplugging readers and foreign devices, cards, the button, fault knobs and
// settings; a reader's appearance on the bus and its first chip memories.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include "platform/FileHelpers.h"
#include "sim/CardKinds.h"
#include "sim/SimClock.h"
#include "sim/SimFiles.h"
#include "sim/World.h"
#include "sim/WorldConf.h"
#include "sim/WorldInternal.h"
#include "sim/WorldLock.h"
#include "sim/WorldStamps.h"

namespace qmv::sim {

using detail::BaseName;
using detail::PciePath;

namespace {

std::string ControllerPath(int bus) {
    return "devices/pci0000:00/0000:00:" + Hex(static_cast<uint32_t>(0x14 + (bus - 1) / 8), 2) +
           "." + Hex(static_cast<uint32_t>((bus - 1) % 8), 1);
}

std::string DiskName(int index) {
    std::string s;
    int n = index;
    do {
        s.insert(s.begin(), static_cast<char>('a' + n % 26));
        n = n / 26 - 1;
    } while (n >= 0);
    return "sd" + s;
}

void DiskNumbers(int index, int& major, int& minor) {
    static constexpr int kMajors[] = {8,   65,  66,  67,  68,  69,  70,  71,
                                      128, 129, 130, 131, 132, 133, 134, 135};
    major = kMajors[(index / 16) % 16];
    minor = (index % 16) * 16;
}

int DiskIndex(const std::string& name) {
    if (name.size() < 3 || name.compare(0, 2, "sd") != 0) {
        return -1;
    }
    int v = 0;
    for (size_t i = 2; i < name.size(); ++i) {
        v = v * 26 + (name[i] - 'a' + 1);
    }
    return v - 1;
}

// A process killed at a named moment of a plug or an unplug, for the tests
// of what such a kill leaves behind: QMV_SIM_KILL_AT=plug:folder and so on
// (docs/simulation.md lists the moments).
void KillPoint(const char* moment) {
    const char* at = std::getenv("QMV_SIM_KILL_AT");
    if (at != nullptr && std::strcmp(at, moment) == 0) {
        std::raise(SIGKILL);
    }
}

// A reader's state while it is being unplugged, kept in its folder until the
// node and the folder are gone.
constexpr const char* kUnpluggingFile = "unplugging";

// Adds the reader to the world's list of unplugged readers, replacing an
// earlier line of the same reader (an unplug killed before it took the
// reader away, then done again).
void ListUnplugged(const World& w, const ReaderRecord& r) {
    const std::string list = w.Dir() + "/" + detail::kUnpluggedFile;
    std::string old;
    ReadWholeFile(list, old);
    const std::string mark = "id=" + r.id + " ";
    std::string kept;
    for (size_t pos = 0; pos < old.size();) {
        const size_t nl = old.find('\n', pos);
        const size_t end = nl == std::string::npos ? old.size() : nl + 1;
        if (old.compare(pos, mark.size(), mark) != 0) {
            kept.append(old, pos, end - pos);
        }
        pos = end;
    }
    WriteFileAtomic(list, kept + detail::UnpluggedLine(w, r));
}

// The first image a reader's FLASH holds: a header, filler and an
// information block (0x55 0xAA, vendor and product ID) in its last 256 bytes.
std::string InitialFlash(const ReaderModel& m) {
    std::string f(m.flashSize, '\xFF');
    const std::string head = "QMVSIMFW";
    f.replace(0, head.size(), head);
    f[8] = static_cast<char>(m.firmware >> 8);
    f[9] = static_cast<char>(m.firmware & 0xFF);
    for (uint32_t i = 16; i < m.flashSize / 2; ++i) {
        f[i] = static_cast<char>((i * 7 + (i >> 8)) & 0xFF);
    }
    const size_t info = m.flashSize - 256;
    f[info] = '\x55';
    f[info + 1] = '\xAA';
    f[info + 2] = static_cast<char>(m.vid >> 8);
    f[info + 3] = static_cast<char>(m.vid & 0xFF);
    f[info + 4] = static_cast<char>(m.pid >> 8);
    f[info + 5] = static_cast<char>(m.pid & 0xFF);
    return f;
}

// The first EEPROM contents: the IDs where an information block has them, but
// no 0x55 0xAA signature, so a fresh reader keeps its model's (or its
// --usb-device) IDs through resets until the station writes a valid block.
std::string InitialEeprom(const ReaderModel& m) {
    std::string e(kEepromSize, '\xFF');
    e[0] = '\0';
    e[1] = '\0';
    e[2] = static_cast<char>(m.vid >> 8);
    e[3] = static_cast<char>(m.vid & 0xFF);
    e[4] = static_cast<char>(m.pid >> 8);
    e[5] = static_cast<char>(m.pid & 0xFF);
    return e;
}

}  // namespace

std::string World::Create(const std::string& dirIn, int hubs, int ports, bool usb11,
                          double timeScale) {
    if (hubs < 1 || hubs > kMaxHubs) {
        return "--hubs must be 1 to " + std::to_string(kMaxHubs);
    }
    if (ports < 1 || ports > kMaxPorts) {
        return "--ports must be 1 to " + std::to_string(kMaxPorts);
    }
    if (!(timeScale > 0)) {
        return "--time-scale must be above 0";
    }
    World w(dirIn);
    if (w.IsWorld()) {
        return "already a world: " + w.dir_;
    }
    if (IsDirectory(w.dir_)) {
        std::error_code ec;
        if (!std::filesystem::is_empty(w.dir_, ec)) {
            return "directory is not empty: " + w.dir_;
        }
    } else if (Exists(w.dir_)) {
        return "not a directory: " + w.dir_;
    }
    for (const char* sub :
         {"", "/sys/devices/pci0000:00", "/sys/bus/usb/devices", "/sys/bus/pci/devices",
          "/sys/class/block", "/sys/block", "/sys/dev/block", "/sys/.staging", "/sys/.trash",
          "/readers", "/volumes", "/dev"}) {
        if (!MakeDirs(w.dir_ + sub)) {
            return "cannot create " + w.dir_ + sub;
        }
    }
    if (!WriteFileAtomic(w.dir_ + "/world.lock", "")) {
        return "cannot create " + w.dir_ + "/world.lock";
    }
    if (!CreateWorldStamps(w.dir_)) {
        return "cannot create " + w.dir_ + "/" + kStampsFile;
    }
    WorldLock lock(w.dir_, WorldLock::Mode::Exclusive);
    Conf c;
    c.settings.timeScale = timeScale;
    for (int n = 1; n <= hubs; ++n) {
        HubRecord h;
        h.number = n;
        h.ports = ports;
        h.usb11 = usb11;
        h.bus = n;
        h.devnum = 1;
        h.name = "usb" + std::to_string(n);
        h.path = ControllerPath(n) + "/" + h.name;
        c.hubs.push_back(h);
        c.nextDevnum[n] = 2;
        w.BuildRootHubLocked(h);
    }
    // Root ports of the PCIe slots.
    for (int s = 1; s <= kMaxPcieSlots; ++s) {
        MakeDirs(w.SysRoot() + "/devices/pci0000:00/0000:00:1c." +
                 Hex(static_cast<uint32_t>(s - 1), 1));
    }
    w.WriteMountInfoLocked({});
    if (!w.SaveConf(c)) {
        return "cannot write " + w.dir_ + "/world.conf";
    }
    // Processes that still hold a world removed from this place learn that
    // its readers are gone.
    if (const auto epochs = WorldEpochs()) {
        epochs->Bump(WorldEpochSlot(w.dir_));
    }
    return "";
}

std::string World::PortOccupantLocked(const Conf& c, const std::vector<ReaderRecord>& readers,
                                      int hub, int port) const {
    for (const ReaderRecord& r : readers) {
        if (!r.pcie && r.hub == hub && r.port == port) {
            return "reader " + r.id;
        }
    }
    for (const ForeignRecord& f : c.foreign) {
        if (f.hub == hub && f.port == port) {
            return "USB device " + Hex(f.vid, 4) + ":" + Hex(f.pid, 4);
        }
    }
    for (const HubRecord& h : c.hubs) {
        if (h.parent == hub && h.parentPort == port) {
            return "hub " + std::to_string(h.number);
        }
    }
    return "";
}

std::string World::UsbPortErrorLocked(const Conf& c, int hub, int port) const {
    const HubRecord* h = c.Hub(hub);
    if (h == nullptr) {
        return "no hub " + std::to_string(hub) + " (the world has " +
               std::to_string(c.hubs.size()) + ")";
    }
    if (port < 1 || port > h->ports) {
        return "hub " + std::to_string(hub) + " has no port " + std::to_string(port) +
               " (ports 1 to " + std::to_string(h->ports) + ")";
    }
    return "";
}

std::string World::FreeUsbPortErrorLocked(const Conf& c, const std::vector<ReaderRecord>& readers,
                                          int hub, int port) const {
    std::string err = UsbPortErrorLocked(c, hub, port);
    if (err.empty()) {
        const std::string taken = PortOccupantLocked(c, readers, hub, port);
        if (!taken.empty()) {
            err = Address{hub, port, 0}.Text() + " is taken by " + taken;
        }
    }
    return err;
}

struct World::ReaderAt {
    Conf conf;
    std::vector<ReaderRecord> all;
    ReaderRecord reader;
};

std::string World::LoadReaderAtLocked(const WorldLock& lock, const Address& at,
                                      ReaderAt& out) const {
    if (!lock.Held() || !LoadConf(out.conf)) {
        return "not a world: " + dir_;
    }
    out.all = ReadersUnlocked();
    const ReaderRecord* found = nullptr;
    std::string err = ResolveLocked(out.conf, out.all, at, &found);
    if (err.empty()) {
        out.reader = *found;
    }
    return err;
}

std::string World::ResolveLocked(const Conf& c, const std::vector<ReaderRecord>& readers,
                                 const Address& at, const ReaderRecord** reader) const {
    *reader = nullptr;
    if (at.slot > 0) {
        if (at.slot > kMaxPcieSlots) {
            return "no PCIe slot " + std::to_string(at.slot) + " (slots 1 to " +
                   std::to_string(kMaxPcieSlots) + ")";
        }
        for (const ReaderRecord& r : readers) {
            if (r.pcie && r.slot == at.slot) {
                *reader = &r;
                return "";
            }
        }
        return "no reader in " + at.Text();
    }
    if (std::string err = UsbPortErrorLocked(c, at.hub, at.port); !err.empty()) {
        return err;
    }
    for (const ReaderRecord& r : readers) {
        if (!r.pcie && r.hub == at.hub && r.port == at.port) {
            *reader = &r;
            return "";
        }
    }
    const std::string other = PortOccupantLocked(c, readers, at.hub, at.port);
    return "no reader on " + at.Text() + (other.empty() ? "" : " (it holds " + other + ")");
}

std::string World::FindReaderId(const Address& at, std::string* id) {
    WorldLock lock(dir_, WorldLock::Mode::Shared);
    Conf c;
    if (!lock.Held() || !LoadConf(c)) {
        return "not a world: " + dir_;
    }
    const auto readers = ReadersUnlocked();
    const ReaderRecord* r = nullptr;
    const std::string err = ResolveLocked(c, readers, at, &r);
    if (err.empty()) {
        *id = r->id;
    }
    return err;
}

std::string World::AddHub(int parentHub, int port, int ports, bool usb11, int* number) {
    WorldLock lock(dir_, WorldLock::Mode::Exclusive);
    Conf c;
    if (!lock.Held() || !LoadConf(c)) {
        return "not a world: " + dir_;
    }
    if (ports < 1 || ports > kMaxPorts) {
        return "--ports must be 1 to " + std::to_string(kMaxPorts);
    }
    if (static_cast<int>(c.hubs.size()) >= kMaxHubs) {
        return "the world has the most hubs it can hold (" + std::to_string(kMaxHubs) + ")";
    }
    const auto readers = ReadersUnlocked();
    if (std::string err = FreeUsbPortErrorLocked(c, readers, parentHub, port); !err.empty()) {
        return err;
    }
    const HubRecord* parent = c.Hub(parentHub);
    HubRecord h;
    h.number = static_cast<int>(c.hubs.size()) + 1;
    h.parent = parentHub;
    h.parentPort = port;
    h.ports = ports;
    h.usb11 = usb11 || parent->usb11;
    h.bus = parent->bus;
    h.devnum = c.TakeDevnum(h.bus);
    h.name = UsbDeviceName(c, parentHub, port);
    h.path = parent->path + "/" + h.name;
    c.hubs.push_back(h);
    BuildExternalHubLocked(h);
    SaveConf(c);
    *number = h.number;
    return "";
}

std::string World::UsbDeviceName(const Conf& c, int hub, int port) const {
    const HubRecord* h = c.Hub(hub);
    if (h == nullptr) {
        return "";
    }
    if (h->parent == 0) {
        return std::to_string(h->bus) + "-" + std::to_string(port);
    }
    return h->name + "." + std::to_string(port);
}

void World::InitRegistersLocked(const ReaderRecord& r) const {
    const ReaderModel& m = r.Model();
    std::string regs(kRegisterSpace, '\0');
    auto set = [&](uint16_t a, uint8_t v) { regs[a] = static_cast<char>(v); };
    set(0xFD58, 0x03);                 // LED off (bit 0), button released (bit 1)
    set(0xFE3A, r.rom ? 0x00 : 0x01);  // boot flag: start the FLASH code
    set(0xFE47, 0x03);                 // auto delink on
    set(0xFE70, 0x03);
    set(0xFD7A, 0xFF);
    set(0xFE7B, m.efuseByRegisters ? 0x00 : 0x80);  // bit 7 clear: crystal mode
    set(0xFE60, 0x00);
    switch (m.ledRegisters) {
        case LedRegisters::Set3A62:
            set(0xD0B8, 0x21);
            set(0xD0BF, 0x07);
            set(0xD0B4, 0x10);
            set(0x0050, 0x01);
            break;
        case LedRegisters::Set3A63:
            set(0xD175, 0x21);
            set(0xD17F, 0x07);
            set(0xD171, 0x10);
            set(0x0050, 0x01);
            break;
        case LedRegisters::None:
            break;
    }
    // In place: a library process may hold the file open.
    RewriteInPlace(RegistersPath(r.id), regs);
}

void World::RecomputeLedLocked(ReaderRecord& r, int registersFd) const {
    const ReaderModel& m = r.Model();
    uint16_t set[4] = {0, 0, 0, 0};
    if (m.ledRegisters == LedRegisters::Set3A62) {
        const uint16_t s[4] = {0xD0B8, 0xD0BF, 0xD0B4, 0x0050};
        std::copy(s, s + 4, set);
    } else if (m.ledRegisters == LedRegisters::Set3A63) {
        const uint16_t s[4] = {0xD175, 0xD17F, 0xD171, 0x0050};
        std::copy(s, s + 4, set);
    }
    const int fd =
        registersFd >= 0 ? registersFd : ::open(RegistersPath(r.id).c_str(), O_RDONLY | O_CLOEXEC);
    uint8_t gpio = 0xFF;
    ReadAtFd(fd, 0xFD58, &gpio, 1, 0xFF);
    // The LED pin follows bit 0 of 0xFD58 (0 = lit) once the firmware's own
    // use of the pin is switched off by clearing the register set.
    bool lit = (gpio & 0x01) == 0;
    for (const uint16_t a : set) {
        if (a != 0) {
            uint8_t v = 0;
            ReadAtFd(fd, a, &v, 1, 0);
            lit = lit && v == 0;
        }
    }
    if (fd >= 0 && fd != registersFd) {
        ::close(fd);
    }
    r.ledRegister = lit;
}

void World::MountCardsLocked(Conf& c, std::vector<ReaderRecord>& all, ReaderRecord& r) {
    if (!r.present) {
        return;
    }
    std::set<int> used;
    for (const ReaderRecord& o : all) {
        if (o.id == r.id) {
            continue;
        }
        for (const LunRecord& l : o.luns) {
            if (l.card.Present() && l.card.mountId != 0) {
                used.insert(l.card.drive);
            }
        }
    }
    for (const LunRecord& l : r.luns) {
        if (l.card.Present() && l.card.mountId != 0) {
            used.insert(l.card.drive);
        }
    }
    for (size_t i = 0; i < r.luns.size(); ++i) {
        CardRecord& card = r.luns[i].card;
        if (!card.Present() || card.mountId != 0) {
            continue;
        }
        card.mountId = c.nextMount++;
        card.drive = 0xFF;
        for (int d = 3; d < 26; ++d) {  // D: onwards; C: is the system's
            if (used.count(d) == 0) {
                card.drive = d;
                used.insert(d);
                break;
            }
        }
        MakeDirs(VolumeDir(r.id, static_cast<int>(i)));
    }
}

void World::WriteMountInfoLocked(const std::vector<ReaderRecord>& readers) const {
    auto escape = [](const std::string& p) {
        std::string out;
        for (const char ch : p) {
            if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\\') {
                char buf[8];
                std::snprintf(buf, sizeof(buf), "\\%03o", static_cast<unsigned char>(ch));
                out += buf;
            } else {
                out += ch;
            }
        }
        return out;
    };
    std::string text = "1 0 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n";
    std::vector<std::pair<int, std::string>> lines;
    for (const ReaderRecord& r : readers) {
        if (!r.present) {
            continue;
        }
        for (size_t i = 0; i < r.luns.size(); ++i) {
            const LunRecord& l = r.luns[i];
            if (!l.card.Present() || l.card.mountId == 0) {
                continue;
            }
            const std::string mode = l.card.wp ? "ro" : "rw";
            lines.emplace_back(
                l.card.mountId,
                std::to_string(l.card.mountId) + " 1 " + std::to_string(l.major) + ":" +
                    std::to_string(l.minor) + " / " + escape(VolumeDir(r.id, static_cast<int>(i))) +
                    " " + mode + ",nosuid,nodev,relatime shared:" + std::to_string(l.card.mountId) +
                    " - vfat /dev/" + l.disk + " " + mode +
                    ",fmask=0022,dmask=0022,codepage=437,iocharset=ascii,shortname=mixed,errors=" +
                    "remount-ro\n");
        }
    }
    std::sort(lines.begin(), lines.end());
    for (const auto& [id, line] : lines) {
        text += line;
    }
    // Most changes of the world leave the mounts as they were (a reader
    // without cards leaving the bus for a reset): no new file then.
    std::string old;
    if (ReadWholeFile(dir_ + "/mountinfo", old) && old == text) {
        return;
    }
    WriteFileAtomic(dir_ + "/mountinfo", text);
}

void World::AppearLocked(Conf& c, std::vector<ReaderRecord>& all, ReaderRecord& r) {
    const ReaderModel& m = r.Model();
    const ReaderRecord before = r;
    r.present = true;
    r.returnAt = 0;
    r.host = c.nextHost++;
    r.efuseBusy = false;
    r.dmWritePos = r.dmWriteSeq = r.dmVerifyPos = r.dmVerifySeq = -1;
    const HubRecord* hub = nullptr;
    if (r.pcie) {
        r.bus = 0;
        r.devnum = 0;
        r.path = PciePath(r.slot);
        r.highSpeed = true;
    } else {
        hub = c.Hub(r.hub);
        r.bus = hub->bus;
        r.devnum = c.TakeDevnum(hub->bus);
        r.highSpeed = !hub->usb11;
        r.path = hub->path + "/" + UsbDeviceName(c, r.hub, r.port);
    }
    // Block device names: the lowest free ones, as the kernel hands them out.
    std::set<int> used = {0};  // sda is the machine's own disk
    for (const ReaderRecord& o : all) {
        if (o.id != r.id && o.present) {
            for (const LunRecord& l : o.luns) {
                used.insert(DiskIndex(l.disk));
            }
        }
    }
    r.luns.resize(m.luns.size());
    int next = 0;
    for (LunRecord& l : r.luns) {
        while (used.count(next) != 0) {
            ++next;
        }
        used.insert(next);
        l.disk = DiskName(next);
        DiskNumbers(next, l.major, l.minor);
        if (l.card.Present()) {
            l.card.insertedAt = NowMs();  // the reader detects the card anew
            l.card.mountId = 0;
            l.card.drive = 0xFF;
        }
    }
    if (r.sc.Present()) {
        r.sc.powered = false;
        r.sc.verified = false;
    }
    r.ledCommand = false;
    InitRegistersLocked(r);
    RecomputeLedLocked(r);
    // Back from a reset: the node it left the bus with, else a new one.
    if (!UnparkReaderNodeLocked(before, r, hub)) {
        BuildReaderNodeLocked(r, hub);
    }
    for (ReaderRecord& o : all) {
        if (o.id == r.id) {
            o = r;
        }
    }
    MountCardsLocked(c, all, r);
    for (ReaderRecord& o : all) {
        if (o.id == r.id) {
            o = r;
        }
    }
}

void World::DisappearLocked(ReaderRecord& r, bool removeNode) {
    if (removeNode) {
        RemoveReaderNodeLocked(r);
    }
    for (LunRecord& l : r.luns) {
        l.card.mountId = 0;
        l.card.drive = 0xFF;
    }
    r.present = false;
    r.path.clear();
}

void World::UnplugLocked(Conf& c, ReaderRecord& r) {
    (void)c;
    // The state goes first: every handle on the reader fails from here on,
    // including those that reach the folder by a descriptor, and the world
    // no longer counts the reader. The state is kept aside until the node
    // and the folder are gone, so that a process killed in between leaves
    // what the next plug or unplug needs to finish the job, never a reader
    // that the world shows while the bus has lost it.
    if (::rename(StatePath(r.id).c_str(), (ReaderDir(r.id) + "/" + kUnpluggingFile).c_str()) != 0) {
        ::unlink(StatePath(r.id).c_str());
    }
    StampReaderLocked(r.id);
    KillPoint("unplug:state");
    FinishUnplugLocked(r);
}

void World::FinishUnplugLocked(const ReaderRecord& r) {
    // Also for the unplug of a process killed before it stamped the state
    // it put aside.
    StampReaderLocked(r.id);
    // The node goes at once: the station sees no reader that the world no
    // longer counts for longer than this takes.
    if (r.present) {
        RemoveReaderNodeLocked(r);
    }
    RemoveTree(ParkedNodePath(r.id));  // a reset reader's node, off the bus
    KillPoint("unplug:node");
    // What its chip held outlives the reader's folder.
    ListUnplugged(*this, r);
    KillPoint("unplug:listed");
    const std::string gone = dir_ + "/readers/.gone-" + r.id + "-" + UniqueSuffix();
    if (::rename(ReaderDir(r.id).c_str(), gone.c_str()) == 0) {
        KillPoint("unplug:folder");
        RemoveTree(gone);
    } else {
        RemoveTree(ReaderDir(r.id));
    }
    for (size_t i = 0; i < r.luns.size(); ++i) {
        RemoveTree(VolumeDir(r.id, static_cast<int>(i)));
    }
}

void World::Repair() {
    WorldLock lock(dir_, WorldLock::Mode::Exclusive);
    Conf c;
    if (lock.Held() && LoadConf(c)) {
        RepairLocked(c);
    }
}

std::vector<Address> World::RepairLocked(Conf& c) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir((dir_ + "/readers").c_str())) {
        while (const dirent* e = ::readdir(d)) {
            names.emplace_back(e->d_name);
        }
        ::closedir(d);
    }
    bool changed = false;
    std::vector<Address> finished;
    const auto place = [](const ReaderRecord& r) {
        return r.pcie ? Address{0, 0, r.slot} : Address{r.hub, r.port, 0};
    };
    for (const std::string& name : names) {
        const std::string folder = dir_ + "/readers/" + name;
        if (name.rfind(".new-", 0) == 0 || name.rfind(".gone-", 0) == 0) {
            RemoveTree(folder);  // built aside and never renamed, or renamed to go
            changed = true;
            continue;
        }
        if (name.empty() || name[0] == '.' || Exists(folder + "/state")) {
            continue;
        }
        std::string text;
        ReaderRecord r;
        if (ReadWholeFile(folder + "/" + kUnpluggingFile, text) && ParseReader(text, r) &&
            r.id == name) {
            // An unplug killed after it put the state aside. Links and disk
            // names that a reader on the bus took over since stay its own.
            for (const ReaderRecord& o : ReadersUnlocked()) {
                if (o.present && o.path == r.path) {
                    r.path.clear();
                }
                std::erase_if(r.luns, [&o](const LunRecord& l) {
                    return o.present &&
                           std::any_of(o.luns.begin(), o.luns.end(),
                                       [&l](const LunRecord& ol) { return ol.disk == l.disk; });
                });
            }
            FinishUnplugLocked(r);
            finished.push_back(place(r));
        } else {
            // A reader folder that an older build's plug began and never gave
            // a state: nothing of the world refers to it.
            RemoveTree(folder);
        }
        changed = true;
    }
    // A reader that the state shows on the bus while its node is gone (an
    // older build's unplug removed the node first and was killed): the
    // station can never see it again, so the unplug is finished.
    for (ReaderRecord& r : ReadersUnlocked()) {
        if (r.present && !r.path.empty() && !IsDirectory(SysRoot() + "/" + r.path)) {
            UnplugLocked(c, r);
            finished.push_back(place(r));
            changed = true;
        }
    }
    // Nodes parked for the return of a reader that is no longer away.
    if (DIR* d = ::opendir((SysRoot() + "/.away").c_str())) {
        std::vector<std::string> parked;
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') {
                parked.emplace_back(e->d_name);
            }
        }
        ::closedir(d);
        for (const std::string& id : parked) {
            ReaderRecord r;
            if (!LoadReader(id, r) || r.present) {
                RemoveTree(ParkedNodePath(id));
            }
        }
    }
    if (changed) {
        WriteMountInfoLocked(ReadersUnlocked());
    }
    return finished;
}

std::string World::PlugReader(const Address& at, const std::string& modelName, uint16_t vid,
                              uint16_t pid, std::string* id) {
    WorldLock lock(dir_, WorldLock::Mode::Exclusive);
    Conf c;
    if (!lock.Held() || !LoadConf(c)) {
        return "not a world: " + dir_;
    }
    RepairLocked(c);
    std::vector<ReaderRecord> all = ReadersUnlocked();
    return PlugReaderLocked(c, all, at, modelName, vid, pid, id);
}

std::string World::SwapReader(const Address& at, const std::string& modelName, std::string* id) {
    WorldLock lock(dir_, WorldLock::Mode::Exclusive);
    Conf c;
    if (!lock.Held() || !LoadConf(c)) {
        return "not a world: " + dir_;
    }
    RepairLocked(c);
    std::vector<ReaderRecord> all = ReadersUnlocked();
    const ReaderRecord* found = nullptr;
    if (std::string err = ResolveLocked(c, all, at, &found); !err.empty()) {
        return err;
    }
    if (FindModel(modelName) == nullptr) {
        return PlugReaderLocked(c, all, at, modelName, 0, 0, id);  // names the models
    }
    ReaderRecord old = *found;
    UnplugLocked(c, old);
    all.erase(std::remove_if(all.begin(), all.end(),
                             [&](const ReaderRecord& o) { return o.id == old.id; }),
              all.end());
    std::string err = PlugReaderLocked(c, all, at, modelName, 0, 0, id);
    if (!err.empty()) {
        WriteMountInfoLocked(all);
        SaveConf(c);
    }
    return err;
}

std::string World::PlugReaderLocked(Conf& c, std::vector<ReaderRecord>& all, const Address& at,
                                    const std::string& modelName, uint16_t vid, uint16_t pid,
                                    std::string* id) {
    const ReaderModel* m = FindModel(modelName);
    if (m == nullptr) {
        std::string names;
        for (const auto& mm : AllModels()) {
            names += names.empty() ? "" : ", ";
            names += mm.name;
        }
        return "unknown model '" + modelName + "' (models: " + names + ")";
    }
    if (at.slot > 0) {
        if (at.slot > kMaxPcieSlots) {
            return "no PCIe slot " + std::to_string(at.slot) + " (slots 1 to " +
                   std::to_string(kMaxPcieSlots) + ")";
        }
        if (!m->pcie) {
            return "model '" + modelName + "' is a USB reader; a PCIe slot takes a PCIe model";
        }
        for (const ReaderRecord& r : all) {
            if (r.pcie && r.slot == at.slot) {
                return at.Text() + " is taken by reader " + r.id;
            }
        }
    } else {
        if (m->pcie) {
            return "model '" + modelName + "' is a PCIe reader; use plug-pcie";
        }
        if (std::string err = FreeUsbPortErrorLocked(c, all, at.hub, at.port); !err.empty()) {
            return err;
        }
    }
    // A folder under the next id is what a process killed during a plug of
    // an older build left with a state (a reader of the world), or one that
    // could not be removed: the id is passed over, nothing is replaced.
    int number = c.nextReader;
    while (Exists(ReaderDir("r" + std::to_string(number)))) {
        ++number;
    }
    ReaderRecord r;
    r.id = "r" + std::to_string(number);
    r.model = m->name;
    r.pcie = m->pcie;
    r.hub = at.hub;
    r.port = at.port;
    r.slot = at.slot;
    r.usbVid = vid;
    r.usbPid = pid;
    r.ldo = 0x0A;
    r.luns.resize(m->luns.size());
    // Arriving: the state says "away, back now" until the node is built, so
    // a process killed in between leaves a reader that the next look at the
    // world brings onto the bus (ApplyDueReturns), never a node without a
    // state or a state without its node.
    r.present = false;
    r.returnAt = 0;
    // The id is counted before anything of the reader exists: a kill from
    // here on leaves no folder in the way of the next plug.
    c.nextReader = number + 1;
    if (!SaveConf(c)) {
        return "cannot write " + dir_ + "/world.conf: " + std::strerror(errno);
    }
    KillPoint("plug:counted");
    // The reader's folder, its state with it, is built aside and renamed into
    // place, so a lister never sees half of it.
    const std::string tmp = dir_ + "/readers/.new-" + UniqueSuffix();
    MakeDirs(tmp + "/cards");
    WriteFileAtomic(tmp + "/efuse.bin", std::string(kEfuseSize, '\xFF'));
    WriteFileAtomic(tmp + "/eeprom.bin", InitialEeprom(*m));
    WriteFileAtomic(tmp + "/flash.bin", InitialFlash(*m));
    errno = 0;
    if (!SaveReaderInLocked(r, tmp) || ::rename(tmp.c_str(), ReaderDir(r.id).c_str()) != 0) {
        const std::string why = errno != 0 ? std::strerror(errno) : "cannot write its state";
        RemoveTree(tmp);
        return "cannot create " + ReaderDir(r.id) + ": " + why;
    }
    KillPoint("plug:folder");
    all.push_back(r);
    AppearLocked(c, all, r);
    KillPoint("plug:node");
    SaveConf(c);
    SaveReaderLocked(r);
    KillPoint("plug:state");
    WriteMountInfoLocked(all);
    *id = r.id;
    return "";
}

std::vector<Address> World::FreeUsbPorts() {
    WorldLock lock(dir_, WorldLock::Mode::Shared);
    Conf c;
    if (!lock.Held() || !LoadConf(c)) {
        return {};
    }
    const std::vector<ReaderRecord> readers = ReadersUnlocked();
    std::vector<Address> free;
    for (const HubRecord& h : c.hubs) {
        for (int port = 1; port <= h.ports; ++port) {
            if (PortOccupantLocked(c, readers, h.number, port).empty()) {
                free.push_back(Address{h.number, port, 0});
            }
        }
    }
    return free;
}

std::string World::PlugForeign(int hub, int port, uint16_t vid, uint16_t pid,
                               const std::string& cls) {
    WorldLock lock(dir_, WorldLock::Mode::Exclusive);
    Conf c;
    if (!lock.Held() || !LoadConf(c)) {
        return "not a world: " + dir_;
    }
    if (cls != "vendor" && cls != "video" && cls != "hid" && cls != "storage") {
        return "unknown USB device class '" + cls + "' (vendor, video, hid, storage)";
    }
    const auto all = ReadersUnlocked();
    if (std::string err = FreeUsbPortErrorLocked(c, all, hub, port); !err.empty()) {
        return err;
    }
    const HubRecord* h = c.Hub(hub);
    ForeignRecord f;
    f.hub = hub;
    f.port = port;
    f.vid = vid;
    f.pid = pid;
    f.cls = cls;
    f.devnum = c.TakeDevnum(h->bus);
    f.path = h->path + "/" + UsbDeviceName(c, hub, port);
    BuildForeignLocked(f, *h);
    c.foreign.push_back(f);
    SaveConf(c);
    return "";
}

std::string World::Unplug(const Address& at) {
    WorldLock lock(dir_, WorldLock::Mode::Exclusive);
    Conf c;
    if (!lock.Held() || !LoadConf(c)) {
        return "not a world: " + dir_;
    }
    const std::vector<Address> finished = RepairLocked(c);
    std::vector<ReaderRecord> all = ReadersUnlocked();
    if (at.slot <= 0) {
        const HubRecord* h = c.Hub(at.hub);
        if (h != nullptr && at.port >= 1 && at.port <= h->ports) {
            for (size_t i = 0; i < c.foreign.size(); ++i) {
                if (c.foreign[i].hub == at.hub && c.foreign[i].port == at.port) {
                    const ForeignRecord& f = c.foreign[i];
                    std::vector<std::string> links = {"bus/usb/devices/" + BaseName(f.path)};
                    for (int n = 0; n < 3; ++n) {
                        links.push_back("bus/usb/devices/" + BaseName(f.path) + ":1." +
                                        std::to_string(n));
                    }
                    RemoveNodeLocked(f.path, links);
                    c.foreign.erase(c.foreign.begin() + static_cast<long>(i));
                    SaveConf(c);
                    return "";
                }
            }
            for (const HubRecord& hub : c.hubs) {
                if (hub.parent == at.hub && hub.parentPort == at.port) {
                    return at.Text() + " holds hub " + std::to_string(hub.number) +
                           "; hubs stay plugged";
                }
            }
        }
    }
    const ReaderRecord* found = nullptr;
    const std::string err = ResolveLocked(c, all, at, &found);
    if (!err.empty()) {
        // The unplug of a killed process took this very reader out: done.
        const bool wasHere = std::any_of(finished.begin(), finished.end(), [&at](const Address& a) {
            return a.slot == at.slot && (at.slot > 0 || (a.hub == at.hub && a.port == at.port));
        });
        return wasHere && PortOccupantLocked(c, all, at.hub, at.port).empty() ? "" : err;
    }
    ReaderRecord r = *found;
    UnplugLocked(c, r);
    all.erase(
        std::remove_if(all.begin(), all.end(), [&](const ReaderRecord& o) { return o.id == r.id; }),
        all.end());
    WriteMountInfoLocked(all);
    SaveConf(c);
    return "";
}

void World::UnplugById(const std::string& id) {
    WorldLock lock(dir_, WorldLock::Mode::Exclusive);
    Conf c;
    if (!lock.Held() || !LoadConf(c)) {
        return;
    }
    std::vector<ReaderRecord> all = ReadersUnlocked();
    for (ReaderRecord& r : all) {
        if (r.id == id) {
            ReaderRecord copy = r;
            UnplugLocked(c, copy);
            all.erase(std::remove_if(all.begin(), all.end(),
                                     [&](const ReaderRecord& o) { return o.id == id; }),
                      all.end());
            WriteMountInfoLocked(all);
            return;
        }
    }
}

std::string World::Insert(const Address& at, const InsertSpec& spec) {
    const auto kind = FindCardKind(spec.kind);
    if (!kind) {
        return "unknown card kind '" + spec.kind +
               "' (a memory-card or smart-card name of the card type table, such as SD, SDHC, "
               "xD, MSPRO, CF, SIM, SLE5542)";
    }
    WorldLock lock(dir_, WorldLock::Mode::Exclusive);
    ReaderAt here;
    if (std::string err = LoadReaderAtLocked(lock, at, here); !err.empty()) {
        return err;
    }
    Conf& c = here.conf;
    std::vector<ReaderRecord>& all = here.all;
    ReaderRecord& r = here.reader;
    const ReaderModel& m = r.Model();
    if (!kind->memory) {
        if (!m.ccid) {
            return "reader " + r.id + " (" + m.name + ") has no smart-card slot for a " +
                   kind->name + " card";
        }
        if (r.sc.Present()) {
            return "the smart-card slot of reader " + r.id + " already holds a " +
                   CardKindOf(r.sc.kind)->name + " card";
        }
        uint32_t psc = 0xFFFFFF;
        if (!spec.psc.empty() && (spec.psc.size() != 6 || !ParseHex(spec.psc, psc))) {
            return "--psc takes six hexadecimal digits, such as FFFFFF";
        }
        r.sc = SmartCardRecord{};
        r.sc.kind = kind->code;
        r.sc.psc = {static_cast<uint8_t>(psc >> 16), static_cast<uint8_t>(psc >> 8),
                    static_cast<uint8_t>(psc)};
        r.sc.errorsLeft = kind->sle4428 ? 8 : 3;
        r.sc.insertedAt = NowMs();
        if (kind->sle4442 || kind->sle4428) {
            const uint32_t size = kind->sle4442 ? kSle4442Size : kSle4428Size;
            std::string mem(size, '\xFF');
            const uint32_t ident = kind->sle4442 ? kSle4442Identity : kSle4428Identity;
            for (int i = 0; i < 4; ++i) {
                mem[static_cast<size_t>(i)] = static_cast<char>(ident >> (24 - 8 * i));
            }
            WriteFileAtomic(SmartCardPath(r.id), mem);
        }
        SaveReaderLocked(r);
        return "";
    }
    if (!spec.psc.empty()) {
        return "--psc is for SLE cards only";
    }
    if (spec.busWidth != 0 && spec.busWidth != 1 && spec.busWidth != 4 && spec.busWidth != 8 &&
        spec.busWidth != 16) {
        return "--bus-width must be 1, 4, 8 or 16";
    }
    if (spec.sdVersion != 0 && spec.sdVersion != 2 && spec.sdVersion != 3) {
        return "--sd-version must be 2 or 3";
    }
    if (spec.capacityMb < 0 || spec.capacityMb > 4 * 1024 * 1024 || spec.sectors < 0 ||
        spec.sectors > (int64_t{1} << 32)) {
        return "card size out of range (at most 4 TiB, 2^32 sectors)";
    }
    int lun = -1;
    if (spec.lun >= 0) {
        if (spec.lun >= static_cast<int>(m.luns.size())) {
            return "reader " + r.id + " has no LUN " + std::to_string(spec.lun) + " (LUNs 0 to " +
                   std::to_string(m.luns.size() - 1) + ")";
        }
        if (r.luns[static_cast<size_t>(spec.lun)].card.Present()) {
            return "LUN " + std::to_string(spec.lun) + " of reader " + r.id + " already holds a " +
                   CardKindOf(r.luns[static_cast<size_t>(spec.lun)].card.kind)->name + " card";
        }
        if ((m.luns[static_cast<size_t>(spec.lun)].Accepts() & (1u << kind->group)) == 0) {
            return "LUN " + std::to_string(spec.lun) + " of reader " + r.id + " (" +
                   m.luns[static_cast<size_t>(spec.lun)].Label() + ") does not take a " +
                   kind->name + " card";
        }
        lun = spec.lun;
    } else {
        bool fits = false;
        for (size_t i = 0; i < m.luns.size(); ++i) {
            if ((m.luns[i].Accepts() & (1u << kind->group)) != 0) {
                fits = true;
                if (!r.luns[i].card.Present()) {
                    lun = static_cast<int>(i);
                    break;
                }
            }
        }
        if (lun < 0) {
            return fits ? "every slot of reader " + r.id + " that takes a " + kind->name +
                              " card is full"
                        : "reader " + r.id + " (" + m.name + ") has no slot for a " + kind->name +
                              " card";
        }
    }
    CardRecord card;
    card.kind = kind->code;
    card.wp = spec.wp || kind->writeProtected;
    card.bad = spec.bad && !spec.refuseWrites;
    card.refuseWrites = spec.refuseWrites;
    card.sectors =
        spec.sectors > 0
            ? static_cast<uint64_t>(spec.sectors)
            : static_cast<uint64_t>(spec.capacityMb > 0 ? spec.capacityMb : kind->defaultMb) * 2048;
    card.busWidth = static_cast<uint8_t>(spec.busWidth != 0 ? spec.busWidth : kind->busWidth);
    card.sdVersion = static_cast<uint8_t>(spec.sdVersion != 0 ? spec.sdVersion : kind->sdVersion);
    card.insertedAt = NowMs();
    // The card's sectors: a sparse image of its size.
    const std::string image = CardImagePath(r.id, lun);
    const int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(card.sectors * kSectorSize)) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        ::unlink(image.c_str());
        return "cannot create the card image " + image;
    }
    ::close(fd);
    RemoveTree(VolumeDir(r.id, lun));
    r.luns[static_cast<size_t>(lun)].card = card;
    for (ReaderRecord& o : all) {
        if (o.id == r.id) {
            o = r;
        }
    }
    MountCardsLocked(c, all, r);
    for (ReaderRecord& o : all) {
        if (o.id == r.id) {
            o = r;
        }
    }
    if (r.present) {
        UpdateBlockLocked(r, lun);
    }
    SaveReaderLocked(r);
    SaveConf(c);
    WriteMountInfoLocked(all);
    return "";
}

std::string World::Remove(const Address& at, const RemoveSpec& spec) {
    std::optional<CardKind> kind;
    if (!spec.all && spec.lun < 0) {
        kind = FindCardKind(spec.kind);
        if (!kind) {
            return "unknown card kind '" + spec.kind + "'";
        }
    }
    WorldLock lock(dir_, WorldLock::Mode::Exclusive);
    ReaderAt here;
    if (std::string err = LoadReaderAtLocked(lock, at, here); !err.empty()) {
        return err;
    }
    std::vector<ReaderRecord>& all = here.all;
    ReaderRecord& r = here.reader;
    std::vector<int> luns;
    bool smart = false;
    if (spec.all) {
        for (size_t i = 0; i < r.luns.size(); ++i) {
            if (r.luns[i].card.Present()) {
                luns.push_back(static_cast<int>(i));
            }
        }
        smart = r.sc.Present();
        if (luns.empty() && !smart) {
            return "reader " + r.id + " holds no card";
        }
    } else if (spec.lun >= 0) {
        if (spec.lun >= static_cast<int>(r.luns.size()) ||
            !r.luns[static_cast<size_t>(spec.lun)].card.Present()) {
            return "LUN " + std::to_string(spec.lun) + " of reader " + r.id + " holds no card";
        }
        luns.push_back(spec.lun);
    } else if (!kind->memory) {
        if (r.sc.kind != kind->code) {
            return "reader " + r.id + " holds no " + kind->name + " card";
        }
        smart = true;
    } else {
        for (size_t i = 0; i < r.luns.size(); ++i) {
            if (r.luns[i].card.kind == kind->code) {
                luns.push_back(static_cast<int>(i));
                break;
            }
        }
        if (luns.empty()) {
            return "reader " + r.id + " holds no " + kind->name + " card";
        }
    }
    for (const int lun : luns) {
        LunRecord& l = r.luns[static_cast<size_t>(lun)];
        l.card = CardRecord{};
        ++l.removals;
        ::unlink(CardImagePath(r.id, lun).c_str());
        RemoveTree(VolumeDir(r.id, lun));
        if (r.present) {
            UpdateBlockLocked(r, lun);
        }
    }
    if (smart) {
        r.sc = SmartCardRecord{};
        ::unlink(SmartCardPath(r.id).c_str());
    }
    for (ReaderRecord& o : all) {
        if (o.id == r.id) {
            o = r;
        }
    }
    SaveReaderLocked(r);
    WriteMountInfoLocked(all);
    return "";
}

std::string World::Button(const Address& at, bool pressed) {
    WorldLock lock(dir_, WorldLock::Mode::Exclusive);
    ReaderAt here;
    if (std::string err = LoadReaderAtLocked(lock, at, here); !err.empty()) {
        return err;
    }
    ReaderRecord& r = here.reader;
    if (!r.Model().hid) {
        return "reader " + r.id + " (" + r.model + ") has no HID button";
    }
    r.button = pressed;
    SaveReaderLocked(r);
    return "";
}

std::string World::SetFault(const Address& at, const std::string& op, const FaultSpec& spec) {
    if (!IsFaultOpName(op)) {
        return "unknown operation '" + op +
               "' (an export name such as ZURead10, a group: open, status, read, write, mem, "
               "efuse, eeprom, flash, reset, sle, misc, or *)";
    }
    if (spec.fail < 0 || spec.delayMs < 0 || spec.vanishAfter < 0) {
        return "fault counts and delays cannot be negative";
    }
    if (spec.fail == 0 && spec.delayMs == 0 && spec.vanishAfter == 0) {
        return "give --fail N, --delay-ms N or --vanish-after N (or --clear)";
    }
    WorldLock lock(dir_, WorldLock::Mode::Exclusive);
    ReaderAt here;
    if (std::string err = LoadReaderAtLocked(lock, at, here); !err.empty()) {
        return err;
    }
    const ReaderRecord* found = &here.reader;
    KeyValues kv;
    kv.Load(FaultsPath(found->id));
    if (spec.fail > 0) {
        kv.SetInt(op + ".fail", spec.fail);
    }
    if (spec.delayMs > 0) {
        kv.SetInt(op + ".delay_ms", spec.delayMs);
    }
    if (spec.vanishAfter > 0) {
        kv.SetInt(op + ".vanish_after", spec.vanishAfter);
    }
    kv.Save(FaultsPath(found->id));
    ResaveReaderLocked(found->id);
    return "";
}

std::string World::ClearFaults(const Address& at) {
    WorldLock lock(dir_, WorldLock::Mode::Exclusive);
    ReaderAt here;
    if (std::string err = LoadReaderAtLocked(lock, at, here); !err.empty()) {
        return err;
    }
    const ReaderRecord* found = &here.reader;
    ::unlink(FaultsPath(found->id).c_str());
    ResaveReaderLocked(found->id);
    return "";
}

FaultOutcome World::TakeFault(const std::string& id, const char* op) {
    FaultOutcome out;
    struct stat st {};
    if (::stat(FaultsPath(id).c_str(), &st) != 0 || st.st_size == 0) {
        return out;  // the common case: no knob set
    }
    const std::string names[3] = {op, FaultGroupOf(op), "*"};
    {
        KeyValues peek;
        peek.Load(FaultsPath(id));
        bool relevant = false;
        for (const auto& n : names) {
            relevant = relevant || peek.Has(n + ".fail") || peek.Has(n + ".delay_ms") ||
                       peek.Has(n + ".vanish_after");
        }
        if (!relevant) {
            return out;
        }
    }
    WorldLock lock(dir_, WorldLock::Mode::Exclusive);
    KeyValues kv;
    if (!lock.Held() || !kv.Load(FaultsPath(id))) {
        return out;
    }
    for (const auto& n : names) {
        const int64_t delay = kv.GetInt(n + ".delay_ms");
        out.delayMs = std::max(out.delayMs, delay);
        if (!out.fail) {
            const int64_t fail = kv.GetInt(n + ".fail");
            if (fail > 0) {
                out.fail = true;
                if (fail == 1) {
                    kv.Erase(n + ".fail");
                } else {
                    kv.SetInt(n + ".fail", fail - 1);
                }
            }
        }
        const int64_t vanish = kv.GetInt(n + ".vanish_after");
        if (vanish > 0) {
            if (vanish == 1) {
                kv.Erase(n + ".vanish_after");
                out.vanish = true;
            } else {
                kv.SetInt(n + ".vanish_after", vanish - 1);
            }
        }
    }
    if (kv.Empty()) {
        ::unlink(FaultsPath(id).c_str());
        ResaveReaderLocked(id);  // back to the path without knobs
    } else {
        kv.Save(FaultsPath(id));
    }
    return out;
}

std::string World::ChangeSettings(std::optional<double> timeScale, std::optional<int> readyMs,
                                  std::optional<int> resetMs) {
    if (timeScale && !(*timeScale > 0)) {
        return "--time-scale must be above 0";
    }
    if ((readyMs && *readyMs < 0) || (resetMs && *resetMs < 0)) {
        return "times cannot be negative";
    }
    WorldLock lock(dir_, WorldLock::Mode::Exclusive);
    Conf c;
    if (!lock.Held() || !LoadConf(c)) {
        return "not a world: " + dir_;
    }
    if (timeScale) {
        c.settings.timeScale = *timeScale;
    }
    if (readyMs) {
        c.settings.readyMs = *readyMs;
    }
    if (resetMs) {
        c.settings.resetMs = *resetMs;
    }
    SaveConf(c);
    return "";
}

}  // namespace qmv::sim
