// The simulated reader's identity, SCSI commands and card slots: what a
// channel answers about the reader and the cards in its LUNs, and the
// sectors it reads and writes on their images.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sim/CardKinds.h"
#include "sim/ReaderDevice.h"
#include "sim/ReaderFiles.h"
#include "sim/SimFiles.h"

namespace qmv::sim {

namespace {

void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v & 0xFF);
}

void Put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

}  // namespace

int32_t ReaderChannel::Inquiry(uint8_t* buffer, uint32_t bytes) {
    std::shared_ptr<const ReaderRecord> r;
    if (buffer == nullptr || bytes < 36 || !LoadLive(r)) {
        return 0;
    }
    std::memset(buffer, 0, 36);
    buffer[0] = itf_.kind == InterfaceKind::Ccid ? 0x1F : 0x00;
    buffer[1] = 0x80;  // removable medium
    buffer[2] = 0x02;
    buffer[3] = 0x02;
    buffer[4] = 31;
    std::string vendor = kMakerName;
    vendor.resize(8, ' ');
    std::string product = r->Model().product;
    product.resize(16, ' ');
    const std::string rev = Hex(r->Firmware(), 4);
    std::memcpy(buffer + 8, vendor.data(), 8);
    std::memcpy(buffer + 16, product.data(), 16);
    std::memcpy(buffer + 32, rev.data(), 4);
    return 1;
}

int32_t ReaderChannel::SetScsiOpLun(uint8_t lun) {
    std::shared_ptr<const ReaderRecord> r;
    if (itf_.kind != InterfaceKind::Storage || !LoadLive(r)) {
        return 0;
    }
    opLun_.store(lun, std::memory_order_relaxed);
    return 1;
}

uint32_t ReaderChannel::GetPath() {
    std::shared_ptr<const ReaderRecord> r;
    const int lun = CurrentLun();
    if (!LoadLive(r) || lun >= static_cast<int>(r->luns.size())) {
        return 0xFF;
    }
    const CardRecord& c = r->luns[static_cast<size_t>(lun)].card;
    return c.Present() && c.mountId != 0 ? static_cast<uint32_t>(c.drive) : 0xFF;
}

int32_t ReaderChannel::GetLunDrive(uint8_t* table, uint32_t bytes) {
    std::shared_ptr<const ReaderRecord> r;
    if (table == nullptr || bytes < 26 || !LoadLive(r)) {
        return 0;
    }
    std::memset(table, 0xFF, std::min<uint32_t>(bytes, 32));
    for (size_t lun = 0; lun < r->luns.size(); ++lun) {
        const CardRecord& c = r->luns[lun].card;
        if (c.Present() && c.mountId != 0 && c.drive < 26) {
            table[c.drive] = static_cast<uint8_t>(lun);
        }
    }
    return 1;
}

int32_t ReaderChannel::Read(uint32_t lba, uint32_t count, uint8_t* buffer, uint32_t bytes) {
    std::shared_ptr<const ReaderRecord> r;
    const int lun = CurrentLun();
    if (buffer == nullptr || count == 0 || uint64_t{bytes} < uint64_t{count} * kSectorSize ||
        itf_.kind == InterfaceKind::Ccid || !LoadLive(r) ||
        lun >= static_cast<int>(r->luns.size())) {
        return 0;
    }
    const CardRecord& card = r->luns[static_cast<size_t>(lun)].card;
    if (!CardReady(card) || uint64_t{lba} + count > card.sectors) {
        return 0;
    }
    const auto image = files_->Image(lun);
    if (!image) {
        return 0;
    }
    const int fd = image->fd;
    const size_t length = size_t{count} * kSectorSize;
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd, buffer + done, length - done,
                                  static_cast<off_t>(uint64_t{lba} * kSectorSize + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return 0;
        }
        done += static_cast<size_t>(n);
    }
    if (card.bad) {
        // A failing card: one byte of every sector comes back damaged.
        for (uint32_t s = 0; s < count; ++s) {
            buffer[size_t{s} * kSectorSize + (lba + s) % kSectorSize] ^= 0x5A;
        }
        CountError();
    }
    return 1;
}

