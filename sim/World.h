#pragma once

// A simulated production line: a directory holding a fake sysfs tree (sys/),
// a mount table (mountinfo), one folder per plugged reader with its state and
// chip memories, card images and volumes. docs/simulation.md describes the
// layout. Every change goes through World under the world's exclusive lock;
// the station reads sys/ and mountinfo without it, which is safe because every
// file is replaced whole and every device directory appears and disappears by
// one rename.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/DevNode.h"
#include "sim/ReaderModels.h"
#include "sim/WorldLock.h"

namespace qmv::sim {

// The environment variable through which the simulated library finds its world.
inline constexpr const char* kWorldEnv = "QMV_SIM_WORLD";

inline constexpr int kMaxHubs = 32;
inline constexpr int kMaxPorts = 15;
inline constexpr int kMaxPcieSlots = 8;
inline constexpr uint32_t kSectorSize = 512;
inline constexpr uint32_t kEfuseSize = 16;
inline constexpr uint32_t kEepromSize = 512;
inline constexpr uint32_t kRegisterSpace = 0x10000;

// The chip memories in a reader's folder. They keep their inode for the life
// of the reader (written in place, under the world lock), so a process may
// hold them open.
inline constexpr const char* kEfuseFile = "efuse.bin";
inline constexpr const char* kEepromFile = "eeprom.bin";
inline constexpr const char* kFlashFile = "flash.bin";
inline constexpr const char* kRegistersFile = "registers.bin";

struct WorldSettings {
    double timeScale = 1.0;  // simulated timings are divided by it
    int readyMs = 300;       // a card's logical unit is ready this long after insertion
    int resetMs = 1500;      // a reset reader is away from the bus this long
};

struct HubRecord {
    int number = 0;
    int parent = 0;  // 0 for a root hub
    int parentPort = 0;
    int ports = 0;
    bool usb11 = false;
    int bus = 0;
    int devnum = 1;
    std::string name;  // "usb1" or "1-3"
    std::string path;  // below the sysfs root: "devices/..."
};

// The world's hub numbers in the order the station lists hubs: root hubs by
// bus number, then external hubs by bus number and port path ("1-2" before
// "1-2.7" before "1-10"), whatever order they were added in.
std::vector<int> StationHubOrder(const std::vector<HubRecord>& hubs);

// A USB device that is not a reader (a camera, a keyboard, a stick).
struct ForeignRecord {
    int hub = 0;
    int port = 0;
    uint16_t vid = 0;
    uint16_t pid = 0;
    std::string cls;  // vendor, video, hid, storage
    int devnum = 0;
    std::string path;
};

struct CardRecord {
    int kind = -1;  // card type code; -1: no card
    bool wp = false;
    bool bad = false;           // returns corrupted data
    bool refuseWrites = false;  // refuses every write
    uint64_t sectors = 0;
    uint8_t busWidth = 0;
    uint8_t sdVersion = 0;
    int64_t insertedAt = 0;  // when the reader last saw it arrive (ms)
    int drive = 0xFF;        // drive index of its volume while mounted
    int mountId = 0;         // mount table id while mounted, else 0
    bool Present() const { return kind >= 0; }
};

struct LunRecord {
    std::string disk;  // block device name, "sdb"
    int major = 0;
    int minor = 0;
    uint32_t removals = 0;  // cards taken out of this slot so far
    CardRecord card;
};

// The smart-card slot: SLE memory cards and processor cards.
struct SmartCardRecord {
    int kind = -1;
    std::array<uint8_t, 3> psc{0xFF, 0xFF, 0xFF};
    int errorsLeft = 0;
    bool powered = false;
    bool verified = false;
    int64_t insertedAt = 0;
    bool Present() const { return kind >= 0; }
};

struct ReaderRecord {
    std::string id;  // "r1"
    std::string model;
    bool pcie = false;
    int hub = 0;
    int port = 0;
    int slot = 0;         // PCIe slot
    uint16_t usbVid = 0;  // --usb-device override; 0: the model's IDs
    uint16_t usbPid = 0;
    // The IDs of the EEPROM's information block, taken when the reader last
    // came back into its FLASH code; 0 when it had none (or runs its ROM code).
    uint16_t eepromVid = 0;
    uint16_t eepromPid = 0;
    bool present = true;   // false while away after a reset
    int64_t returnAt = 0;  // when it comes back
    bool rom = false;      // running its ROM code
    uint32_t gen = 1;      // counts appearances; a handle dies with its generation
    int bus = 0;
    int devnum = 0;
    int host = 0;           // SCSI host number
    bool highSpeed = true;  // on a USB 2.0 hub (USB speed code 2), else full speed
    std::string path;       // the USB or PCI device node below the sysfs root; "" while away
    std::vector<LunRecord> luns;
    SmartCardRecord sc;
    bool button = false;  // pressed
    bool ledCommand = false;
    bool ledRegister = false;
    uint8_t ldo = 0x0A;
    uint32_t errors = 0;     // the chip's error counter
    bool efuseBusy = false;  // the next read of 0xFE7D reports busy
    int dmWritePos = -1;     // download-mode write cursor and sequence
    int dmWriteSeq = -1;
    int dmVerifyPos = -1;
    int dmVerifySeq = -1;
    uint32_t resets = 0;
    // Fault knobs are set (the reader has a faults file). Every save of the
    // state records it, so the library looks at the faults file only then.
    bool faultKnobs = false;

