// The simulated reader library: the 62 exports of libZuCRLib.so over the
// world named by QMV_SIM_WORLD. Without a world every opener returns 0 and
// every other call fails.

#include "reader/ZuCRLib.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "sim/ReaderDevice.h"
#include "sim/SimClock.h"
#include "sim/World.h"

#define ZU_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using qmv::sim::InterfaceKind;
using qmv::sim::ReaderChannel;

std::mutex g_mu;
std::unordered_map<ZUHANDLE, std::shared_ptr<ReaderChannel>> g_handles;  // guarded by g_mu
ZUHANDLE g_nextHandle = 0x5A10;                                          // guarded by g_mu

std::shared_ptr<ReaderChannel> Find(ZUHANDLE h) {
    std::lock_guard lock(g_mu);
    const auto it = g_handles.find(h);
    return it == g_handles.end() ? nullptr : it->second;
}

ZUHANDLE Register(std::shared_ptr<ReaderChannel> channel) {
    std::lock_guard lock(g_mu);
    const ZUHANDLE h = g_nextHandle++;
    g_handles.emplace(h, std::move(channel));
    return h;
}

// Runs one operation on a handle with the reader's fault knobs applied.
template <typename R, typename F>
R Guarded(ZUHANDLE h, const char* op, R failed, F&& body) {
    const auto ch = Find(h);
    if (!ch) {
        return failed;
    }
    const qmv::sim::FaultOutcome fault = ch->BeginCall(op);
    if (fault.delayMs > 0) {
        qmv::sim::SleepMs(qmv::sim::ScaledMs(fault.delayMs, ch->TimeScale()));
    }
    const R result = fault.fail ? failed : body(*ch);
    if (fault.vanish) {
        ch->Vanish();
    }
    return result;
}

int32_t Guarded32(ZUHANDLE h, const char* op, auto&& body) {
    return Guarded<int32_t>(h, op, 0, body);
}

// A handle for the channel, unless an opener's fault knob says otherwise.
ZUHANDLE OpenChannel(std::shared_ptr<ReaderChannel> channel, const char* op) {
    const qmv::sim::FaultOutcome fault = channel->TakeOpenFault(op);
    if (fault.delayMs > 0) {
        qmv::sim::SleepMs(qmv::sim::ScaledMs(fault.delayMs, channel->TimeScale()));
    }
    if (fault.vanish) {
        channel->Vanish();
    }
    if (fault.fail || fault.vanish) {
        return 0;
    }
    return Register(std::move(channel));
}

// A reset reader comes back by itself. The process that reset it keeps the
// time; should it die first (a killed station), the next process that loads
// the library takes the pending returns over, so no reader stays away. It
// also finishes a plug or an unplug that a killed process left half done.
void TakeOverReturns(qmv::sim::World& world) {
    world.Repair();
    world.ApplyDueReturns();
    const int64_t now = qmv::sim::NowMs();
    for (const qmv::sim::ReaderRecord& r : world.Readers()) {
        if (!r.present && r.returnAt > now) {
            qmv::sim::ScheduleReturn(world.Dir(), r.returnAt);
        }
    }
}

__attribute__((constructor)) void TakeOverReturnsAtLoad() {
    const char* dir = std::getenv(qmv::sim::kWorldEnv);
    if (dir == nullptr || *dir == '\0') {
        return;
    }
    qmv::sim::World world(dir);
    if (world.IsWorld()) {
        TakeOverReturns(world);
    }
}

ZUHANDLE Open(bool pcie, InterfaceKind kind, uint32_t* index, const char* op) {
    const char* dir = std::getenv(qmv::sim::kWorldEnv);
    if (index == nullptr || dir == nullptr || *dir == '\0') {
        return 0;
    }
    qmv::sim::World world(dir);
    if (!world.IsWorld()) {
        return 0;
    }
    world.ApplyDueReturns();
    const auto list = qmv::sim::ListInterfaces(world, pcie, kind);
    if (*index >= list.size()) {
        return 0;
    }
    return OpenChannel(std::make_shared<ReaderChannel>(world.Dir(), list[*index]), op);
}

}  // namespace

// Opening and identity

