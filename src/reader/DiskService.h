#pragma once

// The system's disk service (UDisks2 on the system bus) as the formatter and
// the mounter use it: one connection per call, never shared between workers,
// blocking calls with the service's own error text on failure.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qmv {

class DiskService {
public:
    // Why a call failed.
    enum class Failure { None, NoBus, NotAnswering, NoObjects, NoSuchMethod, Refused };

    // Connects to the system bus (whose address the environment may name).
    DiskService();
    ~DiskService();
    DiskService(const DiskService&) = delete;
    DiskService& operator=(const DiskService&) = delete;

    bool Connected() const { return bus_ != nullptr; }
    // Whether the service owns its name on the bus.
    bool Answers();
    // The service's version ("2.9.4"); empty when it does not say.
    std::string Version();

    // The block object whose device is `device` ("/dev/sdb1"), and whether it
    // carries a file system the service can mount. Empty when the service
    // knows no such device (or cannot be asked: see LastFailure).
    struct Block {
        std::string path;
        bool filesystem = false;
    };
    std::optional<Block> FindBlock(const std::string& device);

    // Block.Format of `type` ("vfat", "ntfs") with the label and extra mkfs
    // arguments (passed only when not empty), waiting until it is made.
    bool Format(const std::string& blockPath, const std::string& type, const std::string& label,
                const std::vector<std::string>& mkfsArgs);
    // Filesystem.Mount; the directory it mounted at.
    std::optional<std::string> Mount(const std::string& blockPath);
    // Filesystem.Unmount (forced: a card that was pulled has nothing to flush).
    bool Unmount(const std::string& blockPath);

    Failure LastFailure() const { return failure_; }
    // The last error as the bus or the service told it.
    const std::string& LastError() const { return error_; }

private:
    void* bus_ = nullptr;  // GDBusConnection
    Failure failure_ = Failure::None;
    std::string error_;
};

// Whether a version text ("2.10.1") is at least major.minor.
bool VersionAtLeast(const std::string& version, int major, int minor);

}  // namespace qmv
