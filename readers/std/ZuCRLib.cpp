// The reader library for standard USB mass-storage card readers: the 62
// exports of libZuCRLib.so over the kernel's SCSI disks. It finds the readers
// in /sys (any vendor), offers one disk interface per LUN and talks to it
// with standard SCSI commands through SG_IO. There is no storage interface,
// no smart-card interface and no PCIe reader; the reader chip's own
// operations (EFUSE, FLASH, EEPROM, LDO, registers, resets, synchronous
// cards, LED, bus width, card status) fail, all but the error counter the
// burn-in reads, which the library keeps itself.

#include "reader/ZuCRLib.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/DevNode.h"
#include "readers/std/LunChannel.h"
#include "readers/std/LunScan.h"

#define ZU_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using qmv::stdreader::LunChannel;
using qmv::stdreader::StdLun;

constexpr const char* kSysRoot = "/sys";

std::mutex g_mu;
std::unordered_map<ZUHANDLE, std::shared_ptr<LunChannel>> g_handles;  // guarded by g_mu
ZUHANDLE g_nextHandle = 0x5D10;                                       // guarded by g_mu

std::shared_ptr<LunChannel> Find(ZUHANDLE h) {
    std::lock_guard lock(g_mu);
    const auto it = g_handles.find(h);
    return it == g_handles.end() ? nullptr : it->second;
}

ZUHANDLE Register(StdLun lun) {
    auto channel = std::make_shared<LunChannel>(std::move(lun), LunChannel::DeviceNodes());
    std::lock_guard lock(g_mu);
    const ZUHANDLE h = g_nextHandle++;
    g_handles.emplace(h, std::move(channel));
    return h;
}

template <typename F>
int32_t On(ZUHANDLE h, F&& body) {
    const auto ch = Find(h);
    return ch ? body(*ch) : 0;
}

}  // namespace

// Opening and identity

ZU_EXPORT ZUHANDLE ZUOpenVklUsbDisk(uint32_t* index) {
    if (index == nullptr) {
        return 0;
    }
    auto luns = qmv::stdreader::ScanLuns(kSysRoot);
    if (*index >= luns.size()) {
        return 0;
    }
    return Register(std::move(luns[*index]));
}

// A standard reader has one kind of interface, the disk of each LUN.
ZU_EXPORT ZUHANDLE ZUOpenVklUsbStor(uint32_t*) {
    return 0;
}
ZU_EXPORT ZUHANDLE ZUOpenSCReader(uint32_t*) {
    return 0;
}
ZU_EXPORT ZUHANDLE ZUOpenVklPcieDisk(uint32_t*) {
    return 0;
}
ZU_EXPORT ZUHANDLE ZUOpenVklPcieStor(uint32_t*) {
    return 0;
}

ZU_EXPORT ZUDEVINST ZUGetHandleInst(ZUHANDLE handle) {
    const auto ch = Find(handle);
    return ch ? qmv::DevInstFromPath(ch->Lun().scsiNode) : 0;
}

ZU_EXPORT ZUHANDLE ZUGetInstHandle(ZUDEVINST instance) {
    for (StdLun& lun : qmv::stdreader::ScanLuns(kSysRoot)) {
        if (instance != 0 && qmv::DevInstFromPath(lun.scsiNode) == instance) {
            return Register(std::move(lun));
        }
    }
    return 0;
}

ZU_EXPORT int32_t ZUClose(ZUHANDLE handle) {
    std::shared_ptr<LunChannel> ch;
    {
        std::lock_guard lock(g_mu);
        const auto it = g_handles.find(handle);
        if (it == g_handles.end()) {
            return 0;
        }
        ch = std::move(it->second);
        g_handles.erase(it);
    }
    return 1;  // the channel closes its node as the last user lets it go
}

ZU_EXPORT int32_t ZUInquiry(ZUHANDLE handle, uint8_t* buffer, uint32_t bytes) {
    return On(handle, [&](LunChannel& c) { return c.Inquiry(buffer, bytes); });
}

// A disk channel addresses its own LUN only.
ZU_EXPORT int32_t ZUSetScsiOpLun(ZUHANDLE handle, uint8_t lun) {
    return On(handle, [&](LunChannel& c) { return c.Lun().lun == lun ? 1 : 0; });
}

