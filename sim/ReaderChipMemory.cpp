// The simulated reader's chip memories: the registers, with the meaning the
// firmware gives some of them, the EEPROM, the EFUSE and the LDO setting.

#include <algorithm>

#include "sim/ReaderDevice.h"
#include "sim/SimFiles.h"
#include "sim/WorldLock.h"

namespace qmv::sim {

namespace {

// Register addresses the firmware gives a meaning to.
constexpr uint16_t kRegBusWidth = 0xFD40;
constexpr uint16_t kRegBusWidthAlt = 0xFD4F;
constexpr uint16_t kRegGpio = 0xFD58;
constexpr uint16_t kRegEfusePower = 0xFD7A;
constexpr uint16_t kRegErrorCount = 0xFE30;
constexpr uint16_t kRegErrorReset = 0xFE34;
constexpr uint16_t kRegErrorCountAlt = 0xFE21;
constexpr uint16_t kRegErrorResetAlt = 0xFE25;
constexpr uint16_t kRegEfuseControl = 0xFE41;
constexpr uint16_t kRegModeSelect = 0xFE60;
constexpr uint16_t kRegEfuseCommand = 0xFE7D;
constexpr uint16_t kRegEfuseData = 0xFE7E;

bool IsLedRegister(const ReaderModel& m, uint16_t a) {
    switch (m.ledRegisters) {
        case LedRegisters::Set3A62:
            return a == 0xD0B8 || a == 0xD0BF || a == 0xD0B4 || a == 0x0050;
        case LedRegisters::Set3A63:
            return a == 0xD175 || a == 0xD17F || a == 0xD171 || a == 0x0050;
        case LedRegisters::None:
            return false;
    }
    return false;
}

}  // namespace

uint8_t ReaderChannel::ReadRegisterLocked(ReaderRecord& r, uint16_t a, uint8_t v, bool& changed) {
    const ReaderModel& m = r.Model();
    const uint16_t countReg = m.AltErrorCounter() ? kRegErrorCountAlt : kRegErrorCount;
    if (a == kRegBusWidth || a == kRegBusWidthAlt) {
        // Bits 3-4: the bus width of the card in the addressed unit, 1 << n.
        const int lun = CurrentLun();
        v = 0;
        if (lun < static_cast<int>(r.luns.size())) {
            const CardRecord& c = r.luns[static_cast<size_t>(lun)].card;
            if (c.Present()) {
                int n = 0;
                while (n < 3 && (1 << n) < c.busWidth) {
                    ++n;
                }
                v = static_cast<uint8_t>(n << 3);
            }
        }
    } else if (a == kRegGpio) {
        v = static_cast<uint8_t>((v & ~0x02) | (r.button ? 0 : 0x02));
    } else if (a == countReg) {
        v = static_cast<uint8_t>(std::min<uint32_t>(r.errors, 0xFFFF) & 0xFF);
    } else if (a == countReg + 1) {
        v = static_cast<uint8_t>(std::min<uint32_t>(r.errors, 0xFFFF) >> 8);
    } else if (a == kRegModeSelect && m.modeSelectC6 && (v & 0x80) != 0) {
        v = 0xC6;  // the mode strap, latched while bit 7 is written
    } else if (a == kRegEfuseCommand) {
        if (r.efuseBusy) {
            r.efuseBusy = false;
            changed = true;
            v = static_cast<uint8_t>(v | 0x80);
        } else {
            v = static_cast<uint8_t>(v & 0x7F);
        }
    }
    return v;
}

void ReaderChannel::WriteRegisterLocked(ReaderRecord& r, uint16_t a, uint8_t v, bool& changed) {
    const ReaderModel& m = r.Model();
    const int regs = ChipFd(kChipRegisters);
    WriteAtFd(regs, a, &v, 1);
    if ((a == kRegErrorResetAlt && m.AltErrorCounter() && v == 0x11) ||
        (a == kRegErrorReset && !m.AltErrorCounter() && v == 0x10)) {
        r.errors = 0;
        changed = true;
    } else if (a == kRegGpio || IsLedRegister(m, a)) {
        world_.RecomputeLedLocked(r, regs);
        changed = true;
    } else if (a == kRegEfuseCommand && m.efuseByRegisters) {
        const uint32_t index = v & 0x0F;
        const int efuse = ChipFd(kChipEfuse);
        if ((v & 0xE0) == 0x80) {
            uint8_t b = 0xFF;
            ReadAtFd(efuse, index, &b, 1, 0xFF);
            WriteAtFd(regs, kRegEfuseData, &b, 1);
            r.efuseBusy = true;
            changed = true;
        } else if ((v & 0xE0) == 0xA0) {
            uint8_t power = 0, control = 0, data = 0xFF, cur = 0xFF;
            ReadAtFd(regs, kRegEfusePower, &power, 1, 0);
            ReadAtFd(regs, kRegEfuseControl, &control, 1, 0);
            ReadAtFd(regs, kRegEfuseData, &data, 1, 0xFF);
            ReadAtFd(efuse, index, &cur, 1, 0xFF);
            // Programming needs the programming voltage and the control
            // sequence; it can only turn bits from 1 to 0.
            if (power == 0xFC && (control & 0x80) != 0) {
                const uint8_t next = static_cast<uint8_t>(cur & data);
                WriteAtFd(efuse, index, &next, 1);
            }
            r.efuseBusy = true;
            changed = true;
        }
    }
}

int32_t ReaderChannel::ReadMem(uint16_t address, uint32_t count, uint8_t* buffer, uint32_t bytes) {
    if (buffer == nullptr || count == 0 || count > bytes ||
        uint32_t{address} + count > kRegisterSpace) {
        return 0;
    }
    int32_t result = 0;
    world_.UpdateReader(itf_.readerId, [&](ReaderRecord& r) {
        if (!r.present || r.gen != itf_.gen) {
            return false;
        }
        bool changed = false;
        ReadAtFd(ChipFd(kChipRegisters), address, buffer, count, 0);
        for (uint32_t i = 0; i < count; ++i) {
            buffer[i] =
                ReadRegisterLocked(r, static_cast<uint16_t>(address + i), buffer[i], changed);
        }
        result = 1;
        return changed;
    });
    return result;
}

int32_t ReaderChannel::WriteMem(uint16_t address, uint32_t count, const uint8_t* buffer,
                                uint32_t bytes) {
    if (buffer == nullptr || count == 0 || count > bytes ||
        uint32_t{address} + count > kRegisterSpace) {
        return 0;
    }
    int32_t result = 0;
    world_.UpdateReader(itf_.readerId, [&](ReaderRecord& r) {
        if (!r.present || r.gen != itf_.gen) {
            return false;
        }
        bool changed = false;
        for (uint32_t i = 0; i < count; ++i) {
            WriteRegisterLocked(r, static_cast<uint16_t>(address + i), buffer[i], changed);
        }
        result = 1;
        return changed;
    });
    return result;
}

// ---------------------------------------------------------------------------
// EEPROM, EFUSE, LDO

int32_t ReaderChannel::ReadEeprom(uint32_t length, uint8_t* buffer, uint32_t bytes) {
    std::shared_ptr<const ReaderRecord> r;
    if (buffer == nullptr || length == 0 || length > bytes || length > kEepromSize ||
        !LoadLive(r)) {
        return 0;
    }
    WorldLock lock(world_.Dir(), WorldLock::Mode::Shared);
    return ReadAtFd(ChipFd(kChipEeprom), 0, buffer, length, 0xFF) ? 1 : 0;
}

int32_t ReaderChannel::WriteEeprom(uint32_t length, const uint8_t* buffer, uint32_t bytes) {
    if (buffer == nullptr || length == 0 || length > bytes || length > kEepromSize) {
        return 0;
    }
    int32_t result = 0;
    world_.UpdateReader(itf_.readerId, [&](ReaderRecord& r) {
        if (r.present && r.gen == itf_.gen) {
            result = WriteAtFd(ChipFd(kChipEeprom), 0, buffer, length) ? 1 : 0;
        }
        return false;
    });
    return result;
}

int32_t ReaderChannel::ReadEfuse(uint32_t offset, uint32_t length, uint8_t* buffer) {
    std::shared_ptr<const ReaderRecord> r;
    if (buffer == nullptr || length == 0 || offset + length > kEfuseSize || !LoadLive(r)) {
        return 0;
    }
    WorldLock lock(world_.Dir(), WorldLock::Mode::Shared);
    return ReadAtFd(ChipFd(kChipEfuse), offset, buffer, length, 0xFF) ? 1 : 0;
}

int32_t ReaderChannel::WriteEfuse(uint32_t offset, uint32_t length, const uint8_t* buffer) {
    if (buffer == nullptr || length == 0 || offset + length > kEfuseSize) {
        return 0;
    }
    int32_t result = 0;
    world_.UpdateReader(itf_.readerId, [&](ReaderRecord& r) {
        if (!r.present || r.gen != itf_.gen) {
            return false;
        }
        const int fd = ChipFd(kChipEfuse);
        uint8_t cur[kEfuseSize];
        ReadAtFd(fd, 0, cur, kEfuseSize, 0xFF);
        // One-way bits: programming turns 1s into 0s and never back.
        for (uint32_t i = 0; i < length; ++i) {
            cur[offset + i] = static_cast<uint8_t>(cur[offset + i] & buffer[i]);
        }
        result = WriteAtFd(fd, 0, cur, kEfuseSize) ? 1 : 0;
        return false;
    });
    return result;
}

int32_t ReaderChannel::ReadLdo(uint8_t* buffer, uint32_t bytes) {
    std::shared_ptr<const ReaderRecord> r;
    if (buffer == nullptr || bytes < 1 || !LoadLive(r)) {
        return 0;
    }
    buffer[0] = r->ldo;
    return 1;
}

int32_t ReaderChannel::WriteLdo(uint8_t value) {
    int32_t result = 0;
    world_.UpdateReader(itf_.readerId, [&](ReaderRecord& r) {
        if (!r.present || r.gen != itf_.gen) {
            return false;
        }
        r.ldo = value;
        result = 1;
        return true;
    });
    return result;
}

}  // namespace qmv::sim