int32_t ReaderChannel::Write(uint32_t lba, uint32_t count, const uint8_t* buffer, uint32_t bytes) {
    std::shared_ptr<const ReaderRecord> r;
    const int lun = CurrentLun();
    if (buffer == nullptr || count == 0 || uint64_t{bytes} < uint64_t{count} * kSectorSize ||
        itf_.kind == InterfaceKind::Ccid || !LoadLive(r) ||
        lun >= static_cast<int>(r->luns.size())) {
        return 0;
    }
    const CardRecord& card = r->luns[static_cast<size_t>(lun)].card;
    if (!CardReady(card) || uint64_t{lba} + count > card.sectors || card.wp) {
        return 0;
    }
    if (card.refuseWrites) {
        CountError();
        return 0;
    }
    const auto image = files_->Image(lun);
    if (!image) {
        return 0;
    }
    const int fd = image->fd;
    const size_t length = size_t{count} * kSectorSize;
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pwrite(fd, buffer + done, length - done,
                                   static_cast<off_t>(uint64_t{lba} * kSectorSize + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return 0;
        }
        done += static_cast<size_t>(n);
    }
    return 1;
}

int32_t ReaderChannel::TestUnitReady() {
    std::shared_ptr<const ReaderRecord> r;
    const int lun = CurrentLun();
    if (itf_.kind == InterfaceKind::Ccid || !LoadLive(r) ||
        lun >= static_cast<int>(r->luns.size())) {
        return 0;
    }
    return CardReady(r->luns[static_cast<size_t>(lun)].card) ? 1 : 0;
}

int32_t ReaderChannel::ReadCapacity(uint8_t* buffer, uint32_t bytes) {
    std::shared_ptr<const ReaderRecord> r;
    const int lun = CurrentLun();
    if (buffer == nullptr || bytes < 8 || itf_.kind == InterfaceKind::Ccid || !LoadLive(r) ||
        lun >= static_cast<int>(r->luns.size())) {
        return 0;
    }
    const CardRecord& card = r->luns[static_cast<size_t>(lun)].card;
    if (!CardReady(card) || card.sectors == 0) {
        return 0;
    }
    const uint64_t last = card.sectors - 1;
    Put32(buffer, last > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(last));
    Put32(buffer + 4, kSectorSize);
    return 1;
}

int32_t ReaderChannel::ModeSense6(uint32_t length, uint8_t* buffer, uint32_t bytes) {
    std::shared_ptr<const ReaderRecord> r;
    const int lun = CurrentLun();
    if (buffer == nullptr || bytes < 4 || length < 4 || itf_.kind == InterfaceKind::Ccid ||
        !LoadLive(r) || lun >= static_cast<int>(r->luns.size())) {
        return 0;
    }
    const CardRecord& card = r->luns[static_cast<size_t>(lun)].card;
    if (!card.Present()) {
        return 0;
    }
    buffer[0] = 3;  // mode data length
    buffer[1] = 0;
    buffer[2] = card.wp ? 0x80 : 0x00;
    buffer[3] = 0;
    return 1;
}

int32_t ReaderChannel::ReadStatus(uint8_t* buffer, uint32_t bytes) {
    std::shared_ptr<const ReaderRecord> r;
    if (buffer == nullptr || bytes < 16 || !LoadLive(r)) {
        return 0;
    }
    const ReaderModel& m = r->Model();
    const int lun = CurrentLun();
    std::memset(buffer, 0, 16);
    Put16(buffer, r->Vid());
    Put16(buffer + 2, r->Pid());
    buffer[4] = static_cast<uint8_t>(lun);
    buffer[6] = static_cast<uint8_t>(r->luns.size());
    Put16(buffer + 7, r->Firmware());
    if (lun < static_cast<int>(r->luns.size())) {
        const SlotModel& slot = m.luns[static_cast<size_t>(lun)];
        const LunRecord& l = r->luns[static_cast<size_t>(lun)];
        buffer[5] = slot.comboMask != 0 ? static_cast<uint8_t>(SOCKET_COMBO) : slot.socket;
        buffer[10] = slot.comboMask != 0 ? 1 : 0;
        buffer[11] = slot.comboMask != 0 ? slot.Accepts() : 0;
        std::lock_guard lock(mu_);
        const auto i = static_cast<size_t>(lun);
        if (l.card.Present()) {
            buffer[9] = 1;
            sawCard_[i] = true;
            seenRemovals_[i] = l.removals;
        } else if (sawCard_[i] && seenRemovals_[i] != l.removals) {
            // A card this channel saw has been taken out: reported once.
            buffer[9] = 2;
            sawCard_[i] = false;
            seenRemovals_[i] = l.removals;
        }
        buffer[12] = CardReady(l.card) ? 1 : 0;
    } else {
        buffer[5] = 0xFF;
    }
    buffer[14] =
        static_cast<uint8_t>((m.flashFamily == 1 ? 0x01 : 0) | (m.autoDelinkFlag ? 0x10 : 0) |
                             (m.busWidthByCommand ? 0x40 : 0));
    buffer[15] = m.extendedStatus ? 0x80 : 0x00;
    return 1;
}