    const ReaderModel& Model() const;
    // What the reader enumerates with: the EEPROM's IDs, else the
    // --usb-device ones, else the model's; ROM code always reports kRomPid.
    uint16_t Vid() const;
    uint16_t Pid() const;
    uint16_t Firmware() const;
    bool LedOn() const { return ledCommand || ledRegister; }
    // Position key as the station computes it with every hub listed: its hub's
    // position in StationHubOrder, shifted left by 8, plus the port; a PCIe
    // reader's instance.
    uint32_t PositionKey(const std::vector<HubRecord>& hubs) const;
    // Node of the mass-storage interface (USB) or the PCI device; "" while away.
    std::string StorageNode() const;
    std::string CcidNode() const;
    std::string LunNode(int lun) const;
};

// Where a command acts: a USB port, or a PCIe slot when slot is above 0.
struct Address {
    int hub = 0;
    int port = 0;
    int slot = 0;
    std::string Text() const;
};

struct InsertSpec {
    std::string kind;  // card type name or code
    bool wp = false;
    bool bad = false;
    bool refuseWrites = false;
    int64_t capacityMb = 0;  // 0: the kind's default
    int64_t sectors = 0;     // exact size in sectors; overrides capacityMb
    int lun = -1;            // -1: first free slot that takes the card
    int busWidth = 0;
    int sdVersion = 0;
    std::string psc;  // six hex digits, SLE cards
};

struct RemoveSpec {
    std::string kind;  // remove the card of this kind
    bool all = false;
    int lun = -1;
};

struct FaultSpec {
    int fail = 0;         // the next n calls fail
    int delayMs = 0;      // every call is slowed down (simulated ms)
    int vanishAfter = 0;  // the reader is unplugged after n calls
};

struct FaultOutcome {
    bool fail = false;
    int64_t delayMs = 0;  // simulated ms
    bool vanish = false;  // unplug after this call
};

// Fault knobs name an export, a group of exports, or "*".
bool IsFaultOpName(const std::string& name);
// The group an export belongs to ("read", "write", "status", ...).
const char* FaultGroupOf(const char* exportName);
// Every name a fault knob takes: "*", the groups, then every export by group.
std::vector<std::string> FaultOpNames();

class World {
public:
    explicit World(const std::string& dir);

    // Creates a world with `hubs` root hubs of `ports` ports each. "" or an error.
    static std::string Create(const std::string& dir, int hubs, int ports, bool usb11,
                              double timeScale);
    bool IsWorld() const;
    const std::string& Dir() const { return dir_; }

