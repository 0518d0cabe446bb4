// The simulated reader's smart-card slot with a synchronous memory card
// (SLE4442, SLE4428): power, identity, reads, writes and the PSC.

#include <cstring>

#include "platform/FileHelpers.h"
#include "sim/CardKinds.h"
#include "sim/ReaderDevice.h"
#include "sim/SimFiles.h"
#include "sim/WorldLock.h"

namespace qmv::sim {

int32_t ReaderChannel::SleInit() {
    int32_t result = 0;
    world_.UpdateReader(itf_.readerId, [&](ReaderRecord& r) {
        if (!r.present || r.gen != itf_.gen || !r.Model().ccid) {
            return false;
        }
        result = 1;
        if (r.sc.Present()) {
            r.sc.powered = true;
        }
        return true;
    });
    return result;
}

int32_t ReaderChannel::SleUninit() {
    int32_t result = 0;
    world_.UpdateReader(itf_.readerId, [&](ReaderRecord& r) {
        if (!r.present || r.gen != itf_.gen || !r.Model().ccid) {
            return false;
        }
        result = 1;
        r.sc.powered = false;
        r.sc.verified = false;
        return true;
    });
    return result;
}

int32_t ReaderChannel::SleGetCardType(uint32_t* identity) {
    std::shared_ptr<const ReaderRecord> r;
    if (identity == nullptr || !LoadLive(r) || !r->sc.Present() || !r->sc.powered) {
        return 0;
    }
    const auto kind = CardKindOf(r->sc.kind);
    if (kind->sle4442) {
        *identity = kSle4442Identity;
    } else if (kind->sle4428) {
        *identity = kSle4428Identity;
    } else {
        return 0;  // a processor card answers no synchronous reset
    }
    return 1;
}

int32_t ReaderChannel::SscGetStatus(uint8_t* buffer, uint32_t bytes) {
    std::shared_ptr<const ReaderRecord> r;
    if (buffer == nullptr || bytes < 16 || !LoadLive(r) || !r->Model().ccid) {
        return 0;
    }
    std::memset(buffer, 0, 16);
    // Byte 0 as a CCID slot reports it: 0 card powered, 1 card present, 2 no card.
    if (!r->sc.Present()) {
        buffer[0] = 2;
        return 1;
    }
    const auto kind = CardKindOf(r->sc.kind);
    buffer[0] = r->sc.powered ? 0 : 1;
    buffer[1] = kind->sle4442 ? 1 : kind->sle4428 ? 2 : 3;
    buffer[2] = static_cast<uint8_t>(r->sc.errorsLeft);
    buffer[3] = r->sc.verified ? 1 : 0;
    return 1;
}

int32_t ReaderChannel::SleRead(int type, uint32_t address, uint32_t length, uint8_t* buffer) {
    std::shared_ptr<const ReaderRecord> r;
    if (buffer == nullptr || length == 0 || !LoadLive(r) || !r->sc.Present() || !r->sc.powered) {
        return 0;
    }
    const auto kind = CardKindOf(r->sc.kind);
    const uint32_t size = type == 4442 ? kSle4442Size : kSle4428Size;
    if ((type == 4442 && !kind->sle4442) || (type == 4428 && !kind->sle4428) ||
        uint64_t{address} + length > size) {
        return 0;
    }
    WorldLock lock(world_.Dir(), WorldLock::Mode::Shared);
    return ReadAt(world_.SmartCardPath(r->id), address, buffer, length, 0xFF) ? 1 : 0;
}

int32_t ReaderChannel::SleWrite(int type, uint32_t address, uint32_t length,
                                const uint8_t* buffer) {
    if (buffer == nullptr || length == 0) {
        return 0;
    }
    int32_t result = 0;
    world_.UpdateReader(itf_.readerId, [&](ReaderRecord& r) {
        if (!r.present || r.gen != itf_.gen || !r.sc.Present() || !r.sc.powered || !r.sc.verified) {
            return false;
        }
        const auto kind = CardKindOf(r.sc.kind);
        const uint32_t size = type == 4442 ? kSle4442Size : kSle4428Size;
        if ((type == 4442 && !kind->sle4442) || (type == 4428 && !kind->sle4428) ||
            uint64_t{address} + length > size) {
            return false;
        }
        std::string mem;
        ReadWholeFile(world_.SmartCardPath(r.id), mem);
        mem.resize(size, '\xFF');
        for (uint32_t i = 0; i < length; ++i) {
            // The first four bytes (the reset answer) are locked at the factory.
            if (address + i >= 4) {
                mem[address + i] = static_cast<char>(buffer[i]);
            }
        }
        result = WriteFileAtomic(world_.SmartCardPath(r.id), mem) ? 1 : 0;
        return false;
    });
    return result;
}

int32_t ReaderChannel::SleVerifyPsc(int type, const uint8_t* psc) {
    if (psc == nullptr) {
        return 0;
    }
    int32_t result = 0;
    world_.UpdateReader(itf_.readerId, [&](ReaderRecord& r) {
        if (!r.present || r.gen != itf_.gen || !r.sc.Present() || !r.sc.powered) {
            return false;
        }
        const auto kind = CardKindOf(r.sc.kind);
        if ((type == 4442 && !kind->sle4442) || (type == 4428 && !kind->sle4428)) {
            return false;
        }
        if (r.sc.errorsLeft <= 0) {
            return false;  // locked for good
        }
        // The SLE4428 has a two-byte code; the third byte is not compared.
        const size_t n = type == 4428 ? 2 : 3;
        if (std::memcmp(psc, r.sc.psc.data(), n) == 0) {
            r.sc.errorsLeft = type == 4428 ? 8 : 3;
            r.sc.verified = true;
            result = 1;
        } else {
            --r.sc.errorsLeft;
            r.sc.verified = false;
        }
        return true;
    });
    return result;
}

int32_t ReaderChannel::SleChangePsc(int type, const uint8_t* psc) {
    if (psc == nullptr) {
        return 0;
    }
    int32_t result = 0;
    world_.UpdateReader(itf_.readerId, [&](ReaderRecord& r) {
        if (!r.present || r.gen != itf_.gen || !r.sc.Present() || !r.sc.verified) {
            return false;
        }
        const auto kind = CardKindOf(r.sc.kind);
        if ((type == 4442 && !kind->sle4442) || (type == 4428 && !kind->sle4428)) {
            return false;
        }
        r.sc.psc = {psc[0], psc[1], type == 4428 ? r.sc.psc[2] : psc[2]};
        result = 1;
        return true;
    });
    return result;
}

}  // namespace qmv::sim
