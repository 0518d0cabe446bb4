#include "readers/std/LunChannel.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>

namespace qmv::stdreader {

namespace {

// Sectors per command: what every USB mass-storage transport takes.
constexpr uint32_t kChunkSectors = 128;
// A unit attention (medium changed, reset) is reported once; the command
// after it tells the state.
constexpr int kProbeAttempts = 4;

constexpr uint64_t kSdMaxBytes = 2ull << 30;
constexpr uint64_t kSdhcMaxBytes = 32ull << 30;
constexpr uint64_t kMsMaxBytes = 128ull << 20;

constexpr uint8_t kDetailMmc = 8;
constexpr uint8_t kDetailMs = 3;
constexpr uint8_t kDetailMsPro = 9;
constexpr uint8_t kDetailSd = 2;
constexpr uint8_t kDetailSdhc = 0x10;
constexpr uint8_t kDetailSdxc = 0x11;

constexpr uint8_t kArmValue = 0x10;
constexpr uint8_t kArmValueB = 0x11;

// The error counters, one per LUN (its SCSI node), kept across handles.
std::mutex g_countersMu;
std::map<std::string, uint32_t> g_counters;  // guarded by g_countersMu

// A command answered with a unit attention (a new card, a reset, changed
// parameters) is sent again: the attention is news, not a failure.
template <typename Command>
ScsiResult PastAttention(Command&& command) {
    ScsiResult r;
    for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
        r = command();
        if (!r.delivered || r.senseKey != kSenseUnitAttention) {
            break;
        }
    }
    return r;
}

void AddError(const std::string& node) {
    std::lock_guard lock(g_countersMu);
    ++g_counters[node];
}

}  // namespace

LunChannel::Access LunChannel::DeviceNodes() {
    Access access;
    access.open = [](const StdLun& lun, int& error) -> std::unique_ptr<ScsiTransport> {
        error = ENOENT;
        if (!lun.sgName.empty()) {
            if (auto t = OpenSgIo("/dev/" + lun.sgName, error)) {
                return t;
            }
        }
        if (!lun.blockName.empty()) {
            return OpenSgIo("/dev/" + lun.blockName, error);
        }
        return nullptr;
    };
    access.look = [](const StdLun& lun) {
        if (lun.blockName.empty()) {
            return 0;
        }
        const int fd = ::open(("/dev/" + lun.blockName).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            return errno;
        }
        ::close(fd);
        return 0;
    };
    return access;
}

LunChannel::LunChannel(StdLun lun, Access access)
    : lun_(std::move(lun)), access_(std::move(access)) {}

LunChannel::~LunChannel() {
    std::lock_guard lock(mu_);
    if (wrote_ && transport_) {
        // A reader that locks its slot while written lets the card go: the
        // operator takes it out after the verdict.
        PreventAllowMediumRemoval(*transport_, false);
    }
}

ScsiTransport* LunChannel::TransportLocked() {
    if (!transport_) {
        int error = 0;
        transport_ = access_.open(lun_, error);
    }
    return transport_.get();
}

void LunChannel::NoteFailureLocked(const ScsiResult& r) {
    AddError(lun_.scsiNode);
    if (r.DeviceGone()) {
        transport_.reset();
    }
}

LunChannel::Medium LunChannel::ProbeLocked() {
    const int looked = access_.look ? access_.look(lun_) : 0;
    if (looked == ENOENT || looked == ENXIO || looked == ENODEV) {
        transport_.reset();
        return Medium::Gone;
    }
    ScsiTransport* t = TransportLocked();
    if (t == nullptr) {
        return Medium::Gone;
    }
    for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
        const ScsiResult r = stdreader::TestUnitReady(*t);
        if (r.Good()) {
            return Medium::Ready;
        }
        if (!r.delivered) {
            transport_.reset();
            return Medium::Gone;
        }
        if (r.senseKey == kSenseUnitAttention) {
            continue;
        }
        if (r.senseKey == kSenseNotReady) {
            return r.asc == kAscNoMedium ? Medium::Absent : Medium::BecomingReady;
        }
        // A unit that the reader enumerated but disowns while its slot is
        // empty (seen on emulated multi-LUN readers for LUNs above 0).
        if (r.senseKey == kSenseIllegalRequest && r.asc == kAscLunNotSupported) {
            return Medium::Absent;
        }
        // Any other answer: a card the reader does not call ready.
        return Medium::BecomingReady;
    }
    return Medium::BecomingReady;
}