// No drive letters on Linux: the station finds the volume through sysfs.
ZU_EXPORT uint32_t ZUGetPath(ZUHANDLE) {
    return 0xFF;
}
ZU_EXPORT int32_t ZUGetLunDrive(ZUHANDLE handle, uint8_t* table, uint32_t bytes) {
    return On(handle, [&](LunChannel&) {
        if (table == nullptr) {
            return 0;
        }
        std::memset(table, 0xFF, bytes);
        return 1;
    });
}

// SCSI commands and status

ZU_EXPORT int32_t ZURead10(ZUHANDLE handle, uint32_t lba, uint32_t count, uint8_t* buffer,
                           uint32_t bytes) {
    return On(handle, [&](LunChannel& c) { return c.Read(lba, count, buffer, bytes); });
}
ZU_EXPORT int32_t ZUWrite10(ZUHANDLE handle, uint32_t lba, uint32_t count, const uint8_t* buffer,
                            uint32_t bytes) {
    return On(handle, [&](LunChannel& c) { return c.Write(lba, count, buffer, bytes); });
}
ZU_EXPORT int32_t ZUPpRead10(ZUHANDLE handle, uint32_t lba, uint32_t count, uint8_t* buffer,
                             uint32_t bytes) {
    return ZURead10(handle, lba, count, buffer, bytes);
}
ZU_EXPORT int32_t ZUPpWrite10(ZUHANDLE handle, uint32_t lba, uint32_t count, const uint8_t* buffer,
                              uint32_t bytes) {
    return ZUWrite10(handle, lba, count, buffer, bytes);
}
ZU_EXPORT int32_t ZUTestUnityReady(ZUHANDLE handle) {
    return On(handle, [&](LunChannel& c) { return c.TestUnitReady(); });
}
ZU_EXPORT int32_t ZUReadCapacity(ZUHANDLE handle, uint8_t* buffer, uint32_t bytes) {
    return On(handle, [&](LunChannel& c) { return c.ReadCapacity(buffer, bytes); });
}
ZU_EXPORT int32_t ZUModeSense6(ZUHANDLE handle, uint32_t length, uint8_t* buffer, uint32_t bytes) {
    return On(handle, [&](LunChannel& c) { return c.ModeSense6(length, buffer, bytes); });
}
ZU_EXPORT int32_t ZUReadStatus(ZUHANDLE handle, uint8_t* buffer, uint32_t bytes) {
    return On(handle, [&](LunChannel& c) { return c.ReadStatus(buffer, bytes); });
}
ZU_EXPORT int32_t ZUGetCardType(ZUHANDLE handle, uint8_t* type, uint8_t* detail, uint8_t* third) {
    return On(handle, [&](LunChannel& c) { return c.GetCardType(type, detail, third); });
}

// Chip memory: the error counter alone.

ZU_EXPORT int32_t ZUReadMem(ZUHANDLE handle, uint16_t address, uint32_t count, uint8_t* buffer,
                            uint32_t bytes) {
    return On(handle, [&](LunChannel& c) { return c.ReadMem(address, count, buffer, bytes); });
}
ZU_EXPORT int32_t ZUWriteMem(ZUHANDLE handle, uint16_t address, uint32_t count,
                             const uint8_t* buffer, uint32_t bytes) {
    return On(handle, [&](LunChannel& c) { return c.WriteMem(address, count, buffer, bytes); });
}

// What only the reader chip's maker's readers do: every call fails.

