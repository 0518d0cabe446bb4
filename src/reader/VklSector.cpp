// The sector checks and the error counter of the reader primitives.

#include <cstring>
#include <new>

#include "log/Trace.h"
#include "platform/StationClock.h"
#include "reader/VklFun.h"
#include "reader/ZuLib.h"

namespace qmv {

namespace {

constexpr uint32_t IDS_COMPARE_DATA_FAIL = 42828;
constexpr uint32_t IDS_WRITE_SECTOR_FAIL = 42846;
constexpr uint32_t IDS_READ_SECTOR_FAIL = 42847;

// Page alignment lets a library hand the buffers to the kernel as they are.
constexpr std::align_val_t kBufferAlignment{4096};
constexpr size_t kBufferBytes = 2 * CVklFun::kBigBytes + 2 * CVklFun::kSectorBytes;

constexpr uint32_t kSectorAttempts = 2;
constexpr uint32_t kSectorRetryMs = 16;
constexpr uint32_t kBigAttempts = 6;

constexpr uint32_t kRandMax = 32767;
constexpr uint8_t kWriteProtectProbe = 0x55;

constexpr uint16_t kPidErrorCountAlt1 = 0x0C4E;
constexpr uint16_t kPidErrorCountAlt2 = 0x0C5F;
constexpr uint16_t kRegErrorCount = 0xFE30;
constexpr uint16_t kRegErrorReset = 0xFE34;
constexpr uint16_t kRegErrorCountAlt = 0xFE21;
constexpr uint16_t kRegErrorResetAlt = 0xFE25;
constexpr uint8_t kErrorReset = 0x10;
constexpr uint8_t kErrorResetAlt = 0x11;

constexpr uint8_t kPattern1[8] = {0x0F, 0xF0, 0xF0, 0x0F, 0x5A, 0xA5, 0xA5, 0x5A};
constexpr uint8_t kPattern2[8] = {0x00, 0xFF, 0xFF, 0x00, 0x55, 0xAA, 0xAA, 0x55};
// A walking one in little-endian 16-bit words: 0x0100 up to 0x8000, then
// 0x0001 up to 0x0080.
constexpr uint8_t kPattern3[32] = {0x00, 0x01, 0x00, 0x02, 0x00, 0x04, 0x00, 0x08, 0x00, 0x10, 0x00,
                                   0x20, 0x00, 0x40, 0x00, 0x80, 0x01, 0x00, 0x02, 0x00, 0x04, 0x00,
                                   0x08, 0x00, 0x10, 0x00, 0x20, 0x00, 0x40, 0x00, 0x80, 0x00};

template <size_t N>
void FillPattern(uint8_t* sector, const uint8_t (&pattern)[N]) {
    static_assert(CVklFun::kSectorBytes % N == 0);
    for (uint32_t i = 0; i < CVklFun::kSectorBytes; i += N) {
        std::memcpy(sector + i, pattern, N);
    }
}

// Up to `attempts` calls, `pauseMs` apart; only a result of exactly 1 counts.
template <class Attempt>
int32_t Attempts(uint32_t attempts, uint32_t pauseMs, Attempt attempt) {
    int32_t result = 0;
    for (uint32_t n = 1; n <= attempts; ++n) {
        result = attempt();
        if (result == 1) {
            break;
        }
        if (n < attempts && pauseMs != 0) {
            StationClock::Sleep(pauseMs);
        }
    }
    return result;
}

// Whether `block` (kBigBytes) holds what the big test wrote: the pattern
// buffer is one byte throughout, so each 4 KiB of the block is compared with
// the pattern's first 4 KiB, which stays in the processor's nearest cache.
bool BlockMatchesPattern(const uint8_t* block, const uint8_t* pattern) {
    constexpr size_t kChunk = 4096;
    static_assert(CVklFun::kBigBytes % kChunk == 0);
    for (size_t offset = 0; offset < CVklFun::kBigBytes; offset += kChunk) {
        if (std::memcmp(block + offset, pattern, kChunk) != 0) {
            return false;
        }
    }
    return true;
}

bool UsesAltErrorCounter(const uint8_t (&status)[16]) {
    const uint16_t pid = static_cast<uint16_t>(status[2] << 8 | status[3]);
    return pid == kPidErrorCountAlt1 || pid == kPidErrorCountAlt2;
}

}  // namespace

void CVklFun::AlignedFree::operator()(uint8_t* p) const {
    ::operator delete(p, kBufferAlignment);
}

std::unique_ptr<uint8_t[], CVklFun::AlignedFree> CVklFun::AllocateBuffers() {
    auto* p = static_cast<uint8_t*>(::operator new(kBufferBytes, kBufferAlignment));
    std::memset(p, 0, kBufferBytes);
    return std::unique_ptr<uint8_t[], AlignedFree>(p);
}

CVklFun::CVklFun(ReaderChannel& channel, WorkerServices& services, uint32_t osMajorVersion)
    : m_buffers(AllocateBuffers()),
      m_pWriteBuf(m_buffers.get() + 2 * kBigBytes),
      m_pReadBuf(m_buffers.get() + 2 * kBigBytes + kSectorBytes),
      m_ch(channel),
      m_svc(services),
      m_zu(channel, osMajorVersion),
      m_pBigWrite(m_buffers.get()),
      m_pBigRead(m_buffers.get() + kBigBytes) {}

uint32_t CVklFun::ChooseSector(uint32_t last) {
    // Unsigned 32-bit throughout: the product wraps before the division.
    const uint32_t q = last / 4;
    return q + static_cast<uint32_t>(m_svc.Rand()) * (last - q) / kRandMax;
}

int32_t CVklFun::VKL_CheckCardWithRw() {
    CTraceScope scope("CVklFun5::VKL_CheckCardWithRw", LOG_CAT_MP);
    uint32_t last = 0;
    if (m_zu.VKL_GetLastLba(last) == 0) {
        TracePrint(scope, "%s", "VKL_GetLastLba Fail\n");
        return 0;
    }
    const uint32_t lba = ChooseSector(last);
    uint8_t saved[kSectorBytes] = {};
    if (m_zu.ZUFun_Read10(lba, 1, saved, kSectorBytes) == 0) {
        TracePrint(scope, "%s", "ZUFun_Read10 Fail\n");
        return 0;
    }
    if (VKL_CheckSectorPattern1(lba) == 0) {
        TracePrint(scope, "%s", "VKL_CheckSectorPattern1 Fail\n");
        return 0;
    }
    if (VKL_CheckSectorPattern2(lba) == 0) {
        TracePrint(scope, "%s", "VKL_CheckSectorPattern2 Fail\n");
        return 0;
    }
    if (VKL_CheckSectorPattern3(lba) == 0) {
        TracePrint(scope, "%s", "VKL_CheckSectorPattern3 Fail\n");
        return 0;
    }
    const int32_t restored = m_zu.ZUFun_Write10(saved, kSectorBytes, lba, 1);
    if (restored == 0) {
        TracePrint(scope, "%s", "ZUFun_Write10 Fail\n");
        return 0;
    }
    return restored;
}

int32_t CVklFun::VKL_CheckSectorPattern1(uint32_t lba) {
    FillPattern(m_pWriteBuf, kPattern1);
    return VKL_WriteReadCompare(lba);
}

int32_t CVklFun::VKL_CheckSectorPattern2(uint32_t lba) {
    FillPattern(m_pWriteBuf, kPattern2);
    return VKL_WriteReadCompare(lba);
}

int32_t CVklFun::VKL_CheckSectorPattern3(uint32_t lba) {
    FillPattern(m_pWriteBuf, kPattern3);
    return VKL_WriteReadCompare(lba);
}

int32_t CVklFun::VKL_WriteReadCompare(uint32_t lba) {
    if (Attempts(kSectorAttempts, kSectorRetryMs,
                 [&] { return m_zu.ZUFun_Write10(m_pWriteBuf, kSectorBytes, lba, 1); }) != 1) {
        return 0;
    }
    const int32_t result = Attempts(kSectorAttempts, kSectorRetryMs, [&] {
        return m_zu.ZUFun_Read10(lba, 1, m_pReadBuf, kSectorBytes);
    });
    if (result != 1) {
        return 0;
    }
    if (std::memcmp(m_pWriteBuf, m_pReadBuf, kSectorBytes) != 0) {
        m_svc.PostErrorText(IDS_COMPARE_DATA_FAIL);
        return 0;
    }
    return result;
}

int32_t CVklFun::VKL_CheckWriteProtect() {
    uint8_t header[4] = {};
    if (ZuCall(m_ch.m_pLib, &ZuLibTable::ZUModeSense6, m_ch.m_hDev, 4u, header,
               static_cast<uint32_t>(sizeof(header))) == 0 ||
        (header[2] & 0x80) == 0) {
        return 0;
    }
    uint32_t last = 0;
    if (m_zu.VKL_GetLastLba(last) == 0) {
        return 0;
    }
    const uint32_t lba = ChooseSector(last);
    std::memset(m_pWriteBuf, kWriteProtectProbe, kSectorBytes);
    return VKL_WriteReadCompare(lba) != 1 ? 1 : 0;
}

int32_t CVklFun::VKL_CheckCardWithBigRw(int32_t cycles) {
    uint32_t last = 0;
    int32_t result = m_zu.VKL_GetLastLba(last);
    if (result == 0) {
        return 0;
    }
    bool compareFailed = false;
    for (int32_t n = cycles; n > 0; --n) {
        const int32_t value = m_svc.Rand() * 255 / static_cast<int32_t>(kRandMax);
        // A card of 128 sectors or less wraps here and the library refuses
        // the sectors: the test then fails on its writes.
        const uint32_t lba = static_cast<uint32_t>(m_svc.Rand()) * (last - kBigSectors) / kRandMax;
        std::memset(m_pBigWrite, value, kBigBytes);

        int32_t written = 0;
        for (uint32_t attempt = 0; attempt < kBigAttempts && written != 1; ++attempt) {
            if (m_ch.StopRequested()) {
                return 0;
            }
            written = m_zu.ZUFun_Write10(m_pBigWrite, kBigBytes, lba, kBigSectors);
            if (written != 1) {
                m_zu.ZUFun_Read10(lba, kBigSectors, m_pBigRead, kBigBytes);
            }
        }
        if (written != 1) {
            TraceLine("CVklFun5::VKL_CheckCardWithBigRw", LOG_CAT_MP, "%s",
                      "Write Sector Error!!!\n");
            return 0;
        }
        result = Attempts(kBigAttempts, 0, [&] {
            return m_zu.ZUFun_Read10(lba, kBigSectors, m_pBigRead, kBigBytes);
        });
        if (result != 1) {
            return 0;
        }
        if (!BlockMatchesPattern(m_pBigRead, m_pBigWrite)) {
            m_svc.PostErrorText(IDS_COMPARE_DATA_FAIL);
            compareFailed = true;
        }
    }
    return compareFailed ? 0 : result;
}

int32_t CVklFun::VKL_ResetErrorCount() {
    uint8_t status[16] = {};
    const bool alt = ZuCall(m_ch.m_pLib, &ZuLibTable::ZUReadStatus, m_ch.m_hDev, status,
                            static_cast<uint32_t>(sizeof(status))) != 0 &&
                     UsesAltErrorCounter(status);
    uint8_t value[2] = {alt ? kErrorResetAlt : kErrorReset, 0};
    return ZuCall(m_ch.m_pLib, &ZuLibTable::ZUWriteMem, m_ch.m_hDev,
                  alt ? kRegErrorResetAlt : kRegErrorReset, 1u, value,
                  static_cast<uint32_t>(sizeof(value)));
}

int32_t CVklFun::VKL_CheckErrorCount(int32_t limit) {
    uint8_t status[16] = {};
    const bool alt = ZuCall(m_ch.m_pLib, &ZuLibTable::ZUReadStatus, m_ch.m_hDev, status,
                            static_cast<uint32_t>(sizeof(status))) != 0 &&
                     UsesAltErrorCounter(status);
    uint8_t count[2] = {};
    if (ZuCall(m_ch.m_pLib, &ZuLibTable::ZUReadMem, m_ch.m_hDev,
               alt ? kRegErrorCountAlt : kRegErrorCount, 2u, count,
               static_cast<uint32_t>(sizeof(count))) == 0) {
        return 0;
    }
    const int32_t errors = count[0] | count[1] << 8;
    return errors <= limit ? 1 : 0;
}

int32_t CVklFun::VKL_WriteVerifySector(const uint8_t* data, uint32_t lba) {
    // The library writes straight from the caller's data.
    if (m_zu.ZUFun_PpWrite10Ex(lba, data) == 0) {
        m_svc.PostWarningText(IDS_WRITE_SECTOR_FAIL);
        return 0;
    }
    const int32_t result = m_zu.ZUFun_PpRead10Ex(lba, m_pReadBuf);
    if (result == 0) {
        m_svc.PostErrorText(IDS_READ_SECTOR_FAIL);
        return 0;
    }
    if (std::memcmp(data, m_pReadBuf, kSectorBytes) != 0) {
        m_svc.PostErrorText(IDS_COMPARE_DATA_FAIL);
        return 0;
    }
    return result;
}

}  // namespace qmv
