#pragma once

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
//
// Private to the channels of the simulated reader (sim/ReaderDevice.h).

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "sim/World.h"
#include "sim/WorldStamps.h"

namespace qmv::sim {

// An open card image; closed when the last call using it is done.
struct CardImage {
    explicit CardImage(int d) : fd(d) {}
    ~CardImage() { ::close(fd); }
    CardImage(const CardImage&) = delete;
    CardImage& operator=(const CardImage&) = delete;
    const int fd;
};

class ReaderFiles {
public:
    static constexpr size_t kMaxLuns = 8;

    ReaderFiles(const World& world, const std::string& id);
    ~ReaderFiles();
    ReaderFiles(const ReaderFiles&) = delete;
    ReaderFiles& operator=(const ReaderFiles&) = delete;

    // Whether this is the folder now at the path.
    bool IsFolder(const std::string& readerDir) const;

    // The reader's state as its file holds it now; nullptr once the reader
    // is unplugged.
    std::shared_ptr<const ReaderRecord> Refresh();

    // The state the last Refresh of any channel found.
    std::shared_ptr<const ReaderRecord> Current() const {
        std::lock_guard lock(mu_);
        return record_;
    }

    // The image of the card in the LUN, or nullptr.
    std::shared_ptr<const CardImage> Image(int lun);

    // The open chip memory (ReaderChannel::kChip...), or -1 when it cannot
    // be opened. Use it under the world lock, as its writers do.
    int ChipFd(int chip);

private:
    static constexpr const char* kStateName = "state";

    void CheckFileLocked();
    void ForgetLocked();
    void ReloadLocked();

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

// One ReaderFiles per reader folder and process, for as long as a channel
// uses it.
std::shared_ptr<ReaderFiles> FilesOf(const World& world, const std::string& id);

}  // namespace qmv::sim
