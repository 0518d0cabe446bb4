#include "sim/WorldStamps.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>

namespace qmv::sim {

StampFile::StampFile(uint64_t* words, uint32_t slots, dev_t dev, ino_t ino, bool writable)
    : words_(words), slots_(slots), dev_(dev), ino_(ino), writable_(writable) {}

StampFile::~StampFile() {
    ::munmap(words_, size_t{slots_} * sizeof(uint64_t));
}

uint64_t StampFile::Load(uint32_t slot) const {
    return std::atomic_ref<uint64_t>(words_[slot % slots_]).load(std::memory_order_acquire);
}

void StampFile::Bump(uint32_t slot) {
    if (writable_) {
        std::atomic_ref<uint64_t>(words_[slot % slots_]).fetch_add(1, std::memory_order_acq_rel);
    }
}

bool StampFile::IsFileAt(const std::string& path) const {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

std::shared_ptr<StampFile> StampFile::Map(const std::string& path, uint32_t slots) {
    bool writable = true;
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        writable = false;
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0) {
        return nullptr;
    }
    auto file = MapFd(fd, slots, writable);
    ::close(fd);
    return file;
}

std::shared_ptr<StampFile> StampFile::Open(const std::string& path, uint32_t slots,
                                           bool privateToUser) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                          privateToUser ? 0600 : 0644);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st {};
    const off_t size = static_cast<off_t>(size_t{slots} * sizeof(uint64_t));
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              (!privateToUser || st.st_uid == ::geteuid());
    // Never shrunk: two processes that make it at once give it one size.
    if (ok && st.st_size < size) {
        ok = ::ftruncate(fd, size) == 0;
    }
    auto file = ok ? MapFd(fd, slots, true) : nullptr;
    ::close(fd);
    return file;
}

std::shared_ptr<StampFile> StampFile::MapFd(int fd, uint32_t slots, bool writable) {
    struct stat st {};
    const size_t size = size_t{slots} * sizeof(uint64_t);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(size)) {
        return nullptr;
    }
    void* p =
        ::mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        return nullptr;
    }
    return std::shared_ptr<StampFile>(
        new StampFile(static_cast<uint64_t*>(p), slots, st.st_dev, st.st_ino, writable));
}

uint32_t ReaderStampSlot(const std::string& readerId) {
    uint64_t n = 0;
    if (readerId.size() > 1 && readerId[0] == 'r') {
        n = std::strtoull(readerId.c_str() + 1, nullptr, 10);
    } else {
        for (const char ch : readerId) {  // not a reader id of ours: any slot will do
            n = n * 31 + static_cast<unsigned char>(ch);
        }
    }
    return static_cast<uint32_t>(n % kStampSlots);
}

std::shared_ptr<StampFile> WorldStamps(const std::string& worldDir) {
    static std::mutex mu;
    static auto* maps = new std::map<std::string, std::shared_ptr<StampFile>>;  // guarded by mu
    const std::string path = worldDir + "/" + kStampsFile;
    std::lock_guard lock(mu);
    std::shared_ptr<StampFile>& held = (*maps)[worldDir];
    if (!held || !held->IsFileAt(path)) {
        held = StampFile::Map(path, kStampSlots);
    }
    if (!held) {
        maps->erase(worldDir);
        return nullptr;
    }
    return held;
}

bool CreateWorldStamps(const std::string& worldDir) {
    return StampFile::Open(worldDir + "/" + kStampsFile, kStampSlots, false) != nullptr;
}

std::shared_ptr<StampFile> WorldEpochs() {
    // Kept to the end of the process: the return clock may still use it at exit.
    static const auto* epochs = new std::shared_ptr<StampFile>(StampFile::Open(
        "/dev/shm/" + std::string(kEpochFile) + std::to_string(::geteuid()), kEpochSlots, true));
    return *epochs;
}

uint32_t WorldEpochSlot(const std::string& worldDir) {
    uint32_t h = 2166136261u;  // FNV-1a
    for (const char ch : worldDir) {
        h = (h ^ static_cast<unsigned char>(ch)) * 16777619u;
    }
    return h % kEpochSlots;
}

}  // namespace qmv::sim