ZU_EXPORT ZUHANDLE ZUOpenVklUsbDisk(uint32_t* index) {
    return Open(false, InterfaceKind::Disk, index, "ZUOpenVklUsbDisk");
}
ZU_EXPORT ZUHANDLE ZUOpenVklUsbStor(uint32_t* index) {
    return Open(false, InterfaceKind::Storage, index, "ZUOpenVklUsbStor");
}
ZU_EXPORT ZUHANDLE ZUOpenSCReader(uint32_t* index) {
    return Open(false, InterfaceKind::Ccid, index, "ZUOpenSCReader");
}
ZU_EXPORT ZUHANDLE ZUOpenVklPcieDisk(uint32_t* index) {
    return Open(true, InterfaceKind::Disk, index, "ZUOpenVklPcieDisk");
}
ZU_EXPORT ZUHANDLE ZUOpenVklPcieStor(uint32_t* index) {
    return Open(true, InterfaceKind::Storage, index, "ZUOpenVklPcieStor");
}

ZU_EXPORT ZUDEVINST ZUGetHandleInst(ZUHANDLE handle) {
    return Guarded<ZUDEVINST>(handle, "ZUGetHandleInst", 0,
                              [](ReaderChannel& c) { return c.Interface().instance; });
}

ZU_EXPORT ZUHANDLE ZUGetInstHandle(ZUDEVINST instance) {
    const char* dir = std::getenv(qmv::sim::kWorldEnv);
    if (instance == 0 || dir == nullptr || *dir == '\0') {
        return 0;
    }
    qmv::sim::World world(dir);
    if (!world.IsWorld()) {
        return 0;
    }
    for (const bool pcie : {false, true}) {
        for (const auto kind : {InterfaceKind::Disk, InterfaceKind::Storage, InterfaceKind::Ccid}) {
            for (const auto& itf : qmv::sim::ListInterfaces(world, pcie, kind)) {
                if (itf.instance == instance) {
                    return OpenChannel(std::make_shared<ReaderChannel>(world.Dir(), itf),
                                       "ZUGetInstHandle");
                }
            }
        }
    }
    return 0;
}

ZU_EXPORT int32_t ZUClose(ZUHANDLE handle) {
    // A failed close still lets the handle go: the caller forgets it either
    // way, and a handle kept here would never be closed again.
    const int32_t result = Guarded32(handle, "ZUClose", [](ReaderChannel&) { return 1; });
    std::lock_guard lock(g_mu);
    return g_handles.erase(handle) != 0 ? result : 0;
}

ZU_EXPORT int32_t ZUInquiry(ZUHANDLE handle, uint8_t* buffer, uint32_t bytes) {
    return Guarded32(handle, "ZUInquiry",
                     [&](ReaderChannel& c) { return c.Inquiry(buffer, bytes); });
}

ZU_EXPORT int32_t ZUSetScsiOpLun(ZUHANDLE handle, uint8_t lun) {
    return Guarded32(handle, "ZUSetScsiOpLun",
                     [&](ReaderChannel& c) { return c.SetScsiOpLun(lun); });
}

ZU_EXPORT uint32_t ZUGetPath(ZUHANDLE handle) {
    return Guarded<uint32_t>(handle, "ZUGetPath", 0xFF,
                             [&](ReaderChannel& c) { return c.GetPath(); });
}

ZU_EXPORT int32_t ZUGetLunDrive(ZUHANDLE handle, uint8_t* table, uint32_t bytes) {
    return Guarded32(handle, "ZUGetLunDrive",
                     [&](ReaderChannel& c) { return c.GetLunDrive(table, bytes); });
}

// SCSI commands and status

