#include "reader/VolumeFormat.h"

#include <errno.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

// The C libraries' headers are kept to this file; the file-system library's
// declare no C linkage themselves.
#include <glib.h>
extern "C" {
#include <blockdev/blockdev.h>
#include <blockdev/fs.h>
}

#include "log/Trace.h"
#include "platform/StationClock.h"
#include "platform/SystemPaths.h"
#include "reader/DiskService.h"
#include "reader/VolumeLookup.h"
#include "reader/VolumeMount.h"

namespace qmv {

namespace {

// Codes -1 to -3 can come from both formatters, -11 and -12 from the library way, and -21 to -24
// from the disk service way.
constexpr int32_t kFormatted = 0;
constexpr int32_t kFailed = -1;
constexpr int32_t kNoVolume = -2;
constexpr int32_t kBadArgument = -3;
constexpr int32_t kNoLibrary = -11;
constexpr int32_t kNoMkfs = -12;
constexpr int32_t kNoBus = -21;
constexpr int32_t kNoCall = -22;
constexpr int32_t kServiceNotReady = -23;
constexpr int32_t kNoObjects = -24;

// A card formatted by the disk service is mounted again once the service
// has seen its new file system.
constexpr int kRemountAttempts = 10;
constexpr uint32_t kRemountPauseMs = 200;

// Checks the form only: an absolute path and a known type. Whether a volume is mounted there is
// left to FindMountAt.
bool ValidArguments(const std::string& root, int32_t type) {
    return !root.empty() && root.front() == '/' && type >= 0 && type <= 2;
}

// The library, set up once for the process with its file-system plugin only
// (its checks for every other file-system tool are switched off).
bool LibraryReady() {
    // Workers that arrive during the set-up wait in call_once until it is done. A failure is
    // remembered too: `ready` stays false and later calls do not try again.
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        GError* error = nullptr;
        // Must come before bd_ensure_init, because the plugin makes its checks while it is being
        // loaded.
        bd_switch_init_checks(FALSE, nullptr);
        BDPluginSpec fs{BD_PLUGIN_FS, nullptr};
        BDPluginSpec* plugins[] = {&fs, nullptr};
        ready = bd_ensure_init(plugins, nullptr, &error) != FALSE;
        if (error != nullptr) {
            TraceLine("CQmvFormat", LOG_CAT_MP, "file-system library: %s\n", error->message);
            g_error_free(error);
        }
    });
    return ready;
}

// Owns the error of a GLib-style call and frees it at the end of the scope. GLib expects the
// pointer to be null when it is passed in, so one object can serve several calls only as long as
// the earlier ones succeeded.
struct GErrorText {
    GError* error = nullptr;
    ~GErrorText() {
        if (error != nullptr) {
            g_error_free(error);
        }
    }
    // The text belongs to the error, so it must not be kept longer than this object.
    const char* Text() const { return error != nullptr ? error->message : ""; }
};

// Whether the directory is where a file system of this system is mounted:
// it lies on another device than its parent.
bool IsMountPointHere(const std::string& dir) {
    // A failed stat counts as not mounted. So does "/", whose parent is itself, and a bind mount
    // from the same device as the parent directory.
    struct stat self {};
    struct stat parent {};
    return ::stat(dir.c_str(), &self) == 0 && ::stat((dir + "/..").c_str(), &parent) == 0 &&
           self.st_dev != parent.st_dev;
}

}  // namespace

// Works on the device alone and neither looks for mounts nor unmounts; a caller must have dealt
// with a mounted file system first, as FormatDriveByFmifs does.
int32_t CQmvFormat::MakeFileSystem(const std::string& device, int32_t type,
                                   const std::string& label) {
    if (device.empty() || type < 0 || type > 2) {
        return kBadArgument;
    }
    if (!LibraryReady()) {
        return kNoLibrary;
    }
    GErrorText error;
    // Types 0 and 1 are both made by the VFAT tool; they differ only in the "-F" option added
    // below.
    const BDFSTech tech = type == 2 ? BD_FS_TECH_NTFS : BD_FS_TECH_VFAT;
    if (bd_fs_is_tech_avail(tech, BD_FS_TECH_MODE_MKFS, &error.error) == FALSE) {
        TraceLine("CQmvFormat::MakeFileSystem", LOG_CAT_MP, "cannot make %s: %s\n",
                  type == 2 ? "NTFS" : "FAT", error.Text());
        return kNoMkfs;
    }
    // Options of the file-system tools: FAT32 asked for by size, the label
    // as the volume's name (FAT labels are upper case, 11 characters).
    BDExtraArg* args[3] = {nullptr, nullptr, nullptr};
    // At most two options are added, so the last slot stays null and ends the list for the
    // library.
    int n = 0;
    // Type 0 passes no size, which leaves the choice of FAT width to the tool.
    if (type == 1) {
        args[n++] = bd_extra_arg_new("-F", "32");
    }
    if (!label.empty()) {
        args[n++] = bd_extra_arg_new(type == 2 ? "-L" : "-n", label.c_str());
    }
    // The library takes null for "no options". The cast is needed because C++ does not turn T**
    // into const T** by itself.
    const BDExtraArg** extra = n > 0 ? const_cast<const BDExtraArg**>(args) : nullptr;
    const gboolean made = type == 2 ? bd_fs_ntfs_mkfs(device.c_str(), extra, &error.error)
                                    : bd_fs_vfat_mkfs(device.c_str(), extra, &error.error);
    // The options can be freed only after the mkfs call has read them, and must be freed whether
    // it succeeded or not.
    for (BDExtraArg* a : args) {
        if (a != nullptr) {
            bd_extra_arg_free(a);
        }
    }
    if (made == FALSE) {
        TraceLine("CQmvFormat::MakeFileSystem", LOG_CAT_MP, "%s: %s\n", device.c_str(),
                  error.Text());
        return kFailed;
    }
    return kFormatted;
}

