#pragma once

// What a simulated reader does when the reader library talks to it: one open
// channel (disk, storage or smart-card interface) and the operations the
// exports of libZuCRLib.so map onto. Each operation returns what its export
// returns (non-zero for success, 0 for failure).

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/DevNode.h"
#include "sim/World.h"

namespace qmv::sim {

enum class InterfaceKind { Disk, Storage, Ccid };

// One interface the library can open.
struct SimInterface {
    std::string readerId;
    uint32_t gen = 0;
    InterfaceKind kind = InterfaceKind::Disk;
    int lun = 0;  // disk interfaces
    bool pcie = false;
    std::string node;  // its device node below the sysfs root
    DevInst instance = 0;
};

// The interfaces of one kind on one bus, in the order the library numbers
// them: readers by bus position (hub, port or slot), then by LUN.
std::vector<SimInterface> ListInterfaces(World& world, bool pcie, InterfaceKind kind);

// Lets the world bring reset readers back on time while this process runs:
// a thread that sleeps until the next return is due.
void ScheduleReturn(const std::string& worldDir, int64_t atMs);

class ReaderFiles;

// The operations live in a file per group: the channel itself in
// ReaderDevice.cpp, then ReaderScsi.cpp, ReaderChipMemory.cpp,
// ReaderFlash.cpp and ReaderSleCards.cpp, as marked below; ReaderFiles.h
// holds what the process keeps open of a reader's files.
class ReaderChannel {
public:
    ReaderChannel(const std::string& worldDir, SimInterface itf);
    ReaderChannel(const ReaderChannel&) = delete;
    ReaderChannel& operator=(const ReaderChannel&) = delete;

    const SimInterface& Interface() const { return itf_; }
    World& GetWorld() { return world_; }
    double TimeScale() const { return scale_; }

    // Identity and SCSI, the card slots (ReaderScsi.cpp).
    int32_t Inquiry(uint8_t* buffer, uint32_t bytes);
    int32_t SetScsiOpLun(uint8_t lun);
    uint32_t GetPath();
    int32_t GetLunDrive(uint8_t* table, uint32_t bytes);
    int32_t Read(uint32_t lba, uint32_t count, uint8_t* buffer, uint32_t bytes);
    int32_t Write(uint32_t lba, uint32_t count, const uint8_t* buffer, uint32_t bytes);
    int32_t TestUnitReady();
    int32_t ReadCapacity(uint8_t* buffer, uint32_t bytes);
    int32_t ModeSense6(uint32_t length, uint8_t* buffer, uint32_t bytes);
    int32_t ReadStatus(uint8_t* buffer, uint32_t bytes);
    int32_t PpStatus(uint8_t* buffer, uint32_t bytes);
    int32_t CardStatus(uint8_t* buffer, uint32_t bytes);
    int32_t GetCardType(uint8_t* type, uint8_t* detail, uint8_t* third);
    int32_t GetBusWidth(uint8_t* buffer, uint32_t bytes);
    int32_t SetLed(uint32_t on, uint32_t on2);

    // Chip memory (ReaderChipMemory.cpp).
    int32_t ReadMem(uint16_t address, uint32_t count, uint8_t* buffer, uint32_t bytes);
    int32_t WriteMem(uint16_t address, uint32_t count, const uint8_t* buffer, uint32_t bytes);
    int32_t ReadEeprom(uint32_t length, uint8_t* buffer, uint32_t bytes);
    int32_t WriteEeprom(uint32_t length, const uint8_t* buffer, uint32_t bytes);
    int32_t ReadEfuse(uint32_t offset, uint32_t length, uint8_t* buffer);
    int32_t WriteEfuse(uint32_t offset, uint32_t length, const uint8_t* buffer);
    int32_t ReadLdo(uint8_t* buffer, uint32_t bytes);
    int32_t WriteLdo(uint8_t value);

    // Resets (ReaderFlash.cpp). `how`: the code the reader comes back with.
    enum class ResetTo { BootFlag, Rom, Flash };
    int32_t Reset(ResetTo how, uint8_t* buffer, uint32_t bytes);

    // FLASH (ReaderFlash.cpp). `family` is the family the operation belongs to.
    int32_t EraseFlash(int family);
    int32_t WriteFlash(int family, uint32_t offset, uint32_t length, const uint8_t* buffer,
                       uint32_t bytes);
    int32_t ReadFlash(int family, uint32_t offset, uint32_t length, uint8_t* buffer,
                      uint32_t bytes);
    int32_t DmGetPid(uint16_t* pid);
    int32_t DmBlock(bool verify, const uint8_t* block, uint32_t length);

    // Synchronous memory cards (ReaderSleCards.cpp). `type` is 4442 or 4428.
    int32_t SleInit();
    int32_t SleUninit();
    int32_t SleGetCardType(uint32_t* identity);
    int32_t SscGetStatus(uint8_t* buffer, uint32_t bytes);
    int32_t SleRead(int type, uint32_t address, uint32_t length, uint8_t* buffer);
    int32_t SleWrite(int type, uint32_t address, uint32_t length, const uint8_t* buffer);
    int32_t SleVerifyPsc(int type, const uint8_t* psc);
    int32_t SleChangePsc(int type, const uint8_t* psc);

    // Starts one call of the export `op`, before any operation above: looks
    // once at the reader's state file (one stat; it is parsed again only
    // when it was replaced) and takes the call off the reader's fault knobs
    // when it has any. The operation then works on that state or a newer one.
    FaultOutcome BeginCall(const char* op);
    // Takes one call of an opener off the reader's fault knobs. An opener
    // reads no state of the reader, so it looks at the faults file itself.
    FaultOutcome TakeOpenFault(const char* op);
    // The reader leaves the line (a fault knob).
    void Vanish();

private:
    // The reader's state as the current call sees it, if this channel's
    // appearance of the reader lives. No system call.
    bool LoadLive(std::shared_ptr<const ReaderRecord>& r) const;
    int CurrentLun() const;
    bool CardReady(const CardRecord& card) const;
    // The reader's chip memories, held open by its ReaderFiles; use them
    // under the world lock.
    static constexpr int kChipEfuse = 0;
    static constexpr int kChipEeprom = 1;
    static constexpr int kChipFlash = 2;
    static constexpr int kChipRegisters = 3;
    int ChipFd(int chip);
    // What a read of the register gives, from the byte the register file holds.
    uint8_t ReadRegisterLocked(ReaderRecord& r, uint16_t address, uint8_t raw, bool& changed);
    void WriteRegisterLocked(ReaderRecord& r, uint16_t address, uint8_t value, bool& changed);
    bool FlashValid();
    void CountError();

    World world_;
    SimInterface itf_;
    WorldSettings settings_;
    double scale_ = 1;
    std::shared_ptr<ReaderFiles> files_;  // shared with the other channels on the reader
    std::atomic<int> opLun_{0};
    mutable std::mutex mu_;  // the fields below
    std::array<bool, 8> sawCard_{};
    std::array<uint32_t, 8> seenRemovals_{};
};

}  // namespace qmv::sim
