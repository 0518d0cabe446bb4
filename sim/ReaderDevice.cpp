#include "sim/ReaderDevice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

#include "platform/FileHelpers.h"
#include "sim/CardKinds.h"
#include "sim/SimClock.h"
#include "sim/SimFiles.h"
#include "sim/WorldLock.h"
#include "sim/WorldStamps.h"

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

class ReturnClock {
public:
    static ReturnClock& Instance() {
        AllModels();  // built first, so it outlives the clock at exit
        static ReturnClock clock;
        return clock;
    }
    void Schedule(const std::string& world, int64_t at) {
        std::lock_guard lock(mu_);
        const auto [first, last] = due_.equal_range(at);
        if (std::any_of(first, last, [&world](const auto& d) { return d.second == world; })) {
            return;
        }
        due_.emplace(at, world);
        if (!thread_.joinable()) {
            thread_ = std::thread([this] { Run(); });
        }
        cv_.notify_all();
    }
    ~ReturnClock() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    void Run() {
        std::unique_lock lock(mu_);
        while (!stop_) {
            if (due_.empty()) {
                cv_.wait(lock);
                continue;
            }
            const int64_t wait = due_.begin()->first - NowMs() + 1;
            if (wait > 0) {
                cv_.wait_for(lock, std::chrono::milliseconds(wait));
                continue;
            }
            const std::string world = due_.begin()->second;
            due_.erase(due_.begin());
            lock.unlock();
            World(world).ApplyDueReturns();
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::multimap<int64_t, std::string> due_;
    std::thread thread_;
    bool stop_ = false;
};

}  // namespace

void ScheduleReturn(const std::string& worldDir, int64_t atMs) {
    ReturnClock::Instance().Schedule(worldDir, atMs);
}

std::vector<SimInterface> ListInterfaces(World& world, bool pcie, InterfaceKind kind) {
    std::vector<SimInterface> out;
    for (const ReaderRecord& r : world.Readers()) {
        if (!r.present || r.pcie != pcie) {
            continue;
        }
        const ReaderModel& m = r.Model();
        SimInterface itf;
        itf.readerId = r.id;
        itf.gen = r.gen;
        itf.kind = kind;
        itf.pcie = r.pcie;
        switch (kind) {
            case InterfaceKind::Disk:
                for (size_t lun = 0; lun < r.luns.size(); ++lun) {
                    itf.lun = static_cast<int>(lun);
                    itf.node = r.LunNode(itf.lun);
                    itf.instance = DevInstFromPath(itf.node);
                    out.push_back(itf);
                }
                break;
            case InterfaceKind::Storage:
                if (m.storage) {
                    itf.node = r.StorageNode();
                    itf.instance = DevInstFromPath(itf.node);
                    out.push_back(itf);
                }
                break;
            case InterfaceKind::Ccid:
                if (m.ccid) {
                    itf.node = r.CcidNode();
                    itf.instance = DevInstFromPath(itf.node);
                    out.push_back(itf);
                }
                break;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// ReaderFiles

namespace {

constexpr size_t kMaxLuns = 8;

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool ReadWhole(int fd, std::string& out) {
    out.clear();
    char buf[4096];
    for (;;) {
        const ssize_t n = ::pread(fd, buf, sizeof(buf), static_cast<off_t>(out.size()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace

// An open card image; closed when the last call using it is done.
struct CardImage {
    explicit CardImage(int d) : fd(d) {}
    ~CardImage() { ::close(fd); }
    CardImage(const CardImage&) = delete;
    CardImage& operator=(const CardImage&) = delete;
    const int fd;
};

// What this process knows of one reader's files, shared by every channel on
// the reader. It holds the reader's folder open and looks up names in it, so
// a check costs one short lookup rather than a walk of the whole path; a
// folder that is gone (the reader unplugged) then has no state, and a new
// folder of the same name (a world made again) gets a ReaderFiles of its own.
//
// Whether the state is still the one parsed last is told by the change
// stamps (sim/WorldStamps.h): every writer bumps the reader's stamp after it
// replaced the state, under the world lock, so while the stamps read the
// same the parsed state is the file's content, and a call costs no system
// call at all. When a stamp moved, or the world has no stamps, the file
// itself is looked at: state files are only ever replaced whole (a new
// inode), and the version parsed last stays open here, so its inode cannot
// be handed to another file; while the name still leads to that inode, the
// parsed state is the file's content, and one stat tells.
//
// Card images stay open as long as they are the ones in their slots; an
// image changes only together with the state (a card taken out or put in),
// so it is checked again only after the state changed. The chip memories
// stay open for the reader's life: they are written in place.
class ReaderFiles {
public:
    ReaderFiles(const World& world, const std::string& id)
        : dirFd_(::open(world.ReaderDir(id).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)),
          // Taken after the folder, so they are never older than it.
          stamps_(WorldStamps(world.Dir())),
          epochs_(stamps_ ? WorldEpochs() : nullptr),
          readerSlot_(ReaderStampSlot(id)),
          epochSlot_(WorldEpochSlot(world.Dir())) {
        for (size_t lun = 0; lun < kMaxLuns; ++lun) {
            imageNames_[lun] = "cards/lun" + std::to_string(lun) + ".img";
        }
    }
    ~ReaderFiles() {
        for (const int fd : chipFds_) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        if (stateFd_ >= 0) {
            ::close(stateFd_);
        }
        if (dirFd_ >= 0) {
            ::close(dirFd_);
        }
    }
    ReaderFiles(const ReaderFiles&) = delete;
    ReaderFiles& operator=(const ReaderFiles&) = delete;

    // Whether this is the folder now at the path.
    bool IsFolder(const std::string& readerDir) const {
        struct stat held {};
        struct stat now {};
        return dirFd_ >= 0 && ::fstat(dirFd_, &held) == 0 && ::stat(readerDir.c_str(), &now) == 0 &&
               held.st_dev == now.st_dev && held.st_ino == now.st_ino;
    }

    // The reader's state as its file holds it now; nullptr once the reader
    // is unplugged.
    std::shared_ptr<const ReaderRecord> Refresh() {
        if (!epochs_) {
            std::lock_guard lock(mu_);
            CheckFileLocked();
            return record_;
        }
        // Read before the file is looked at: a change stamped later is
        // looked at again by the next call.
        const std::array<uint64_t, 2> now = {epochs_->Load(epochSlot_), stamps_->Load(readerSlot_)};
        std::lock_guard lock(mu_);
        if (!stampsSeen_ || now != seen_) {
            CheckFileLocked();
            seen_ = now;
            stampsSeen_ = true;
        }
        return record_;
    }

    // The state the last Refresh of any channel found.
    std::shared_ptr<const ReaderRecord> Current() const {
        std::lock_guard lock(mu_);
        return record_;
    }

    // The image of the card in the LUN, or nullptr.
    std::shared_ptr<const CardImage> Image(int lun) {
        if (lun < 0 || static_cast<size_t>(lun) >= kMaxLuns) {
            return nullptr;
        }
        const auto i = static_cast<size_t>(lun);
        std::lock_guard lock(mu_);
        std::shared_ptr<const CardImage>& image = images_[i];
        if (image && checkedAt_[i] == version_) {
            return image;
        }
        if (image) {
            struct stat held {};
            struct stat now {};
            if (::fstat(image->fd, &held) != 0 ||
                ::fstatat(dirFd_, imageNames_[i].c_str(), &now, 0) != 0 ||
                held.st_dev != now.st_dev || held.st_ino != now.st_ino) {
                image.reset();  // another card, or none
            }
        }
        if (!image) {
            const int fd = ::openat(dirFd_, imageNames_[i].c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) {
                return nullptr;
            }
            image = std::make_shared<const CardImage>(fd);
        }
        checkedAt_[i] = version_;
        return image;
    }

    // The open chip memory (ReaderChannel::kChip...), or -1 when it cannot
    // be opened. Use it under the world lock, as its writers do.
    int ChipFd(int chip) {
        static constexpr const char* kNames[] = {kEfuseFile, kEepromFile, kFlashFile,
                                                 kRegistersFile};
        const auto i = static_cast<size_t>(chip);
        std::lock_guard lock(mu_);
        if (chipFds_[i] < 0) {
            chipFds_[i] = ::openat(dirFd_, kNames[i], O_RDWR | O_CLOEXEC);
            if (chipFds_[i] < 0) {
                chipFds_[i] = ::openat(dirFd_, kNames[i], O_RDONLY | O_CLOEXEC);
            }
        }
        return chipFds_[i];
    }

private:
    static constexpr const char* kStateName = "state";

    void CheckFileLocked() {
        struct stat st {};
        if (::fstatat(dirFd_, kStateName, &st, 0) != 0) {
            ForgetLocked();
        } else if (stateFd_ < 0 || !SameFile(st, held_)) {
            ReloadLocked();
        }
    }

    void ForgetLocked() {
        if (stateFd_ >= 0) {
            ::close(stateFd_);
            stateFd_ = -1;
        }
        record_.reset();
        for (auto& image : images_) {
            image.reset();
        }
        ++version_;
    }

    void ReloadLocked() {
        const int fd = ::openat(dirFd_, kStateName, O_RDONLY | O_CLOEXEC);
        struct stat st {};
        std::string text;
        if (fd < 0 || ::fstat(fd, &st) != 0 || !ReadWhole(fd, text)) {
            if (fd >= 0) {
                ::close(fd);
            }
            ForgetLocked();
            return;
        }
        if (stateFd_ >= 0) {
            ::close(stateFd_);
        }
        stateFd_ = fd;
        held_ = st;
        auto record = std::make_shared<ReaderRecord>();
        record_.reset();
        if (World::ParseReader(text, *record)) {
            record_ = std::move(record);
        }
        ++version_;
        // Images of slots that still hold a card are kept and checked at
        // their next use; the others are let go at once.
        for (size_t i = 0; i < kMaxLuns; ++i) {
            if (!record_ || i >= record_->luns.size() || !record_->luns[i].card.Present()) {
                images_[i].reset();
            }
        }
    }

    const int dirFd_;  // the reader's folder (O_PATH); -1 if it was gone already
    // The world's stamps and this user's world epochs; without the epochs
    // (or the stamps) every call looks at the state file.
    const std::shared_ptr<StampFile> stamps_;
    const std::shared_ptr<StampFile> epochs_;
    const uint32_t readerSlot_;
    const uint32_t epochSlot_;
    std::array<std::string, kMaxLuns> imageNames_;
    mutable std::mutex mu_;  // the fields below
    bool stampsSeen_ = false;
    std::array<uint64_t, 2> seen_{};  // the world's epoch and the reader's stamp at the last check
    int stateFd_ = -1;                // the version record_ was parsed from
    struct stat held_ {};
    std::shared_ptr<const ReaderRecord> record_;
    uint64_t version_ = 0;  // counts the versions seen
    std::array<std::shared_ptr<const CardImage>, kMaxLuns> images_;
    std::array<uint64_t, kMaxLuns> checkedAt_{};  // the version each image was checked at
    std::array<int, 4> chipFds_{-1, -1, -1, -1};
};

namespace {

// One ReaderFiles per reader folder and process, for as long as a channel
// uses it.
std::shared_ptr<ReaderFiles> FilesOf(const World& world, const std::string& id) {
    static std::mutex mu;
    static auto* all = new std::map<std::string, std::weak_ptr<ReaderFiles>>;  // guarded by mu
    const std::string dir = world.ReaderDir(id);
    std::lock_guard lock(mu);
    for (auto it = all->begin(); it != all->end();) {
        it = it->second.expired() ? all->erase(it) : std::next(it);
    }
    std::weak_ptr<ReaderFiles>& slot = (*all)[dir];
    std::shared_ptr<ReaderFiles> files = slot.lock();
    if (!files || !files->IsFolder(dir)) {
        files = std::make_shared<ReaderFiles>(world, id);
        slot = files;
    }
    return files;
}

}  // namespace

// ---------------------------------------------------------------------------
// ReaderChannel

ReaderChannel::ReaderChannel(const std::string& worldDir, SimInterface itf)
    : world_(worldDir), itf_(std::move(itf)) {
    settings_ = world_.Settings();
    scale_ = EffectiveTimeScale(settings_.timeScale);
    files_ = FilesOf(world_, itf_.readerId);
}

bool ReaderChannel::LoadLive(std::shared_ptr<const ReaderRecord>& r) const {
    r = files_->Current();
    return r && r->present && r->gen == itf_.gen;
}

int ReaderChannel::CurrentLun() const {
    if (itf_.kind == InterfaceKind::Disk) {
        return itf_.lun;
    }
    return opLun_.load(std::memory_order_relaxed);
}

bool ReaderChannel::CardReady(const CardRecord& card) const {
    return card.Present() && NowMs() >= card.insertedAt + ScaledMs(settings_.readyMs, scale_);
}

FaultOutcome ReaderChannel::BeginCall(const char* op) {
    const auto state = files_->Refresh();
    // Without knobs (the common case) no lock and no further file.
    if (!state || !state->faultKnobs) {
        return {};
    }
    return world_.TakeFault(itf_.readerId, op);
}

FaultOutcome ReaderChannel::TakeOpenFault(const char* op) {
    return world_.TakeFault(itf_.readerId, op);
}

void ReaderChannel::Vanish() {
    world_.UnplugById(itf_.readerId);
}

void ReaderChannel::CountError() {
    world_.UpdateReader(itf_.readerId, [](ReaderRecord& r) {
        ++r.errors;
        return true;
    });
}

// ---------------------------------------------------------------------------
// Identity and SCSI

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

// ---------------------------------------------------------------------------
// Registers

int ReaderChannel::ChipFd(int chip) {
    return files_->ChipFd(chip);
}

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

// ---------------------------------------------------------------------------
// Resets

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

// ---------------------------------------------------------------------------
// Synchronous memory cards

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
