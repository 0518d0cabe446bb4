#pragma once

// The logical units of the USB mass-storage card readers the kernel knows,
// read from sysfs: every SCSI direct-access device with removable media whose
// ancestors hold a USB interface of the mass-storage class, whatever its
// vendor. Nothing is opened; a scan reads the tree afresh.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qmv::stdreader {

struct StdLun {
    std::string scsiNode;   // the SCSI device below the sysfs root, "devices/.../0:0:0:1"
    std::string usbDevice;  // the reader's USB device node, "devices/.../1-1/1-1.2"
    uint32_t lun = 0;
    uint32_t lunCount = 1;  // SCSI devices on the reader's target
    uint16_t vid = 0xFFFF;
    uint16_t pid = 0xFFFF;
    uint16_t bcdDevice = 0xFFFF;
    std::string blockName;  // "sdb"; empty without the disk driver
    std::string sgName;     // "sg1"; empty without the SCSI generic driver
    std::string vendor;     // INQUIRY vendor and product, as the kernel keeps them
    std::string model;
};

// The slot kinds of the status record: the card type codes that a slot of
// that kind takes (several for a combined slot such as "SD/MMC" or
// "SM/xD-Picture"). 0xFF: the product text names no slot.
inline constexpr uint8_t kSlotCf = 0;
inline constexpr uint8_t kSlotSm = 1;
inline constexpr uint8_t kSlotSd = 2;
inline constexpr uint8_t kSlotMs = 3;
inline constexpr uint8_t kSlotXd = 4;
inline constexpr uint8_t kSlotUnknown = 0xFF;

// What a reader's INQUIRY product text says about its slot: the words
// "SD", "MMC", "microSD", "TF", "SDHC", "SDXC" name an SD slot; "CF",
// "CompactFlash", "Compact Flash" a CF slot; "MS", "MS-Pro", "MemoryStick", "M2" a Memory
// Stick slot; "xD", "xD-Picture" an xD slot; "SM", "SmartMedia" an SM slot
// (an "SM/xD" slot is an xD slot that takes SM cards too). Words are split at
// anything that is not a letter or a digit, compared without case.
struct SlotNames {
    uint8_t kind = kSlotUnknown;  // the first kind named
    uint32_t mask = 0;            // every kind named, bit per type code
    bool mmc = false;             // "MMC" named
};
SlotNames SlotOfProduct(const std::string& product);

// Every card-reader LUN below `sysRoot` ("/sys"), in the order the library
// numbers them: readers by bus and port path, then by LUN.
std::vector<StdLun> ScanLuns(const std::string& sysRoot);

// The LUN whose SCSI node is `scsiNode`, if it is still there.
std::optional<StdLun> FindLun(const std::string& sysRoot, const std::string& scsiNode);

}  // namespace qmv::stdreader