int32_t LunChannel::ReadStatus(uint8_t* buffer, uint32_t bytes) {
    if (buffer == nullptr || bytes == 0) {
        return 0;
    }
    std::lock_guard lock(mu_);
    const Medium medium = ProbeLocked();
    if (medium == Medium::Gone) {
        return 0;
    }
    std::array<uint8_t, 16> s{};
    s[0] = static_cast<uint8_t>(lun_.vid >> 8);
    s[1] = static_cast<uint8_t>(lun_.vid);
    s[2] = static_cast<uint8_t>(lun_.pid >> 8);
    s[3] = static_cast<uint8_t>(lun_.pid);
    s[4] = static_cast<uint8_t>(lun_.lun);
    s[5] = SlotOfProduct(lun_.model).kind;
    s[6] = static_cast<uint8_t>(lun_.lunCount);
    s[7] = static_cast<uint8_t>(lun_.bcdDevice >> 8);
    s[8] = static_cast<uint8_t>(lun_.bcdDevice);
    s[9] = medium == Medium::Absent ? 0 : 1;
    s[12] = medium == Medium::Ready ? 1 : 0;
    std::memcpy(buffer, s.data(), std::min<size_t>(bytes, s.size()));
    return 1;
}

int32_t LunChannel::TestUnitReady() {
    std::lock_guard lock(mu_);
    ScsiTransport* t = TransportLocked();
    return t != nullptr && PastAttention([&] { return stdreader::TestUnitReady(*t); }).Good() ? 1
                                                                                              : 0;
}

int32_t LunChannel::Inquiry(uint8_t* buffer, uint32_t bytes) {
    if (buffer == nullptr || bytes == 0) {
        return 0;
    }
    std::lock_guard lock(mu_);
    ScsiTransport* t = TransportLocked();
    return t != nullptr &&
                   PastAttention([&] { return stdreader::Inquiry(*t, buffer, bytes); }).Good()
               ? 1
               : 0;
}

int32_t LunChannel::ReadCapacity(uint8_t* buffer, uint32_t bytes) {
    if (buffer == nullptr || bytes < 4) {
        return 0;
    }
    std::lock_guard lock(mu_);
    ScsiTransport* t = TransportLocked();
    uint64_t last = 0;
    uint32_t block = 0;
    if (t == nullptr ||
        !PastAttention([&] { return stdreader::ReadCapacity(*t, last, block); }).Good()) {
        return 0;
    }
    const uint32_t last32 = last > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(last);
    std::array<uint8_t, 8> reply{};
    for (int i = 0; i < 4; ++i) {
        reply[static_cast<size_t>(i)] = static_cast<uint8_t>(last32 >> (24 - 8 * i));
        reply[static_cast<size_t>(4 + i)] = static_cast<uint8_t>(block >> (24 - 8 * i));
    }
    std::memcpy(buffer, reply.data(), std::min<size_t>(bytes, reply.size()));
    return 1;
}

int32_t LunChannel::ModeSense6(uint32_t length, uint8_t* buffer, uint32_t bytes) {
    const size_t want = std::min<size_t>({length, bytes, 255});
    if (buffer == nullptr || want < 4) {
        return 0;
    }
    std::lock_guard lock(mu_);
    ScsiTransport* t = TransportLocked();
    if (t == nullptr) {
        return 0;
    }
    // All pages first; readers that refuse it answer for the header alone.
    for (const uint8_t page : {uint8_t{0x3F}, uint8_t{0x00}}) {
        std::array<uint8_t, 192> reply{};
        if (PastAttention([&] {
                return stdreader::ModeSense6(*t, page, reply.data(), reply.size());
            }).Good()) {
            std::memcpy(buffer, reply.data(), want);
            return 1;
        }
    }
    return 0;
}

