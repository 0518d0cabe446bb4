#include "reader/VolumeMount.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sstream>
#include <vector>

#include "log/Trace.h"
#include "platform/FileHelpers.h"
#include "platform/StationClock.h"
#include "platform/SystemPaths.h"
#include "reader/DiskService.h"
#include "reader/VolumeLookup.h"

namespace qmv {

namespace {

constexpr const char* kScope = "StationMounts";
constexpr const char* kRecordName = "mounts";
constexpr const char* kRecordHeader = "# volumes this station mounted: method, device, root\n";
constexpr int kUnmountAttempts = 5;
constexpr uint32_t kUnmountPauseMs = 100;

enum class Method { System, Service };

struct StationMount {
    const void* owner = nullptr;
    Method method = Method::System;
    std::string device;  // "/dev/sdb1"
    std::string root;
};

std::mutex g_mu;
std::vector<StationMount> g_mounts;  // guarded by g_mu

std::string RecordPath() {
    return StationRunDirectory() + kRecordName;
}

// The record as it stands; called with g_mu held.
void WriteRecordLocked() {
    std::string text = kRecordHeader;
    for (const StationMount& m : g_mounts) {
        text += (m.method == Method::Service ? "service\t" : "mount\t") + m.device + "\t" + m.root +
                "\n";
    }
    const std::string dir = StationRunDirectory();
    ::mkdir(dir.c_str(), 0755);
    if (!ReplaceFileAtomically(RecordPath(), text)) {
        TraceLine(kScope, LOG_CAT_MP, "cannot write %s: %s\n", RecordPath().c_str(),
                  std::strerror(errno));
    }
}

std::vector<StationMount> ReadRecord() {
    std::vector<StationMount> out;
    std::string text;
    if (!ReadWholeFile(RecordPath(), text)) {
        return out;
    }
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const size_t a = line.find('\t');
        const size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
        if (b == std::string::npos) {
            continue;
        }
        StationMount m;
        m.method = line.compare(0, a, "service") == 0 ? Method::Service : Method::System;
        m.device = line.substr(a + 1, b - a - 1);
        m.root = line.substr(b + 1);
        out.push_back(std::move(m));
    }
    return out;
}

bool IsOwnDirectory(const std::string& dir) {
    const std::string mine = StationRunDirectory() + "mnt/";
    return dir.compare(0, mine.size(), mine) == 0;
}

// Unmounts one station mount; true when nothing of it stays mounted.
bool Unmount(const StationMount& m) {
    bool done = false;
    if (m.method == Method::Service) {
        DiskService service;
        const auto block = service.FindBlock(m.device);
        done = block && service.Unmount(block->path);
        if (!done) {
            TraceLine(kScope, LOG_CAT_MP, "%s at %s not unmounted by the disk service: %s\n",
                      m.device.c_str(), m.root.c_str(),
                      block ? service.LastError().c_str() : "no such device");
        }
    } else {
        for (int attempt = 0; attempt < kUnmountAttempts && !done; ++attempt) {
            if (attempt > 0) {
                StationClock::Sleep(kUnmountPauseMs);
            }
            done = ::umount2(m.root.c_str(), 0) == 0 || errno == EINVAL || errno == ENOENT;
        }
        if (!done) {
            // Still busy (a copy cut short): out of the way now, gone once
            // the last file closes.
            TraceLine(kScope, LOG_CAT_MP, "%s busy (%s): detached\n", m.root.c_str(),
                      std::strerror(errno));
            done = ::umount2(m.root.c_str(), MNT_DETACH) == 0;
        }
    }
    if (IsOwnDirectory(m.root)) {
        ::rmdir(m.root.c_str());
    }
    TraceLine(kScope, LOG_CAT_MP, "%s unmounted from %s: %s\n", m.device.c_str(), m.root.c_str(),
              done ? "yes" : "no");
    return done;
}

// The partitions of a block device's sysfs directory ("sdb1", ...), in order.
std::vector<std::string> Partitions(const std::string& blockDir) {
    std::vector<std::string> out;
    DIR* d = ::opendir(blockDir.c_str());
    if (d == nullptr) {
        return out;
    }
    while (const dirent* e = ::readdir(d)) {
        struct stat st {};
        const std::string name = e->d_name;
        if (name != "." && name != ".." &&
            ::stat((blockDir + "/" + name + "/partition").c_str(), &st) == 0) {
            out.push_back(name);
        }
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// Makes the kernel read a card's capacity and partitions again. It learns of
// a new card when it sees the slot empty or a unit attention; a reader that
// disowns an empty LUN instead of calling it empty (seen on emulated
// multi-LUN readers) leaves it with the size of no card at all, and its
// partitions unread. Needs root; without it the kernel's view stays.
void RefreshBlockDevice(const std::string& blockDir, const std::string& device) {
    const int rescan = ::open((blockDir + "/device/rescan").c_str(), O_WRONLY | O_CLOEXEC);
    if (rescan >= 0) {
        if (::write(rescan, "1", 1) != 1) {
            TraceLine(kScope, LOG_CAT_MP, "rescan of %s: %s\n", device.c_str(),
                      std::strerror(errno));
        }
        ::close(rescan);
    }
    const int fd = ::open(device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::ioctl(fd, BLKRRPART);  // busy when a partition is in use: then it is current
        ::close(fd);
    }
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Mounts `device` of file system `fs` the way the station can; the root, or
// empty with `why`.
std::string MountOne(const std::string& name, const std::string& device, const std::string& fs,
                     Method& method, std::string& why) {
    std::string serviceWhy;
    {
        DiskService service;
        if (service.Answers()) {
            // The service names devices as the system does, under /dev.
            const auto block = service.FindBlock("/dev/" + name);
            if (block && block->filesystem) {
                if (auto root = service.Mount(block->path)) {
                    method = Method::Service;
                    return *root;
                }
                serviceWhy =
                    "the disk service did not mount " + device + ": " + service.LastError() + "; ";
            } else {
                serviceWhy = "the disk service knows no file system on " + device + "; ";
            }
        }
    }
    // Without the service (or refused by it): the system call, as root.
    method = Method::System;
    const std::string dir = StationRunDirectory() + "mnt/" + name;
    ::mkdir(StationRunDirectory().c_str(), 0755);
    ::mkdir((StationRunDirectory() + "mnt").c_str(), 0755);
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        why = serviceWhy + "cannot make " + dir + ": " + std::strerror(errno);
        return {};
    }
    if (::mount(device.c_str(), dir.c_str(), fs.c_str(), MS_NOSUID | MS_NODEV,
                StationMountOptions(fs)) != 0) {
        why = serviceWhy + "cannot mount " + device + " (" + fs + ") on " + dir + ": " +
              std::strerror(errno);
        if (errno == EPERM) {
            why += " (mounting needs root, or the disk service on the system bus)";
        }
        ::rmdir(dir.c_str());
        return {};
    }
    return dir;
}

}  // namespace

const char* StationMountOptions(const std::string& fs) {
    // File names in UTF-8, as everywhere else on Linux, whatever character
    // set the kernel's FAT defaults to.
    return fs == "vfat" ? "iocharset=utf8,shortname=mixed" : nullptr;
}

std::string StationRunDirectory() {
    return GetProgramDir() + "run/";
}

std::string ProbeFileSystem(const std::string& device, std::string* why) {
    const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (why != nullptr) {
            *why = "cannot read " + device + ": " + std::strerror(errno);
        }
        return {};
    }
    std::array<uint8_t, 2048> b{};
    const ssize_t n = ::pread(fd, b.data(), b.size(), 0);
    ::close(fd);
    if (n < 1082) {
        if (why != nullptr) {
            *why = "cannot read the first sectors of " + device;
        }
        return {};
    }
    const auto at = [&](size_t offset, const char* text) {
        return std::memcmp(b.data() + offset, text, std::strlen(text)) == 0;
    };
    if (at(3, "EXFAT   ")) {
        return "exfat";
    }
    if (at(3, "NTFS    ")) {
        return "ntfs3";
    }
    if (b[510] == 0x55 && b[511] == 0xAA && (at(54, "FAT") || at(82, "FAT32"))) {
        return "vfat";
    }
    if (b[1080] == 0x53 && b[1081] == 0xEF) {
        return "ext4";
    }
    return {};
}

std::string MountCardVolume(const std::string& blockDir, const void* owner, std::string& why) {
    CTraceScope scope("MountCardVolume", LOG_CAT_MP);
    RefreshBlockDevice(blockDir, DevRoot() + "/" + BaseName(blockDir));
    // The partitions first: a card carries its file system on its first
    // partition, or (formatted as a whole) on the device itself.
    std::vector<std::string> names = Partitions(blockDir);
    names.push_back(BaseName(blockDir));
    std::string probes;
    for (const std::string& name : names) {
        const std::string device = DevRoot() + "/" + name;
        std::string unreadable;
        const std::string fs = ProbeFileSystem(device, &unreadable);
        if (fs.empty()) {
            probes += (probes.empty() ? "" : ", ") +
                      (unreadable.empty() ? "none known on " + device : unreadable);
            continue;
        }
        Method method = Method::System;
        const std::string root = MountOne(name, device, fs, method, why);
        if (root.empty()) {
            TracePrint(scope, "%s\n", why.c_str());
            return {};
        }
        std::lock_guard lock(g_mu);
        g_mounts.push_back(StationMount{owner, method, "/dev/" + name, root});
        WriteRecordLocked();
        TracePrint(scope, "%s (%s) mounted at %s%s\n", device.c_str(), fs.c_str(), root.c_str(),
                   method == Method::Service ? " by the disk service" : "");
        return root;
    }
    why = "no file system the station can mount (" + probes + ")";
    TracePrint(scope, "%s\n", why.c_str());
    return {};
}

void ReleaseCardVolumes(const void* owner) {
    std::vector<StationMount> mine;
    {
        std::lock_guard lock(g_mu);
        const auto it =
            std::stable_partition(g_mounts.begin(), g_mounts.end(),
                                  [&](const StationMount& m) { return m.owner != owner; });
        if (it == g_mounts.end()) {
            return;
        }
        mine.assign(it, g_mounts.end());
        g_mounts.erase(it, g_mounts.end());
    }
    for (const StationMount& m : mine) {
        Unmount(m);
    }
    std::lock_guard lock(g_mu);
    WriteRecordLocked();
}

void ReleaseAllCardVolumes() {
    std::vector<StationMount> all;
    {
        std::lock_guard lock(g_mu);
        if (g_mounts.empty()) {
            return;
        }
        all.swap(g_mounts);
    }
    for (const StationMount& m : all) {
        Unmount(m);
    }
    std::lock_guard lock(g_mu);
    WriteRecordLocked();
}

int ReleaseLeftoverVolumes() {
    const std::vector<StationMount> left = ReadRecord();
    int released = 0;
    for (const StationMount& m : left) {
        if (FindMountAt(MountTable(), m.root)) {
            TraceLine(kScope, LOG_CAT_MP, "left mounted by an earlier run: %s at %s\n",
                      m.device.c_str(), m.root.c_str());
            released += Unmount(m) ? 1 : 0;
        } else if (IsOwnDirectory(m.root)) {
            ::rmdir(m.root.c_str());
        }
    }
    if (!left.empty()) {
        std::lock_guard lock(g_mu);
        WriteRecordLocked();
    }
    return released;
}

void NoteVolumeMountedAgain(const std::string& device, const std::string& root) {
    std::lock_guard lock(g_mu);
    bool changed = false;
    for (StationMount& m : g_mounts) {
        if (m.device == device && m.root != root) {
            m.root = root;
            changed = true;
        }
    }
    if (changed) {
        WriteRecordLocked();
    }
}

}  // namespace qmv
