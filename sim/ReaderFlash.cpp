// The simulated reader's code and FLASH: resets into the ROM or the FLASH
// code, and the FLASH erased, programmed and read while the ROM code runs
// (by offset, or block by block in download mode).

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "sim/ReaderDevice.h"
#include "sim/SimFiles.h"
#include "sim/WorldLock.h"

namespace qmv::sim {

bool ReaderChannel::FlashValid() {
    uint8_t head[2] = {0xFF, 0xFF};
    ReadAtFd(ChipFd(kChipFlash), 0, head, 2, 0xFF);
    return !(head[0] == 0xFF && head[1] == 0xFF);
}

int32_t ReaderChannel::Reset(ResetTo how, uint8_t* buffer, uint32_t bytes) {
    std::shared_ptr<const ReaderRecord> r;
    if (!LoadLive(r)) {
        return 0;
    }
    if (buffer != nullptr) {
        std::memset(buffer, 0, std::min<uint32_t>(bytes, 16));
    }
    bool rom = true;
    std::optional<WorldLock> reading(std::in_place, world_.Dir(), WorldLock::Mode::Shared);
    const bool valid = FlashValid();
    switch (how) {
        case ResetTo::Rom:
            rom = true;
            break;
        case ResetTo::Flash:
            rom = !valid;
            break;
        case ResetTo::BootFlag: {
            uint8_t flag = 0;
            ReadAtFd(ChipFd(kChipRegisters), 0xFE3A, &flag, 1, 0);
            // Family-2 chips keep no boot flag: they start their FLASH code
            // whenever it is there.
            const bool boot = r->Model().flashFamily == 2 || (flag & 0x01) != 0;
            rom = !(boot && valid);
            break;
        }
    }
    reading.reset();  // the reset takes the lock itself
    int64_t returnAt = 0;
    if (!world_.ResetReader(r->id, itf_.gen, rom, &returnAt)) {
        return 0;
    }
    ScheduleReturn(world_.Dir(), returnAt);
    return 1;
}

// ---------------------------------------------------------------------------
// FLASH

namespace {

// A run of FLASH addresses that a command's bytes map onto, from byte `from`
// of its buffer.
struct FlashRun {
    uint64_t at = 0;
    uint32_t from = 0;
    uint32_t length = 0;
};

// The runs that `length` bytes from `offset` cover: family 1 carries 16-bit
// offsets, so larger images wrap around. Empty when a byte lies past the
// chip's end.
std::vector<FlashRun> FlashRuns(int family, uint32_t offset, uint32_t length, uint32_t flashSize) {
    std::vector<FlashRun> runs;
    if (family != 1) {
        if (uint64_t{offset} + length <= flashSize) {
            runs.push_back({offset, 0, length});
        }
        return runs;
    }
    for (uint32_t done = 0; done < length;) {
        const uint64_t at = (uint64_t{offset} + done) & 0xFFFF;
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(length - done, 0x10000 - at));
        if (at + n > flashSize) {
            return {};
        }
        runs.push_back({at, done, n});
        done += n;
    }
    return runs;
}

// NOR programming only clears bits: the chip's bytes become old AND new.
bool ProgramFlash(int fd, uint64_t at, const uint8_t* data, size_t length) {
    std::vector<uint8_t> cur(length);
    if (!ReadAtFd(fd, at, cur.data(), length, 0xFF)) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        cur[i] = static_cast<uint8_t>(cur[i] & data[i]);
    }
    return WriteAtFd(fd, at, cur.data(), length);
}

}  // namespace

int32_t ReaderChannel::EraseFlash(int family) {
    int32_t result = 0;
    world_.UpdateReader(itf_.readerId, [&](ReaderRecord& r) {
        const ReaderModel& m = r.Model();
        // The FLASH can only be rewritten while the ROM code runs.
        if (!r.present || r.gen != itf_.gen || m.flashFamily != family || !r.rom) {
            return false;
        }
        const int fd = ChipFd(kChipFlash);
        const std::string erased(m.flashSize, '\xFF');
        result = WriteAtFd(fd, 0, erased.data(), erased.size()) &&
                         ::ftruncate(fd, static_cast<off_t>(m.flashSize)) == 0
                     ? 1
                     : 0;
        r.dmWritePos = r.dmVerifyPos = 0;
        r.dmWriteSeq = r.dmVerifySeq = -1;
        return true;
    });
    return result;
}