    std::string SysRoot() const { return dir_ + "/sys"; }
    std::string ReaderDir(const std::string& id) const { return dir_ + "/readers/" + id; }
    std::string EfusePath(const std::string& id) const { return ChipPath(id, kEfuseFile); }
    std::string EepromPath(const std::string& id) const { return ChipPath(id, kEepromFile); }
    std::string FlashPath(const std::string& id) const { return ChipPath(id, kFlashFile); }
    std::string RegistersPath(const std::string& id) const { return ChipPath(id, kRegistersFile); }
    std::string ChipPath(const std::string& id, const char* file) const {
        return ReaderDir(id) + "/" + file;
    }
    std::string StatePath(const std::string& id) const { return ReaderDir(id) + "/state"; }
    std::string FaultsPath(const std::string& id) const { return ReaderDir(id) + "/faults"; }
    std::string CardImagePath(const std::string& id, int lun) const;
    std::string SmartCardPath(const std::string& id) const {
        return ReaderDir(id) + "/cards/smartcard.bin";
    }
    std::string VolumeDir(const std::string& id, int lun) const;

    // Tool operations: each validates everything first and changes nothing on
    // error. They return "" or a message for the operator.
    std::string AddHub(int parentHub, int port, int ports, bool usb11, int* number);
    std::string PlugReader(const Address& at, const std::string& model, uint16_t vid, uint16_t pid,
                           std::string* id);
    std::string PlugForeign(int hub, int port, uint16_t vid, uint16_t pid, const std::string& cls);
    std::string Unplug(const Address& at);
    // Takes the reader at `at` out and plugs a new one of `model` in its
    // place in one step, faster than any poll (an operator swapping readers).
    std::string SwapReader(const Address& at, const std::string& model, std::string* id);
    // The USB ports that hold nothing, hubs in number order, ports from 1.
    std::vector<Address> FreeUsbPorts();
    std::string Insert(const Address& at, const InsertSpec& spec);
    std::string Remove(const Address& at, const RemoveSpec& spec);
    std::string Button(const Address& at, bool pressed);
    std::string SetFault(const Address& at, const std::string& op, const FaultSpec& spec);
    std::string ClearFaults(const Address& at);
    std::string ChangeSettings(std::optional<double> timeScale, std::optional<int> readyMs,
                               std::optional<int> resetMs);
    std::string ShowJson(std::string* json);
    std::string FindReaderId(const Address& at, std::string* id);

    // Library side.
    WorldSettings Settings() const;
    double TimeScale() const;
    // Every reader folder of the world (shared lock), sorted by bus, hub, port.
    std::vector<ReaderRecord> Readers();
    // Reads one reader's state without a lock (the file is replaced whole).
    bool LoadReader(const std::string& id, ReaderRecord& out) const;
    // Parses the text of a reader's state file; false if it is not one.
    static bool ParseReader(std::string_view text, ReaderRecord& out);
    // Brings back every reader whose reset absence is over. Cheap when none is.
    void ApplyDueReturns();
    // Finishes the plugs and unplugs of processes killed in the middle of
    // one (the next process that loads the library, or the tool, does), so
    // the station never sees a node the world no longer counts.
    void Repair();
    // Runs `change` on the reader under the exclusive lock and saves it when
    // `change` returns true. False if the reader is gone.
    template <typename F>
    bool UpdateReader(const std::string& id, F&& change);
    // Sends the reader away from the bus for the reset time; it comes back
    // running its ROM code (rom) or its FLASH code. Under the exclusive lock.
    bool ResetReader(const std::string& id, uint32_t gen, bool rom, int64_t* returnAt);
    // Unplugs a reader by id (a fault knob that makes it vanish).
    void UnplugById(const std::string& id);
    // Takes one call of `op` off the reader's fault knobs.
    FaultOutcome TakeFault(const std::string& id, const char* op);