ZU_EXPORT int32_t ZURead10(ZUHANDLE handle, uint32_t lba, uint32_t count, uint8_t* buffer,
                           uint32_t bytes) {
    return Guarded32(handle, "ZURead10",
                     [&](ReaderChannel& c) { return c.Read(lba, count, buffer, bytes); });
}
ZU_EXPORT int32_t ZUWrite10(ZUHANDLE handle, uint32_t lba, uint32_t count, const uint8_t* buffer,
                            uint32_t bytes) {
    return Guarded32(handle, "ZUWrite10",
                     [&](ReaderChannel& c) { return c.Write(lba, count, buffer, bytes); });
}
ZU_EXPORT int32_t ZUPpRead10(ZUHANDLE handle, uint32_t lba, uint32_t count, uint8_t* buffer,
                             uint32_t bytes) {
    return Guarded32(handle, "ZUPpRead10",
                     [&](ReaderChannel& c) { return c.Read(lba, count, buffer, bytes); });
}
ZU_EXPORT int32_t ZUPpWrite10(ZUHANDLE handle, uint32_t lba, uint32_t count, const uint8_t* buffer,
                              uint32_t bytes) {
    return Guarded32(handle, "ZUPpWrite10",
                     [&](ReaderChannel& c) { return c.Write(lba, count, buffer, bytes); });
}
ZU_EXPORT int32_t ZUTestUnityReady(ZUHANDLE handle) {
    return Guarded32(handle, "ZUTestUnityReady",
                     [&](ReaderChannel& c) { return c.TestUnitReady(); });
}
ZU_EXPORT int32_t ZUReadCapacity(ZUHANDLE handle, uint8_t* buffer, uint32_t bytes) {
    return Guarded32(handle, "ZUReadCapacity",
                     [&](ReaderChannel& c) { return c.ReadCapacity(buffer, bytes); });
}
ZU_EXPORT int32_t ZUModeSense6(ZUHANDLE handle, uint32_t length, uint8_t* buffer, uint32_t bytes) {
    return Guarded32(handle, "ZUModeSense6",
                     [&](ReaderChannel& c) { return c.ModeSense6(length, buffer, bytes); });
}
ZU_EXPORT int32_t ZUReadStatus(ZUHANDLE handle, uint8_t* buffer, uint32_t bytes) {
    return Guarded32(handle, "ZUReadStatus",
                     [&](ReaderChannel& c) { return c.ReadStatus(buffer, bytes); });
}
ZU_EXPORT int32_t ZUPpStatus(ZUHANDLE handle, uint8_t* buffer, uint32_t bytes) {
    return Guarded32(handle, "ZUPpStatus",
                     [&](ReaderChannel& c) { return c.PpStatus(buffer, bytes); });
}
ZU_EXPORT int32_t ZUCardStatus(ZUHANDLE handle, uint8_t* buffer, uint32_t bytes) {
    return Guarded32(handle, "ZUCardStatus",
                     [&](ReaderChannel& c) { return c.CardStatus(buffer, bytes); });
}
ZU_EXPORT int32_t ZUGetCardType(ZUHANDLE handle, uint8_t* type, uint8_t* detail, uint8_t* third) {
    return Guarded32(handle, "ZUGetCardType",
                     [&](ReaderChannel& c) { return c.GetCardType(type, detail, third); });
}
ZU_EXPORT int32_t ZUGetBusWidth(ZUHANDLE handle, uint8_t* buffer, uint32_t bytes) {
    return Guarded32(handle, "ZUGetBusWidth",
                     [&](ReaderChannel& c) { return c.GetBusWidth(buffer, bytes); });
}
ZU_EXPORT int32_t ZUSetLed(ZUHANDLE handle, uint32_t on, uint32_t on2) {
    return Guarded32(handle, "ZUSetLed", [&](ReaderChannel& c) { return c.SetLed(on, on2); });
}

// Chip memory

ZU_EXPORT int32_t ZUReadMem(ZUHANDLE handle, uint16_t address, uint32_t count, uint8_t* buffer,
                            uint32_t bytes) {
    return Guarded32(handle, "ZUReadMem",
                     [&](ReaderChannel& c) { return c.ReadMem(address, count, buffer, bytes); });
}
ZU_EXPORT int32_t ZUWriteMem(ZUHANDLE handle, uint16_t address, uint32_t count,
                             const uint8_t* buffer, uint32_t bytes) {
    return Guarded32(handle, "ZUWriteMem",
                     [&](ReaderChannel& c) { return c.WriteMem(address, count, buffer, bytes); });
}
ZU_EXPORT int32_t ZUReadEeprom(ZUHANDLE handle, uint16_t length, uint8_t* buffer, uint16_t bytes) {
    return Guarded32(handle, "ZUReadEeprom",
                     [&](ReaderChannel& c) { return c.ReadEeprom(length, buffer, bytes); });
}
ZU_EXPORT int32_t ZUWriteEeprom(ZUHANDLE handle, uint16_t length, const uint8_t* buffer,
                                uint16_t bytes) {
    return Guarded32(handle, "ZUWriteEeprom",
                     [&](ReaderChannel& c) { return c.WriteEeprom(length, buffer, bytes); });
}
ZU_EXPORT int32_t ZUReadEfuse(ZUHANDLE handle, uint32_t offset, uint32_t length, uint8_t* buffer) {
    return Guarded32(handle, "ZUReadEfuse",
                     [&](ReaderChannel& c) { return c.ReadEfuse(offset, length, buffer); });
}
ZU_EXPORT int32_t ZUWriteEfuse(ZUHANDLE handle, uint32_t offset, uint32_t length,
                               const uint8_t* buffer) {
    return Guarded32(handle, "ZUWriteEfuse",
                     [&](ReaderChannel& c) { return c.WriteEfuse(offset, length, buffer); });
}
ZU_EXPORT int32_t ZUReadLdo(ZUHANDLE handle, uint8_t* buffer, uint32_t bytes) {
    return Guarded32(handle, "ZUReadLdo",
                     [&](ReaderChannel& c) { return c.ReadLdo(buffer, bytes); });
}
ZU_EXPORT int32_t ZUWriteLdo(ZUHANDLE handle, uint8_t value) {
    return Guarded32(handle, "ZUWriteLdo", [&](ReaderChannel& c) { return c.WriteLdo(value); });
}

