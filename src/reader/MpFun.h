#pragma once

#include <cstdint>
#include <string>

#include "platform/DevNodeRegistry.h"
#include "reader/ReaderChannel.h"
#include "reader/WorkerServices.h"
#include "reader/ZuFun.h"

namespace qmv {

// Device opening: a worker's channel to its own reader. A reader offers a
// disk interface per LUN, a storage interface (LUNs chosen by command) and,
// with a smart-card slot, a smart-card reader interface; the library numbers
// the interfaces of one kind across all attached readers, so opening means
// trying them in order and keeping the first whose device node is the
// worker's reader (`m_devInst`) or lies below it. Opening closes the channel
// that was open before. Operations return 1 on success and 0 on failure
// unless said otherwise; none posts a message except MP_GetDriveIndex.
class CMpFun {
public:
    // `registry` resolves device instances of the station's sysfs root (the
    // parent walk and the volume lookup).
    CMpFun(ReaderChannel& channel, WorkerServices& services,
           DevNodeRegistry& registry = DevNodeRegistry::Instance());

    // Openers by instance: try interfaces from `index` on (normally 0) and
    // keep the first that belongs to the reader; `index` is left at the kept
    // one. Disk and storage interfaces of the bus that `Phy Type` names at
    // this moment (0 USB, 1 PCIe, anything else none); the smart-card reader
    // interface on any bus. Open type 3, 4 or 5.
    int32_t MP_OpenVklDisk(uint32_t& index);
    int32_t MP_OpenVklStor(uint32_t& index);
    int32_t MP_OpenVklCcid(uint32_t& index);

    // The storage interface, else the disk interface (chip steps).
    int32_t MP_OpenScsiDevEx();
    // Storage, else disk, else smart-card reader interface (synchronous cards).
    int32_t MP_OpenSleDevEx();
    // The channel of one LUN: the storage interface addressed to it (1 even
    // when the reader has no such LUN), else the disk interface of that LUN.
    int32_t MP_OpenLunEx(uint8_t lun);
    // The disk interface whose status reports `lun`; a status result other
    // than 1 at another LUN ends the search with that result.
    int32_t VKLDISK_OpenLun(uint8_t lun);

    // Retries of the above: MP_OpenScsiDevEx 2 times 128 ms apart; 96 times
    // 512 ms apart after a reset, while the reader comes back; MP_OpenLunEx
    // and MP_OpenSleDevEx 2 times 128 ms apart. An attempt counts only when
    // it returns exactly 1; a stop request after a failed attempt gives 0 at
    // once; otherwise the last attempt's result.
    int32_t MP_OpenScsiDev();
    int32_t MP_WaitScsiDev();
    int32_t MP_OpenLun(uint8_t lun);
    int32_t MP_OpenSleDev();

    // The root directory of the volume of `lun`, where the system mounted the
    // card; empty when there is none. The block device of the LUN is looked
    // up in sysfs below the open channel's node (else below the reader's),
    // its mount point (or a partition's) in the mount table. Two looks, each after 1024 ms; the
    // first root that answers MP_IsDriveReady is returned, else whatever the
    // second look found. A stop request posts "User Cancel!" and ends it.
    std::string MP_GetDriveIndex(uint8_t lun);
    // Non-zero when the file system at `root` answers (statvfs): up to four
    // attempts 128 ms apart. An empty root is 0 without asking the system.
    int32_t MP_IsDriveReady(const std::string& root);

    bool IsVklDisk() const { return m_zu.IsVklDisk(); }
    bool IsVklStor() const { return m_zu.IsVklStor(); }

private:
    enum class Kind { Disk, Stor, Ccid };

    int32_t OpenByInstance(Kind kind, uint32_t& index);
    // Whether the interface node `inst` is the worker's reader or below it.
    bool BelongsToReader(DevInst inst);
    // One look for the volume root of `lun`; empty when there is none.
    std::string LookupVolumeRoot(uint8_t lun);

    ReaderChannel& m_ch;
    WorkerServices& m_svc;
    DevNodeRegistry& m_registry;
    CZuFun m_zu;
};

}  // namespace qmv