    // Helpers that expect the exclusive lock to be held. Saving the state
    // also records whether the reader has fault knobs.
    bool SaveReaderLocked(const ReaderRecord& r) const;
    // `registersFd`: the register file held open by the caller, else -1.
    void RecomputeLedLocked(ReaderRecord& r, int registersFd = -1) const;

private:
    // The state of `r` in the reader folder `folder` (one being built aside).
    bool SaveReaderInLocked(const ReaderRecord& r, const std::string& folder) const;
    // Saves the reader's state again after its faults file changed.
    void ResaveReaderLocked(const std::string& id) const;
    // Tells every process of the library that the reader's state file was
    // replaced, put aside or removed (its change stamp); after the change.
    void StampReaderLocked(const std::string& id) const;
    struct Conf;
    // Finishes what a process killed during a plug or an unplug left: a
    // reader being unplugged (its state already put aside) loses its node
    // and folder, folders half built or half removed go, and a reader whose
    // state says it is on the bus while its node is gone is unplugged.
    // Called before a plug, an unplug or a swap; the places of the readers
    // whose unplug it finished.
    std::vector<Address> RepairLocked(Conf& c);
    bool LoadConf(Conf& c) const;
    bool SaveConf(const Conf& c) const;
    std::vector<ReaderRecord> ReadersUnlocked() const;
    std::string ResolveLocked(const Conf& c, const std::vector<ReaderRecord>& readers,
                              const Address& at, const ReaderRecord** reader) const;
    // Under the exclusive lock: the world's configuration, every reader and a
    // copy of the reader at `at`; an error text when the world cannot be read
    // or no reader is there.
    struct ReaderAt;
    std::string LoadReaderAtLocked(const WorldLock& lock, const Address& at, ReaderAt& out) const;
    std::string PortOccupantLocked(const Conf& c, const std::vector<ReaderRecord>& readers, int hub,
                                   int port) const;
    // The error text when hub/port names no USB port of the world, or no free one.
    std::string UsbPortErrorLocked(const Conf& c, int hub, int port) const;
    std::string FreeUsbPortErrorLocked(const Conf& c, const std::vector<ReaderRecord>& readers,
                                       int hub, int port) const;
    void AppearLocked(Conf& c, std::vector<ReaderRecord>& all, ReaderRecord& r);
    // The record of a reader leaving the bus; its sysfs node goes too unless
    // the caller removes it later.
    void DisappearLocked(ReaderRecord& r, bool removeNode = true);
    void UnplugLocked(Conf& c, ReaderRecord& r);
    // The part of an unplug after the state is put aside: the node, the
    // folder and the volumes go.
    void FinishUnplugLocked(const ReaderRecord& r);
    std::string PlugReaderLocked(Conf& c, std::vector<ReaderRecord>& all, const Address& at,
                                 const std::string& model, uint16_t vid, uint16_t pid,
                                 std::string* id);
    void MountCardsLocked(Conf& c, std::vector<ReaderRecord>& all, ReaderRecord& r);
    void WriteMountInfoLocked(const std::vector<ReaderRecord>& readers) const;
    void InitRegistersLocked(const ReaderRecord& r) const;
    // sysfs
    void BuildRootHubLocked(const HubRecord& h) const;
    void BuildExternalHubLocked(const HubRecord& h) const;
    void BuildForeignLocked(const ForeignRecord& f, const HubRecord& h) const;
    void BuildReaderNodeLocked(const ReaderRecord& r, const HubRecord* hub) const;
    // The links of bus/, class/block, block/, dev/block and WORLD/dev to a
    // reader's node, made anew.
    void LinkReaderNodeLocked(const ReaderRecord& r) const;
    std::vector<std::string> ReaderNodeLinks(const ReaderRecord& r) const;
    void UnlinkReaderNodeLocked(const ReaderRecord& r) const;
    void RemoveReaderNodeLocked(const ReaderRecord& r) const;
    // A reset reader's node leaves the bus by one rename into sys/.away/<id>
    // and comes back by another, with what its return changes rewritten
    // (`before`: the reader as it was parked). False, with nothing parked
    // left, when there is no such node or it is not as it was parked: the
    // node is then built anew.
    std::string ParkedNodePath(const std::string& id) const;
    void ParkReaderNodeLocked(const ReaderRecord& r) const;
    bool UnparkReaderNodeLocked(const ReaderRecord& before, const ReaderRecord& r,
                                const HubRecord* hub) const;
    void RemoveNodeLocked(const std::string& path, const std::vector<std::string>& links) const;
    void UpdateBlockLocked(const ReaderRecord& r, int lun) const;
    std::string UsbDeviceName(const Conf& c, int hub, int port) const;

    std::string dir_;
};

template <typename F>
bool World::UpdateReader(const std::string& id, F&& change) {
    WorldLock lock(dir_, WorldLock::Mode::Exclusive);
    if (!lock.Held()) {
        return false;
    }
    ReaderRecord r;
    if (!LoadReader(id, r)) {
        return false;
    }
    if (change(r)) {
        SaveReaderLocked(r);
    }
    return true;
}

}  // namespace qmv::sim
