#include "sim/ReaderFiles.h"

#include <fcntl.h>

#include <cerrno>
#include <map>

#include "sim/SimFiles.h"

namespace qmv::sim {

namespace {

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

ReaderFiles::ReaderFiles(const World& world, const std::string& id)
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

ReaderFiles::~ReaderFiles() {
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

bool ReaderFiles::IsFolder(const std::string& readerDir) const {
    struct stat held {};
    struct stat now {};
    return dirFd_ >= 0 && ::fstat(dirFd_, &held) == 0 && ::stat(readerDir.c_str(), &now) == 0 &&
           held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

std::shared_ptr<const ReaderRecord> ReaderFiles::Refresh() {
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

std::shared_ptr<const CardImage> ReaderFiles::Image(int lun) {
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
            ::fstatat(dirFd_, imageNames_[i].c_str(), &now, 0) != 0 || held.st_dev != now.st_dev ||
            held.st_ino != now.st_ino) {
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

int ReaderFiles::ChipFd(int chip) {
    static constexpr const char* kNames[] = {kEfuseFile, kEepromFile, kFlashFile, kRegistersFile};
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

void ReaderFiles::CheckFileLocked() {
    struct stat st {};
    if (::fstatat(dirFd_, kStateName, &st, 0) != 0) {
        ForgetLocked();
    } else if (stateFd_ < 0 || !SameFile(st, held_)) {
        ReloadLocked();
    }
}

void ReaderFiles::ForgetLocked() {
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

void ReaderFiles::ReloadLocked() {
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

}  // namespace qmv::sim
