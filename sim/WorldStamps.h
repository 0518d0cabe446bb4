#pragma once

// Change stamps: counters in a small memory-mapped file that writers bump
// under the world lock after every change a library process must not miss,
// so that the library tells with a load from memory, without a system call,
// whether what it read of a reader is still what the files hold.
//
// - WORLD/stamps, made with the world: slot n % kStampSlots is bumped
//   whenever the state file of reader rn is replaced, put aside or removed.
//   Readers that share a slot only cost each other a second look.
// - The table of world epochs of this user (kEpochFile in /dev/shm, one slot
//   per hash of a world's path), bumped by World::Create: a world removed and
//   made again at the same place has a stamps file of its own, which the
//   processes holding the old one would never see change.
//
// A world without a stamps file (made by an older build), or a process that
// cannot map either file, falls back to a look at the state file itself on
// every call.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace qmv::sim {

inline constexpr const char* kStampsFile = "stamps";
inline constexpr uint32_t kStampSlots = 4096;
// In /dev/shm, followed by the user id: "qmv-sim-worlds-1000".
inline constexpr const char* kEpochFile = "qmv-sim-worlds-";
inline constexpr uint32_t kEpochSlots = 4096;

// One mapped file of 64-bit counters. Loads and bumps are atomic across
// threads and processes.
class StampFile {
public:
    // Maps an existing file of at least `slots` counters; nullptr when it
    // is missing, too small or cannot be mapped.
    static std::shared_ptr<StampFile> Map(const std::string& path, uint32_t slots);
    // Creates the file with zero counters when missing (mode 0600 when
    // `privateToUser`, else 0644), then maps it. A private file must be a
    // regular file of this user.
    static std::shared_ptr<StampFile> Open(const std::string& path, uint32_t slots,
                                           bool privateToUser);
    ~StampFile();
    StampFile(const StampFile&) = delete;
    StampFile& operator=(const StampFile&) = delete;

    uint64_t Load(uint32_t slot) const;
    void Bump(uint32_t slot);
    // Whether the file at `path` is the one mapped here.
    bool IsFileAt(const std::string& path) const;

private:
    StampFile(uint64_t* words, uint32_t slots, dev_t dev, ino_t ino, bool writable);
    static std::shared_ptr<StampFile> MapFd(int fd, uint32_t slots, bool writable);

    uint64_t* words_;
    uint32_t slots_;
    dev_t dev_;
    ino_t ino_;
    bool writable_;
};

// The stamp slot of a reader ("r12") in a world's stamps file.
uint32_t ReaderStampSlot(const std::string& readerId);

// The world's stamps file as it is now at its place (the mapping is kept
// per process and taken anew when the world was made again); nullptr for a
// world without one. Writers call it under the world lock.
std::shared_ptr<StampFile> WorldStamps(const std::string& worldDir);
// Makes the stamps file of a new world (zero counters).
bool CreateWorldStamps(const std::string& worldDir);

// This user's table of world epochs, or nullptr where it cannot be had.
std::shared_ptr<StampFile> WorldEpochs();
uint32_t WorldEpochSlot(const std::string& worldDir);

}  // namespace qmv::sim
