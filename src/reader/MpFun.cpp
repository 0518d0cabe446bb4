#include "reader/MpFun.h"

#include <sys/statvfs.h>

#include "log/Trace.h"
#include "platform/StationClock.h"
#include "platform/SystemPaths.h"
#include "reader/VolumeLookup.h"
#include "reader/VolumeMount.h"
#include "reader/ZuLib.h"

namespace qmv {

namespace {

constexpr uint32_t IDS_USER_CANCEL = 43804;

constexpr int32_t kPhyUsb = 0;
constexpr int32_t kPhyPcie = 1;

// More interfaces of one kind than a station can hold: a library that never
// runs out of handles must not hold a worker for ever.
constexpr uint32_t kMaxInterfaces = 256;

constexpr size_t kStatusLun = 4;

constexpr uint32_t kOpenAttempts = 2;
constexpr uint32_t kOpenRetryMs = 128;
constexpr uint32_t kWaitAttempts = 96;
constexpr uint32_t kWaitRetryMs = 512;

constexpr uint32_t kDriveTries = 2;
constexpr uint32_t kDrivePauseMs = 1024;
constexpr uint32_t kReadyAttempts = 4;
constexpr uint32_t kReadyRetryMs = 128;

using Opener = ZUHANDLE (*)(uint32_t*);

template <class Attempt>
int32_t Retry(const ReaderChannel& ch, uint32_t attempts, uint32_t pauseMs, Attempt attempt) {
    int32_t result = 0;
    for (uint32_t n = 1; n <= attempts; ++n) {
        result = attempt();
        if (result == 1) {
            return 1;
        }
        if (ch.StopRequested()) {
            return 0;
        }
        if (n < attempts) {
            StationClock::Sleep(pauseMs);
        }
    }
    return result;
}

}  // namespace

CMpFun::CMpFun(ReaderChannel& channel, WorkerServices& services, DevNodeRegistry& registry)
    : m_ch(channel), m_svc(services), m_registry(registry), m_zu(channel) {}

bool CMpFun::BelongsToReader(DevInst inst) {
    // The interface's own node first, then up its ancestors to the root.
    for (DevInst node = inst; node != 0; node = m_registry.GetParent(node)) {
        if (node == m_ch.m_devInst) {
            return true;
        }
    }
    return false;
}

int32_t CMpFun::OpenByInstance(Kind kind, uint32_t& index) {
    for (uint32_t tried = 0; tried < kMaxInterfaces; ++tried) {
        m_zu.ZUFun_Close();
        const ZuLibTable* lib = m_ch.m_pLib;
        Opener open = nullptr;
        int32_t openType = kOpenTypeNone;
        if (lib != nullptr) {
            const int32_t phy = kind == Kind::Ccid ? kPhyUsb : m_svc.PhyType();
            switch (kind) {
                case Kind::Disk:
                    open = phy == kPhyUsb    ? lib->ZUOpenVklUsbDisk
                           : phy == kPhyPcie ? lib->ZUOpenVklPcieDisk
                                             : nullptr;
                    openType = kOpenTypeDisk;
                    break;
                case Kind::Stor:
                    open = phy == kPhyUsb    ? lib->ZUOpenVklUsbStor
                           : phy == kPhyPcie ? lib->ZUOpenVklPcieStor
                                             : nullptr;
                    openType = kOpenTypeStor;
                    break;
                case Kind::Ccid:
                    open = lib->ZUOpenSCReader;
                    openType = kOpenTypeSCReader;
                    break;
            }
        }
        m_ch.m_hDev = open != nullptr ? open(&index) : 0;
        if (!m_ch.HasHandle()) {
            m_ch.m_hDev = 0;
            m_ch.m_nOpenType = kOpenTypeNone;
            return 0;
        }
        const DevInst inst = ZuCall(m_ch.m_pLib, &ZuLibTable::ZUGetHandleInst, m_ch.m_hDev);
        if (m_ch.m_devInst == 0 || BelongsToReader(inst)) {
            m_ch.m_nOpenType = openType;
            return 1;
        }
        ++index;  // the next round closes this one
    }
    m_zu.ZUFun_Close();
    return 0;
}

int32_t CMpFun::MP_OpenVklDisk(uint32_t& index) {
    return OpenByInstance(Kind::Disk, index);
}

int32_t CMpFun::MP_OpenVklStor(uint32_t& index) {
    return OpenByInstance(Kind::Stor, index);
}

int32_t CMpFun::MP_OpenVklCcid(uint32_t& index) {
    return OpenByInstance(Kind::Ccid, index);
}

int32_t CMpFun::MP_OpenScsiDevEx() {
    CTraceScope scope("CMpFun::MP_OpenScsiDevEx", LOG_CAT_MP);
    uint32_t index = 0;
    if (MP_OpenVklStor(index) == 1) {
        return 1;
    }
    index = 0;
    return MP_OpenVklDisk(index);
}

int32_t CMpFun::MP_OpenSleDevEx() {
    CTraceScope scope("CMpFun::MP_OpenSleDevEx", LOG_CAT_MP);
    uint32_t index = 0;
    if (MP_OpenVklStor(index) == 1) {
        TracePrint(scope, "%s", "MP_OpenVklStor Succeed.\n");
        return 1;
    }
    index = 0;
    if (MP_OpenVklDisk(index) == 1) {
        TracePrint(scope, "%s", "MP_OpenVklDisk Succeed.\n");
        return 1;
    }
    index = 0;
    const int32_t result = MP_OpenVklCcid(index);
    if (result == 1) {
        TracePrint(scope, "%s", "MP_OpenVklCcid Succeed.\n");
    }
    return result;
}

int32_t CMpFun::MP_OpenLunEx(uint8_t lun) {
    CTraceScope scope("CMpFun::MP_OpenLunEx", LOG_CAT_MP);
    uint32_t index = 0;
    if (MP_OpenVklStor(index) == 1) {
        ZuCall(m_ch.m_pLib, &ZuLibTable::ZUSetScsiOpLun, m_ch.m_hDev, lun);
        return 1;
    }
    return VKLDISK_OpenLun(lun);
}

int32_t CMpFun::VKLDISK_OpenLun(uint8_t lun) {
    CTraceScope scope("CMpFun::VKLDISK_OpenLun", LOG_CAT_MP);
    uint32_t index = 0;
    for (uint32_t tried = 0; tried < kMaxInterfaces; ++tried) {
        m_zu.ZUFun_Close();
        if (MP_OpenVklDisk(index) == 0) {
            return 0;
        }
        ++index;
        uint8_t status[16] = {};
        const int32_t result =
            ZuCall(m_ch.m_pLib, &ZuLibTable::ZUReadStatus, m_ch.m_hDev, status, sizeof(status));
        if (result == 0) {
            return 0;
        }
        if (status[kStatusLun] == lun) {
            return 1;
        }
        if (result != 1) {
            return result;
        }
    }
    m_zu.ZUFun_Close();
    return 0;
}

int32_t CMpFun::MP_OpenScsiDev() {
    return Retry(m_ch, kOpenAttempts, kOpenRetryMs, [&] { return MP_OpenScsiDevEx(); });
}

int32_t CMpFun::MP_WaitScsiDev() {
    return Retry(m_ch, kWaitAttempts, kWaitRetryMs, [&] { return MP_OpenScsiDevEx(); });
}

int32_t CMpFun::MP_OpenLun(uint8_t lun) {
    return Retry(m_ch, kOpenAttempts, kOpenRetryMs, [&] { return MP_OpenLunEx(lun); });
}

int32_t CMpFun::MP_OpenSleDev() {
    return Retry(m_ch, kOpenAttempts, kOpenRetryMs, [&] { return MP_OpenSleDevEx(); });
}

std::string CMpFun::LookupVolumeRoot(uint8_t lun) {
    // The open channel's node first (a disk channel's is the LUN itself),
    // then the reader's, for a worker whose channel is of another kind.
    DevInst nodes[2] = {0, m_ch.m_devInst};
    if (m_ch.HasHandle()) {
        nodes[0] = ZuCall(m_ch.m_pLib, &ZuLibTable::ZUGetHandleInst, m_ch.m_hDev);
    }
    for (const DevInst node : nodes) {
        const std::optional<std::string> path = m_registry.PathOf(node);
        if (!path) {
            continue;
        }
        if (const auto block = FindLunBlockDevice(SysfsRoot() + "/" + *path, lun)) {
            std::string root = FindMountPoint(MountTable(), BlockDeviceNumbers(*block));
            if (root.empty() && SimulatedWorld().empty()) {
                // Nobody mounted the card (no desktop on a line PC): the
                // station does, until the worker is done with it.
                std::string why;
                root = MountCardVolume(*block, &m_ch, why);
                if (root.empty()) {
                    TraceLine("CMpFun::MP_GetDriveIndex", LOG_CAT_MP,
                              "LUN %u: the card cannot be mounted: %s\n", lun, why.c_str());
                }
            }
            return root;
        }
    }
    return {};
}

std::string CMpFun::MP_GetDriveIndex(uint8_t lun) {
    std::string root;
    for (uint32_t n = 0; n < kDriveTries; ++n) {
        if (m_ch.StopRequested()) {
            m_svc.PostErrorText(IDS_USER_CANCEL);
            return root;
        }
        StationClock::Sleep(kDrivePauseMs);
        root = LookupVolumeRoot(lun);
        if (!root.empty() && MP_IsDriveReady(root) != 0) {
            break;
        }
    }
    TraceLine("CMpFun::MP_GetDriveIndex", LOG_CAT_MP, "LUN %u : \"%s\"\n", lun, root.c_str());
    return root;
}

int32_t CMpFun::MP_IsDriveReady(const std::string& root) {
    if (root.empty()) {
        return 0;
    }
    for (uint32_t n = 1; n <= kReadyAttempts; ++n) {
        struct statvfs st {};
        if (::statvfs(root.c_str(), &st) == 0) {
            return 1;
        }
        if (n < kReadyAttempts) {
            StationClock::Sleep(kReadyRetryMs);
        }
    }
    return 0;
}

}  // namespace qmv