int32_t LunChannel::Read(uint32_t lba, uint32_t count, uint8_t* buffer, uint32_t bytes) {
    if (buffer == nullptr || count == 0 || uint64_t{count} * kSectorBytes > bytes) {
        return 0;
    }
    std::lock_guard lock(mu_);
    ScsiTransport* t = TransportLocked();
    if (t == nullptr) {
        return 0;
    }
    for (uint32_t done = 0; done < count;) {
        const uint32_t n = std::min(kChunkSectors, count - done);
        const ScsiResult r =
            Read10(*t, lba + done, static_cast<uint16_t>(n), buffer + size_t{done} * kSectorBytes);
        if (!r.Good()) {
            NoteFailureLocked(r);
            return 0;
        }
        done += n;
    }
    return 1;
}

int32_t LunChannel::Write(uint32_t lba, uint32_t count, const uint8_t* buffer, uint32_t bytes) {
    if (buffer == nullptr || count == 0 || uint64_t{count} * kSectorBytes > bytes) {
        return 0;
    }
    std::lock_guard lock(mu_);
    ScsiTransport* t = TransportLocked();
    if (t == nullptr) {
        return 0;
    }
    wrote_ = true;
    for (uint32_t done = 0; done < count;) {
        const uint32_t n = std::min(kChunkSectors, count - done);
        const ScsiResult r =
            Write10(*t, lba + done, static_cast<uint16_t>(n), buffer + size_t{done} * kSectorBytes);
        if (!r.Good()) {
            NoteFailureLocked(r);
            return 0;
        }
        done += n;
    }
    return 1;
}

int32_t LunChannel::GetCardType(uint8_t* type, uint8_t* detail, uint8_t* third) {
    if (type == nullptr || detail == nullptr || third == nullptr) {
        return 0;
    }
    std::lock_guard lock(mu_);
    ScsiTransport* t = TransportLocked();
    uint64_t last = 0;
    uint32_t block = 0;
    if (t == nullptr ||
        !PastAttention([&] { return stdreader::ReadCapacity(*t, last, block); }).Good()) {
        return 0;
    }
    const uint64_t capacity = (last + 1) * (block == 0 ? kSectorBytes : block);
    const SlotNames slot = SlotOfProduct(lun_.model);
    const uint8_t expected = *type;
    if (slot.kind != kSlotUnknown && (expected >= 32 || (slot.mask & (1u << expected)) == 0)) {
        *type = slot.kind;
    }
    switch (*type) {
        case kSlotSd:
            if (*detail == kDetailMmc && (slot.mmc || slot.kind == kSlotUnknown)) {
                break;  // an MMC card looks like an SD card from here
            }
            *detail = capacity <= kSdMaxBytes     ? kDetailSd
                      : capacity <= kSdhcMaxBytes ? kDetailSdhc
                                                  : kDetailSdxc;
            break;
        case kSlotMs:
            if (capacity > kMsMaxBytes) {
                *detail = kDetailMsPro;
            } else if (*detail != kDetailMs && *detail != kDetailMsPro) {
                *detail = kDetailMs;
            }
            break;
        default:
            *detail = *type;  // CF, SM and xD have one detail each, their type
            break;
    }
    return 1;
}

int32_t LunChannel::ReadMem(uint16_t address, uint32_t count, uint8_t* buffer, uint32_t bytes) {
    if ((address != kErrorCount && address != kErrorCountB) || buffer == nullptr || count < 2 ||
        bytes < 2) {
        return 0;
    }
    uint32_t errors = 0;
    {
        std::lock_guard lock(g_countersMu);
        const auto it = g_counters.find(lun_.scsiNode);
        errors = it == g_counters.end() ? 0 : it->second;
    }
    errors = std::min<uint32_t>(errors, 0xFFFF);
    buffer[0] = static_cast<uint8_t>(errors);
    buffer[1] = static_cast<uint8_t>(errors >> 8);
    return 1;
}

int32_t LunChannel::WriteMem(uint16_t address, uint32_t count, const uint8_t* buffer,
                             uint32_t bytes) {
    if (buffer == nullptr || count < 1 || bytes < 1) {
        return 0;
    }
    const bool arm = (address == kErrorCountArm && buffer[0] == kArmValue) ||
                     (address == kErrorCountArmB && buffer[0] == kArmValueB);
    if (!arm) {
        return 0;
    }
    std::lock_guard lock(g_countersMu);
    g_counters[lun_.scsiNode] = 0;
    return 1;
}

}  // namespace qmv::stdreader