int32_t CQmvFormat::FormatDriveByFmifs(const std::string& root, int32_t type,
                                       const std::string& label) {
    CTraceScope scope("FormatDriveByFmifs", LOG_CAT_MP);
    if (!ValidArguments(root, type)) {
        return kBadArgument;
    }
    const std::optional<MountEntry> mount = FindMountAt(MountTable(), root);
    if (!mount || mount->source.empty()) {
        return kNoVolume;
    }
    const std::string device = DevicePath(mount->source);
    // Never a format under a mounted file system: unmounted first, or not at
    // all. A directory that is no mount point of this system (a simulated
    // line's volume) has nothing mounted to take away.
    bool remount = false;
    if (IsMountPointHere(mount->mountPoint)) {
        if (::umount2(mount->mountPoint.c_str(), 0) != 0) {
            TracePrint(scope, "%s cannot be unmounted: %s\n", mount->mountPoint.c_str(),
                       std::strerror(errno));
            return kFailed;
        }
        remount = true;
    }
    int32_t result = MakeFileSystem(device, type, label);
    if (remount) {
        const char* fs = type == 2 ? "ntfs" : "vfat";
        if (::mount(device.c_str(), mount->mountPoint.c_str(), fs, MS_NOSUID | MS_NODEV,
                    StationMountOptions(fs)) != 0) {
            TracePrint(scope, "%s not mounted again: %s\n", mount->mountPoint.c_str(),
                       std::strerror(errno));
            result = kFailed;
        }
    }
    TracePrint(scope, "%s (%s) type %d: %d\n", mount->mountPoint.c_str(), device.c_str(), type,
               result);
    return result;
}

bool CQmvFormat::DiskServiceAvailable() {
    DiskService service;
    return service.Answers();
}

int32_t CQmvFormat::FormatDriveByVDS(const std::string& root, int32_t type,
                                     const std::string& label) {
    CTraceScope scope("FormatDriveByVDS", LOG_CAT_MP);
    if (!ValidArguments(root, type)) {
        return kBadArgument;
    }
    const std::optional<MountEntry> mount = FindMountAt(MountTable(), root);
    DiskService service;
    if (!service.Connected()) {
        TracePrint(scope, "no system bus: %s\n", service.LastError().c_str());
        return kNoBus;
    }
    const std::string device = mount ? mount->source : std::string();
    const std::optional<DiskService::Block> block =
        device.empty() ? std::nullopt : service.FindBlock(device);
    if (!block) {
        switch (service.LastFailure()) {
            case DiskService::Failure::NotAnswering:
                TracePrint(scope, "disk service: %s\n", service.LastError().c_str());
                return kServiceNotReady;
            case DiskService::Failure::NoObjects:
                TracePrint(scope, "disk service: %s\n", service.LastError().c_str());
                return kNoObjects;
            default:
                TracePrint(scope, "%s type %d: %d\n", root.c_str(), type, kNoVolume);
                return kNoVolume;
        }
    }
    int32_t result = kFailed;
    bool unmounted = false;
    const std::string version = service.Version();
    if (type == 1 && !VersionAtLeast(version, 2, 10)) {
        // The service passes mkfs arguments from 2.10 on; before, its FAT is
        // FAT16 on cards of 256 to 511 MiB. The library makes FAT32, the
        // service unmounting the card first and mounting it again after.
        TracePrint(scope, "disk service %s cannot ask for FAT32: the library formats %s\n",
                   version.empty() ? "(no version)" : version.c_str(), device.c_str());
        unmounted = service.Unmount(block->path);
        if (unmounted) {
            result = MakeFileSystem(DevicePath(device), type, label);
        } else {
            TracePrint(scope, "%s not unmounted: %s\n", device.c_str(),
                       service.LastError().c_str());
        }
    } else {
        const std::vector<std::string> fat32 = {"-F", "32"};
        if (service.Format(block->path, type == 2 ? "ntfs" : "vfat", label,
                           type == 1 ? fat32 : std::vector<std::string>{})) {
            result = kFormatted;
        } else {
            TracePrint(scope, "%s: %s\n", block->path.c_str(), service.LastError().c_str());
            result =
                service.LastFailure() == DiskService::Failure::NoSuchMethod ? kNoCall : kFailed;
        }
        unmounted = result == kFormatted;
    }
    if (unmounted) {
        // Mounted again, as the library's formatter leaves a card; the
        // service may need a moment to see the new file system.
        std::optional<std::string> again;
        for (int attempt = 0; attempt < kRemountAttempts && !again; ++attempt) {
            if (attempt > 0) {
                StationClock::Sleep(kRemountPauseMs);
            }
            again = service.Mount(block->path);
        }
        if (again) {
            NoteVolumeMountedAgain(device, *again);
        } else {
            TracePrint(scope, "%s not mounted again: %s\n", device.c_str(),
                       service.LastError().c_str());
            result = kFailed;
        }
    }
    TracePrint(scope, "%s (%s) type %d: %d\n", root.c_str(), device.c_str(), type, result);
    return result;
}

}  // namespace qmv