int32_t ReaderChannel::WriteFlash(int family, uint32_t offset, uint32_t length,
                                  const uint8_t* buffer, uint32_t bytes) {
    if (buffer == nullptr || length == 0 || length > bytes) {
        return 0;
    }
    int32_t result = 0;
    world_.UpdateReader(itf_.readerId, [&](ReaderRecord& r) {
        const ReaderModel& m = r.Model();
        if (!r.present || r.gen != itf_.gen || m.flashFamily != family || !r.rom) {
            return false;
        }
        const int fd = ChipFd(kChipFlash);
        const std::vector<FlashRun> runs = FlashRuns(family, offset, length, m.flashSize);
        result = runs.empty() ? 0 : 1;
        for (const FlashRun& run : runs) {
            if (!ProgramFlash(fd, run.at, buffer + run.from, run.length)) {
                result = 0;
            }
        }
        return false;
    });
    return result;
}

int32_t ReaderChannel::ReadFlash(int family, uint32_t offset, uint32_t length, uint8_t* buffer,
                                 uint32_t bytes) {
    std::shared_ptr<const ReaderRecord> r;
    if (buffer == nullptr || length == 0 || length > bytes || !LoadLive(r)) {
        return 0;
    }
    const ReaderModel& m = r->Model();
    if (m.flashFamily != family) {
        return 0;
    }
    const std::vector<FlashRun> runs = FlashRuns(family, offset, length, m.flashSize);
    if (runs.empty()) {
        return 0;
    }
    WorldLock lock(world_.Dir(), WorldLock::Mode::Shared);
    const int fd = ChipFd(kChipFlash);
    for (const FlashRun& run : runs) {
        if (!ReadAtFd(fd, run.at, buffer + run.from, run.length, 0xFF)) {
            return 0;
        }
    }
    return 1;
}

int32_t ReaderChannel::DmGetPid(uint16_t* pid) {
    std::shared_ptr<const ReaderRecord> r;
    if (pid == nullptr || !LoadLive(r)) {
        return 0;
    }
    *pid = r->Pid();
    return 1;
}

int32_t ReaderChannel::DmBlock(bool verify, const uint8_t* block, uint32_t length) {
    if (block == nullptr || length < 2 || length > 4097) {
        return 0;
    }
    int32_t result = 0;
    world_.UpdateReader(itf_.readerId, [&](ReaderRecord& r) {
        const ReaderModel& m = r.Model();
        if (!r.present || r.gen != itf_.gen || m.flashFamily != 0 || !r.rom) {
            return false;
        }
        int& pos = verify ? r.dmVerifyPos : r.dmWritePos;
        int& seq = verify ? r.dmVerifySeq : r.dmWriteSeq;
        const int s = block[0];
        // Blocks come in sequence; sequence 0 out of turn starts a new pass.
        if (seq >= 0 && s == ((seq + 1) & 0xFF)) {
            // the next block
        } else if (s == 0) {
            pos = 0;
        } else {
            return false;
        }
        if (pos < 0) {
            pos = 0;
        }
        const uint32_t data = length - 1;
        if (uint64_t(pos) + data > m.flashSize) {
            return false;
        }
        const int fd = ChipFd(kChipFlash);
        if (verify) {
            std::vector<uint8_t> chip(data);
            result = ReadAtFd(fd, static_cast<uint64_t>(pos), chip.data(), data, 0xFF) &&
                             std::memcmp(chip.data(), block + 1, data) == 0
                         ? 1
                         : 0;
        } else {
            result = ProgramFlash(fd, static_cast<uint64_t>(pos), block + 1, data) ? 1 : 0;
        }
        pos += static_cast<int>(data);
        seq = s;
        return true;
    });
    return result;
}

}  // namespace qmv::sim