// Resets

ZU_EXPORT int32_t ZUSwReset(ZUHANDLE handle, uint8_t* buffer, uint32_t bytes) {
    return Guarded32(handle, "ZUSwReset", [&](ReaderChannel& c) {
        return c.Reset(ReaderChannel::ResetTo::BootFlag, buffer, bytes);
    });
}
ZU_EXPORT int32_t ZUResetRom(ZUHANDLE handle, uint8_t* buffer, uint32_t bytes) {
    return Guarded32(handle, "ZUResetRom", [&](ReaderChannel& c) {
        return c.Reset(ReaderChannel::ResetTo::Rom, buffer, bytes);
    });
}
ZU_EXPORT int32_t ZURst2FlashCode(ZUHANDLE handle, uint32_t flashCode) {
    (void)flashCode;  // 0 restarts the FLASH code, 1 reloads it first; both end there
    return Guarded32(handle, "ZURst2FlashCode", [&](ReaderChannel& c) {
        return c.Reset(ReaderChannel::ResetTo::Flash, nullptr, 0);
    });
}
ZU_EXPORT int32_t ZUDmResetRom(ZUHANDLE handle) {
    return Guarded32(handle, "ZUDmResetRom", [&](ReaderChannel& c) {
        return c.Reset(ReaderChannel::ResetTo::Rom, nullptr, 0);
    });
}
ZU_EXPORT int32_t ZUDmResetFlash(ZUHANDLE handle) {
    return Guarded32(handle, "ZUDmResetFlash", [&](ReaderChannel& c) {
        return c.Reset(ReaderChannel::ResetTo::Flash, nullptr, 0);
    });
}

// Serial FLASH

ZU_EXPORT int32_t ZUWriteFlash(ZUHANDLE handle, uint32_t offset, uint32_t length,
                               const uint8_t* buffer, uint32_t bytes) {
    return Guarded32(handle, "ZUWriteFlash", [&](ReaderChannel& c) {
        return c.WriteFlash(1, offset, length, buffer, bytes);
    });
}
ZU_EXPORT int32_t ZUReadFlash(ZUHANDLE handle, uint32_t offset, uint32_t length, uint8_t* buffer,
                              uint32_t bytes) {
    return Guarded32(handle, "ZUReadFlash", [&](ReaderChannel& c) {
        return c.ReadFlash(1, offset, length, buffer, bytes);
    });
}
ZU_EXPORT int32_t ZUEraseFlash(ZUHANDLE handle, uint32_t mode) {
    (void)mode;
    return Guarded32(handle, "ZUEraseFlash", [&](ReaderChannel& c) { return c.EraseFlash(1); });
}
ZU_EXPORT int32_t ZUWriteFlash2(ZUHANDLE handle, uint32_t offset, uint32_t length,
                                const uint8_t* buffer, uint32_t bytes) {
    return Guarded32(handle, "ZUWriteFlash2", [&](ReaderChannel& c) {
        return c.WriteFlash(2, offset, length, buffer, bytes);
    });
}
ZU_EXPORT int32_t ZUReadFlash2(ZUHANDLE handle, uint32_t offset, uint32_t length, uint8_t* buffer,
                               uint32_t bytes) {
    return Guarded32(handle, "ZUReadFlash2", [&](ReaderChannel& c) {
        return c.ReadFlash(2, offset, length, buffer, bytes);
    });
}
ZU_EXPORT int32_t ZUEraseFlash2(ZUHANDLE handle, uint32_t mode, uint32_t option) {
    (void)mode;
    (void)option;
    return Guarded32(handle, "ZUEraseFlash2", [&](ReaderChannel& c) { return c.EraseFlash(2); });
}
ZU_EXPORT int32_t ZUDmGetPID(ZUHANDLE handle, uint16_t* pid) {
    return Guarded32(handle, "ZUDmGetPID", [&](ReaderChannel& c) { return c.DmGetPid(pid); });
}
ZU_EXPORT int32_t ZUDmEraseFlash(ZUHANDLE handle) {
    return Guarded32(handle, "ZUDmEraseFlash", [&](ReaderChannel& c) { return c.EraseFlash(0); });
}
ZU_EXPORT int32_t ZUDmWriteFlashWithRetry(ZUHANDLE handle, const uint8_t* block, uint32_t length) {
    return Guarded32(handle, "ZUDmWriteFlashWithRetry",
                     [&](ReaderChannel& c) { return c.DmBlock(false, block, length); });
}
ZU_EXPORT int32_t ZUDmVerifyFlashWithRetry(ZUHANDLE handle, const uint8_t* block, uint32_t length) {
    return Guarded32(handle, "ZUDmVerifyFlashWithRetry",
                     [&](ReaderChannel& c) { return c.DmBlock(true, block, length); });
}
ZU_EXPORT int32_t ZUDmWriteFlash(ZUHANDLE handle, const uint8_t* block, uint32_t length) {
    return Guarded32(handle, "ZUDmWriteFlash",
                     [&](ReaderChannel& c) { return c.DmBlock(false, block, length); });
}
ZU_EXPORT int32_t ZUDmVerifyFlash(ZUHANDLE handle, const uint8_t* block, uint32_t length) {
    return Guarded32(handle, "ZUDmVerifyFlash",
                     [&](ReaderChannel& c) { return c.DmBlock(true, block, length); });
}

