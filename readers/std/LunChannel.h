#pragma once

// One open disk interface of a standard card reader: a LUN, talked to with
// standard SCSI commands. Each operation returns what its export of
// libZuCRLib.so returns (1 success, 0 failure).
//
// Commands go through the LUN's SCSI generic node (else its block node),
// opened on the first command, not when the channel is opened: the station
// opens and closes the interfaces of other readers while it looks for its
// own, and those must not be touched. Every status read first opens and
// closes the LUN's block node, because opening a removable disk is when the
// kernel looks at its medium again (the unit attention of a new card, its
// size, its partitions); the library's own command after that would
// otherwise take the news away from it. The block node is not kept open: the
// kernel locks the slot of a removable disk while it is open.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "readers/std/LunScan.h"
#include "readers/std/ScsiCommands.h"

namespace qmv::stdreader {

// Registers of the reader chip's error counter that the station uses around
// the burn-in: writing the arm value clears it, reading two bytes gives the
// count (little-endian). A standard reader has no such counter; the library
// keeps one per LUN: the sector commands that failed since it was armed.
inline constexpr uint16_t kErrorCountArm = 0xFE34;
inline constexpr uint16_t kErrorCount = 0xFE30;
inline constexpr uint16_t kErrorCountArmB = 0xFE25;
inline constexpr uint16_t kErrorCountB = 0xFE21;

class LunChannel {
public:
    // How a channel reaches its LUN.
    struct Access {
        // Opens the node for commands; null with `error` (errno) when it
        // cannot be opened.
        std::function<std::unique_ptr<ScsiTransport>(const StdLun&, int& error)> open;
        // Lets the kernel look at the medium (opens and closes the block
        // node); 0, or the errno of the open.
        std::function<int(const StdLun&)> look;
    };
    // The device nodes under /dev: commands through /dev/sgN, else /dev/sdX.
    static Access DeviceNodes();

    LunChannel(StdLun lun, Access access);
    ~LunChannel();
    LunChannel(const LunChannel&) = delete;
    LunChannel& operator=(const LunChannel&) = delete;

    const StdLun& Lun() const { return lun_; }

    // The 16-byte status record: vendor and product ID (bytes 0-3), LUN (4),
    // slot kind from the product text (5), number of LUNs (6), bcdDevice
    // (7-8), card present (9), ready (12). 0 when the reader is gone.
    int32_t ReadStatus(uint8_t* buffer, uint32_t bytes);
    int32_t TestUnitReady();
    int32_t Inquiry(uint8_t* buffer, uint32_t bytes);
    // Bytes 0-3 the last LBA, 4-7 the block length, big-endian; a card of
    // more than 2^32 sectors reports 0xFFFFFFFF as its last LBA.
    int32_t ReadCapacity(uint8_t* buffer, uint32_t bytes);
    // The mode parameter header (write protection in bit 7 of byte 2) and
    // what follows, `length` bytes at most.
    int32_t ModeSense6(uint32_t length, uint8_t* buffer, uint32_t bytes);
    int32_t Read(uint32_t lba, uint32_t count, uint8_t* buffer, uint32_t bytes);
    int32_t Write(uint32_t lba, uint32_t count, const uint8_t* buffer, uint32_t bytes);
    // What can be told of the card without the chip's help: the slot's kind
    // from the product text; where a slot takes several kinds ("SD/MMC",
    // "SM/xD") and the expected one is among them, that one. The detail of
    // an SD card by its capacity (SD up to 2 GiB, SDHC up to 32 GiB, SDXC);
    // MMC only when expected in a slot that names it; a Memory Stick above
    // 128 MiB is an MS PRO. 0 without a ready card.
    int32_t GetCardType(uint8_t* type, uint8_t* detail, uint8_t* third);
    // Only the error counter's registers (above); any other register fails.
    int32_t ReadMem(uint16_t address, uint32_t count, uint8_t* buffer, uint32_t bytes);
    int32_t WriteMem(uint16_t address, uint32_t count, const uint8_t* buffer, uint32_t bytes);

private:
    enum class Medium { Ready, BecomingReady, Absent, Gone };

    // The transport, opened if there is none; null when the node cannot be
    // opened.
    ScsiTransport* TransportLocked();
    Medium ProbeLocked();
    // A failed sector command counts on the LUN's error counter; a gone
    // device drops the transport.
    void NoteFailureLocked(const ScsiResult& r);

    StdLun lun_;
    Access access_;
    std::mutex mu_;  // the fields below; one command at a time per channel
    std::unique_ptr<ScsiTransport> transport_;
    bool wrote_ = false;
};

}  // namespace qmv::stdreader
