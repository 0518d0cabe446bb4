#pragma once

#include <cstdint>

#include "platform/OsInfo.h"
#include "reader/ReaderChannel.h"

namespace qmv {

// The library wrappers of a worker: small operations on its reader channel
// that refresh the status records, pick the family of sector commands, retry
// and convert results. They post nothing; the step that calls them reports a
// failure. A null library entry is a failed call. Unless said otherwise an
// operation returns the library's result, non-zero for success.
class CZuFun {
public:
    // Sector size of the one-sector commands.
    static constexpr uint32_t kSectorBytes = 512;

    // `osMajorVersion` decides the family of sector commands (see UsesPpFamily).
    explicit CZuFun(ReaderChannel& channel, uint32_t osMajorVersion = GetOsInfo().nMajorVersion)
        : m_ch(channel), m_nOsMajor(osMajorVersion) {}

    ReaderChannel& Channel() const { return m_ch; }

    // Closes the channel if one is open (and forgets how it was opened); the
    // handle is 0 afterwards in every case. Always 1.
    int32_t ZUFun_Close();
    // Refreshes m_Status (16 bytes) and, when status byte 15 has bit 7 set,
    // m_PpStatus (32 bytes); both are zeroed first.
    int32_t ZUFun_GetStatus();

    // One sector command of `count` sectors through the family that
    // UsesPpFamily chooses.
    int32_t ZUFun_Read10(uint32_t lba, uint32_t count, uint8_t* buffer, uint32_t bytes);
    int32_t ZUFun_Write10(const uint8_t* buffer, uint32_t bytes, uint32_t lba, uint32_t count);
    // One 512-byte sector through ZUPpRead10 / ZUPpWrite10, whatever the
    // system: up to two attempts 16 ms apart; a stop request after a failed
    // attempt ends it with 0. The result is that of the last attempt.
    int32_t ZUFun_PpRead10Ex(uint32_t lba, uint8_t* buffer);
    int32_t ZUFun_PpWrite10Ex(uint32_t lba, const uint8_t* buffer);

    // The last LBA of the medium (READ CAPACITY, big-endian); `lastLba` is
    // only written on success.
    int32_t VKL_GetLastLba(uint32_t& lastLba);
    // `value` = 1 while the reader runs its FLASH code, 0 while it runs its
    // ROM code. Always 1.
    int32_t ZUFun_GetCodeSource(uint32_t& value);
    // Clears bit 0 of chip register 0xFE3A, unless the reader has no boot
    // flag (extended status byte 29 bit 1).
    int32_t ZUFun_ClearBootFlag();
    // ZUSleGetCardType, up to 16 attempts 128 ms apart; the first non-zero
    // result, or 0.
    int32_t ZUFun_SleGetCardTypeEx(uint32_t& type);
    // Drive index 0 to 25 of the volume of `lun` (the lowest one if several
    // carry it), 0xFF when none.
    int32_t ZUFun_GetLunDriveIndex(uint8_t lun);
    // Non-zero when the present card's bus width is `width` (1, 4 or 8), as
    // the reader reports it (CheckBusWidth) or as its chip registers show it
    // (CheckBusWidthByReg).
    int32_t ZUFun_CheckBusWidth(uint32_t width);
    int32_t ZUFun_CheckBusWidthByReg(uint32_t width);

    bool IsVklDisk() const { return m_ch.m_nOpenType == kOpenTypeDisk; }
    bool IsVklStor() const { return m_ch.m_nOpenType == kOpenTypeStor; }
    // The sector commands go through ZUPpRead10/ZUPpWrite10 on a system of
    // major version 6 unless the channel is a storage channel, and through
    // ZURead10/ZUWrite10 otherwise.
    bool UsesPpFamily() const { return m_nOsMajor == 6 && !IsVklStor(); }

private:
    ReaderChannel& m_ch;
    uint32_t m_nOsMajor;
};

// Closes the channel when it leaves its scope: a step opens the channel it
// needs and leaves it closed, whichever way it returns.
class ChannelClosedAtEnd {
public:
    explicit ChannelClosedAtEnd(CZuFun& zu) : m_zu(zu) {}
    ~ChannelClosedAtEnd() { m_zu.ZUFun_Close(); }
    ChannelClosedAtEnd(const ChannelClosedAtEnd&) = delete;
    ChannelClosedAtEnd& operator=(const ChannelClosedAtEnd&) = delete;

private:
    CZuFun& m_zu;
};

}  // namespace qmv