int32_t ReaderChannel::PpStatus(uint8_t* buffer, uint32_t bytes) {
    std::shared_ptr<const ReaderRecord> r;
    if (buffer == nullptr || bytes < 32 || !LoadLive(r)) {
        return 0;
    }
    const ReaderModel& m = r->Model();
    if (!m.extendedStatus) {
        return 0;
    }
    std::memset(buffer, 0, 32);
    Put16(buffer, r->Vid());
    Put16(buffer + 2, r->Pid());
    Put16(buffer + 4, r->Firmware());
    const uint8_t speed = r->pcie ? 0 : (r->highSpeed ? 2 : 1);
    buffer[21] = static_cast<uint8_t>(speed | (r->rom ? 0 : 0x40));
    buffer[29] =
        static_cast<uint8_t>((m.flashFamily == 2 ? 0x02 : 0) | (m.speedInExtended ? 0x08 : 0) |
                             (m.codeSourceInExtended ? 0x40 : 0));
    return 1;
}

int32_t ReaderChannel::CardStatus(uint8_t* buffer, uint32_t bytes) {
    std::shared_ptr<const ReaderRecord> r;
    const int lun = CurrentLun();
    if (buffer == nullptr || bytes < 32 || !LoadLive(r) || !r->Model().cardStatus) {
        return 0;
    }
    std::memset(buffer, 0, 32);
    if (lun < static_cast<int>(r->luns.size())) {
        const CardRecord& c = r->luns[static_cast<size_t>(lun)].card;
        if (c.Present() && c.sdVersion != 0) {
            buffer[0] = c.sdVersion >= 3 ? 4 : 2;  // SD physical layer version code
            buffer[4] = c.sdVersion >= 3 ? 4 : 1;  // bus speed mode: UHS or high speed
        }
    }
    return 1;
}

int32_t ReaderChannel::GetCardType(uint8_t* type, uint8_t* detail, uint8_t* third) {
    std::shared_ptr<const ReaderRecord> r;
    const int lun = CurrentLun();
    if (type == nullptr || detail == nullptr || third == nullptr || !LoadLive(r) ||
        lun >= static_cast<int>(r->luns.size())) {
        return 0;
    }
    const CardRecord& c = r->luns[static_cast<size_t>(lun)].card;
    if (!CardReady(c)) {
        return 0;
    }
    const auto kind = CardKindOf(c.kind);
    *type = kind->group;
    *detail = kind->media;
    return 1;  // the third byte is passed through unchanged
}

int32_t ReaderChannel::GetBusWidth(uint8_t* buffer, uint32_t bytes) {
    std::shared_ptr<const ReaderRecord> r;
    const int lun = CurrentLun();
    if (buffer == nullptr || bytes < 1 || !LoadLive(r) || lun >= static_cast<int>(r->luns.size())) {
        return 0;
    }
    const CardRecord& c = r->luns[static_cast<size_t>(lun)].card;
    if (!CardReady(c)) {
        return 0;
    }
    std::memset(buffer, 0, std::min<uint32_t>(bytes, 16));
    buffer[0] = c.busWidth;
    return 1;
}

int32_t ReaderChannel::SetLed(uint32_t on, uint32_t on2) {
    int32_t result = 0;
    world_.UpdateReader(itf_.readerId, [&](ReaderRecord& r) {
        if (!r.present || r.gen != itf_.gen) {
            return false;
        }
        r.ledCommand = on != 0 && on2 != 0;
        result = 1;
        return true;
    });
    return result;
}

}  // namespace qmv::sim