ZU_EXPORT int32_t ZUPpStatus(ZUHANDLE, uint8_t*, uint32_t) {
    return 0;
}
ZU_EXPORT int32_t ZUCardStatus(ZUHANDLE, uint8_t*, uint32_t) {
    return 0;
}
ZU_EXPORT int32_t ZUGetBusWidth(ZUHANDLE, uint8_t*, uint32_t) {
    return 0;
}
ZU_EXPORT int32_t ZUSetLed(ZUHANDLE, uint32_t, uint32_t) {
    return 0;
}
ZU_EXPORT int32_t ZUReadEeprom(ZUHANDLE, uint16_t, uint8_t*, uint16_t) {
    return 0;
}
ZU_EXPORT int32_t ZUWriteEeprom(ZUHANDLE, uint16_t, const uint8_t*, uint16_t) {
    return 0;
}
ZU_EXPORT int32_t ZUReadEfuse(ZUHANDLE, uint32_t, uint32_t, uint8_t*) {
    return 0;
}
ZU_EXPORT int32_t ZUWriteEfuse(ZUHANDLE, uint32_t, uint32_t, const uint8_t*) {
    return 0;
}
ZU_EXPORT int32_t ZUReadLdo(ZUHANDLE, uint8_t*, uint32_t) {
    return 0;
}
ZU_EXPORT int32_t ZUWriteLdo(ZUHANDLE, uint8_t) {
    return 0;
}
ZU_EXPORT int32_t ZUSwReset(ZUHANDLE, uint8_t*, uint32_t) {
    return 0;
}
ZU_EXPORT int32_t ZUResetRom(ZUHANDLE, uint8_t*, uint32_t) {
    return 0;
}
ZU_EXPORT int32_t ZURst2FlashCode(ZUHANDLE, uint32_t) {
    return 0;
}
ZU_EXPORT int32_t ZUDmResetRom(ZUHANDLE) {
    return 0;
}
ZU_EXPORT int32_t ZUDmResetFlash(ZUHANDLE) {
    return 0;
}
ZU_EXPORT int32_t ZUWriteFlash(ZUHANDLE, uint32_t, uint32_t, const uint8_t*, uint32_t) {
    return 0;
}
ZU_EXPORT int32_t ZUReadFlash(ZUHANDLE, uint32_t, uint32_t, uint8_t*, uint32_t) {
    return 0;
}
ZU_EXPORT int32_t ZUEraseFlash(ZUHANDLE, uint32_t) {
    return 0;
}
ZU_EXPORT int32_t ZUWriteFlash2(ZUHANDLE, uint32_t, uint32_t, const uint8_t*, uint32_t) {
    return 0;
}
ZU_EXPORT int32_t ZUReadFlash2(ZUHANDLE, uint32_t, uint32_t, uint8_t*, uint32_t) {
    return 0;
}
ZU_EXPORT int32_t ZUEraseFlash2(ZUHANDLE, uint32_t, uint32_t) {
    return 0;
}
ZU_EXPORT int32_t ZUDmGetPID(ZUHANDLE, uint16_t*) {
    return 0;
}
ZU_EXPORT int32_t ZUDmEraseFlash(ZUHANDLE) {
    return 0;
}
ZU_EXPORT int32_t ZUDmWriteFlashWithRetry(ZUHANDLE, const uint8_t*, uint32_t) {
    return 0;
}
ZU_EXPORT int32_t ZUDmVerifyFlashWithRetry(ZUHANDLE, const uint8_t*, uint32_t) {
    return 0;
}
ZU_EXPORT int32_t ZUDmWriteFlash(ZUHANDLE, const uint8_t*, uint32_t) {
    return 0;
}
ZU_EXPORT int32_t ZUDmVerifyFlash(ZUHANDLE, const uint8_t*, uint32_t) {
    return 0;
}
ZU_EXPORT int32_t ZUSleInit(ZUHANDLE) {
    return 0;
}
ZU_EXPORT int32_t ZUSleUninit(ZUHANDLE) {
    return 0;
}
ZU_EXPORT int32_t ZUSleGetCardType(ZUHANDLE, uint32_t*) {
    return 0;
}
ZU_EXPORT int32_t ZUSSCGetStatus(ZUHANDLE, uint8_t*, uint32_t) {
    return 0;
}
ZU_EXPORT int32_t ZUSle4442Read(ZUHANDLE, uint32_t, uint32_t, uint8_t*) {
    return 0;
}
ZU_EXPORT int32_t ZUSle4442Write(ZUHANDLE, uint32_t, uint32_t, const uint8_t*) {
    return 0;
}
ZU_EXPORT int32_t ZUSle4442VerifyPSC(ZUHANDLE, const uint8_t*) {
    return 0;
}
ZU_EXPORT int32_t ZUSle4442ChangePSC(ZUHANDLE, const uint8_t*) {
    return 0;
}
ZU_EXPORT int32_t ZUSle4428Read(ZUHANDLE, uint32_t, uint32_t, uint8_t*) {
    return 0;
}
ZU_EXPORT int32_t ZUSle4428Write(ZUHANDLE, uint32_t, uint32_t, const uint8_t*) {
    return 0;
}
ZU_EXPORT int32_t ZUSle4428VerifyPSC(ZUHANDLE, const uint8_t*) {
    return 0;
}
ZU_EXPORT int32_t ZUSle4428ChangePSC(ZUHANDLE, const uint8_t*) {
    return 0;
}