// Synchronous memory cards

ZU_EXPORT int32_t ZUSleInit(ZUHANDLE handle) {
    return Guarded32(handle, "ZUSleInit", [&](ReaderChannel& c) { return c.SleInit(); });
}
ZU_EXPORT int32_t ZUSleUninit(ZUHANDLE handle) {
    return Guarded32(handle, "ZUSleUninit", [&](ReaderChannel& c) { return c.SleUninit(); });
}
ZU_EXPORT int32_t ZUSleGetCardType(ZUHANDLE handle, uint32_t* identity) {
    return Guarded32(handle, "ZUSleGetCardType",
                     [&](ReaderChannel& c) { return c.SleGetCardType(identity); });
}
ZU_EXPORT int32_t ZUSSCGetStatus(ZUHANDLE handle, uint8_t* buffer, uint32_t bytes) {
    return Guarded32(handle, "ZUSSCGetStatus",
                     [&](ReaderChannel& c) { return c.SscGetStatus(buffer, bytes); });
}
ZU_EXPORT int32_t ZUSle4442Read(ZUHANDLE handle, uint32_t address, uint32_t length,
                                uint8_t* buffer) {
    return Guarded32(handle, "ZUSle4442Read",
                     [&](ReaderChannel& c) { return c.SleRead(4442, address, length, buffer); });
}
ZU_EXPORT int32_t ZUSle4442Write(ZUHANDLE handle, uint32_t address, uint32_t length,
                                 const uint8_t* buffer) {
    return Guarded32(handle, "ZUSle4442Write",
                     [&](ReaderChannel& c) { return c.SleWrite(4442, address, length, buffer); });
}
ZU_EXPORT int32_t ZUSle4442VerifyPSC(ZUHANDLE handle, const uint8_t* psc) {
    return Guarded32(handle, "ZUSle4442VerifyPSC",
                     [&](ReaderChannel& c) { return c.SleVerifyPsc(4442, psc); });
}
ZU_EXPORT int32_t ZUSle4442ChangePSC(ZUHANDLE handle, const uint8_t* psc) {
    return Guarded32(handle, "ZUSle4442ChangePSC",
                     [&](ReaderChannel& c) { return c.SleChangePsc(4442, psc); });
}
ZU_EXPORT int32_t ZUSle4428Read(ZUHANDLE handle, uint32_t address, uint32_t length,
                                uint8_t* buffer) {
    return Guarded32(handle, "ZUSle4428Read",
                     [&](ReaderChannel& c) { return c.SleRead(4428, address, length, buffer); });
}
ZU_EXPORT int32_t ZUSle4428Write(ZUHANDLE handle, uint32_t address, uint32_t length,
                                 const uint8_t* buffer) {
    return Guarded32(handle, "ZUSle4428Write",
                     [&](ReaderChannel& c) { return c.SleWrite(4428, address, length, buffer); });
}
ZU_EXPORT int32_t ZUSle4428VerifyPSC(ZUHANDLE handle, const uint8_t* psc) {
    return Guarded32(handle, "ZUSle4428VerifyPSC",
                     [&](ReaderChannel& c) { return c.SleVerifyPsc(4428, psc); });
}
ZU_EXPORT int32_t ZUSle4428ChangePSC(ZUHANDLE handle, const uint8_t* psc) {
    return Guarded32(handle, "ZUSle4428ChangePSC",
                     [&](ReaderChannel& c) { return c.SleChangePsc(4428, psc); });
}
