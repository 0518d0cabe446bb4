/*
 * Puts a FAT or NTFS file system on a card's volume, either with libblockdev in this process or by
 * asking UDisks2 over D-Bus. Both ways start from the volume's root directory and look up its
 * device in the mount table. The library way unmounts the volume, runs MakeFileSystem and mounts
 * it again; the service way searches the service's objects for that device and calls Format on the
 * match. The library is set up once per process, while each call opens and releases its own bus
 * connection.
 */
#include "reader/VolumeFormat.h"

#include <errno.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <optional>

// The C libraries' headers are kept to this file; the file-system library's
// declare no C linkage themselves.
#include <gio/gio.h>
extern "C" {
#include <blockdev/blockdev.h>
#include <blockdev/fs.h>
}

#include "log/Trace.h"
#include "platform/SystemPaths.h"
#include "reader/VolumeLookup.h"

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

constexpr const char* kUDisks = "org.freedesktop.UDisks2";
constexpr const char* kUDisksPath = "/org/freedesktop/UDisks2";
constexpr const char* kBlockInterface = "org.freedesktop.UDisks2.Block";
// A format may take long on a big card; the service answers when it is done.
constexpr int kFormatTimeoutMs = 30 * 60 * 1000;
constexpr int kListTimeoutMs = 30 * 1000;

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

// A connection of this call's own to the system bus (whose address the
// environment may name): several workers never share one.
GDBusConnection* OpenSystemBus(GErrorText& error) {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error.error);
    if (address == nullptr) {
        return nullptr;
    }
    // The message bus flag makes GLib register with the bus and get a unique name, which a client
    // needs before it can call services there.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error.error);
    g_free(address);
    return bus;
}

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

// Looks up the mount, unmounts it, makes the file system and mounts it again. Returning early is
// harmless up to the unmount; after it, control must reach the remount below.
int32_t CQmvFormat::FormatDriveByFmifs(const std::string& root, int32_t type,
                                       const std::string& label) {
    CTraceScope scope("FormatDriveByFmifs", LOG_CAT_MP);
    if (!ValidArguments(root, type)) {
        return kBadArgument;
    }
    // FindMountAt accepts mounts of a whole file system only, so a directory bound from inside
    // another one ends here as no volume.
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
        // With no flags the call fails on a busy volume instead of detaching it lazily, so a
        // volume with open files is left mounted and unformatted.
        if (::umount2(mount->mountPoint.c_str(), 0) != 0) {
            TracePrint(scope, "%s cannot be unmounted: %s\n", mount->mountPoint.c_str(),
                       std::strerror(errno));
            return kFailed;
        }
        remount = true;
    }
    int32_t result = MakeFileSystem(device, type, label);
    // Runs after a failed format too, so that the volume comes back if it can still be mounted.
    // The type must be the one just made, hence the name is taken from `type` and not from the old
    // mount entry.
    if (remount) {
        const char* fs = type == 2 ? "ntfs" : "vfat";
        // The volume is mounted so that set-user-ID programs and device files on the card have no
        // effect. If mounting fails, the call reports -1 even when the format itself succeeded.
        if (::mount(device.c_str(), mount->mountPoint.c_str(), fs, MS_NOSUID | MS_NODEV, nullptr) !=
            0) {
            TracePrint(scope, "%s not mounted again: %s\n", mount->mountPoint.c_str(),
                       std::strerror(errno));
            result = kFailed;
        }
    }
    TracePrint(scope, "%s (%s) type %d: %d\n", mount->mountPoint.c_str(), device.c_str(), type,
               result);
    return result;
}

// Asks the bus whether the service's name has an owner. The question does not start the service,
// so one that is installed but not running gives false, as does any bus error.
bool CQmvFormat::DiskServiceAvailable() {
    GErrorText error;
    GDBusConnection* bus = OpenSystemBus(error);
    if (bus == nullptr) {
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", kUDisks), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, kListTimeoutMs, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply != nullptr) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return owned != FALSE;
}

// Finds the service's block object for the volume's device and calls Format on it, waiting for the
// reply. Every return after the bus is open must release the connection.
int32_t CQmvFormat::FormatDriveByVDS(const std::string& root, int32_t type,
                                     const std::string& label) {
    CTraceScope scope("FormatDriveByVDS", LOG_CAT_MP);
    if (!ValidArguments(root, type)) {
        return kBadArgument;
    }
    // A missing mount is not reported yet: bus and service errors come first, so -21, -23 and -24
    // take precedence over -2.
    const std::optional<MountEntry> mount = FindMountAt(MountTable(), root);
    GErrorText error;
    GDBusConnection* bus = OpenSystemBus(error);
    if (bus == nullptr) {
        TracePrint(scope, "no system bus: %s\n", error.Text());
        return kNoBus;
    }
    // Stays at this code when no block object matches the device.
    int32_t result = kNoVolume;
    // The reply maps object path to interface name to property name to value.
    GVariant* objects =
        g_dbus_connection_call_sync(bus, kUDisks, kUDisksPath, "org.freedesktop.DBus.ObjectManager",
                                    "GetManagedObjects", nullptr, G_VARIANT_TYPE("(a{oa{sa{sv}}})"),
                                    G_DBUS_CALL_FLAGS_NONE, kListTimeoutMs, nullptr, &error.error);
    if (objects == nullptr) {
        // An unknown name, a name without owner or a time-out means the service is not there to
        // answer (-23). Other errors, such as a refused call, mean that the list could not be had
        // (-24).
        const bool absent =
            g_error_matches(error.error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
            g_error_matches(error.error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
            g_error_matches(error.error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
            g_error_matches(error.error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
        TracePrint(scope, "disk service: %s\n", error.Text());
        g_object_unref(bus);
        return absent ? kServiceNotReady : kNoObjects;
    }
    // The block object whose device is the volume's.
    std::string blockPath;
    if (mount && !mount->source.empty()) {
        GVariantIter* iter = nullptr;
        g_variant_get(objects, "(a{oa{sa{sv}}})", &iter);
        const gchar* path = nullptr;
        GVariant* interfaces = nullptr;
        // "&o" lends the path, which belongs to `objects`, while "@" hands over a new reference
        // that each round must release. A `break` or `continue` added here would have to release
        // it as well.
        while (g_variant_iter_next(iter, "{&o@a{sa{sv}}}", &path, &interfaces)) {
            GVariant* block = g_variant_lookup_value(interfaces, kBlockInterface, nullptr);
            if (block != nullptr) {
                GVariant* device = g_variant_lookup_value(block, "Device", G_VARIANT_TYPE("ay"));
                if (device != nullptr) {
                    const gchar* bytes = g_variant_get_bytestring(device);
                    // The first match is kept. Device names are compared as text, so the mount
                    // table and the service must name the device in the same way.
                    if (blockPath.empty() && bytes != nullptr && mount->source == bytes) {
                        // Copied into a string because `objects`, which owns the path, is released
                        // before the Format call.
                        blockPath = path;
                    }
                    g_variant_unref(device);
                }
                g_variant_unref(block);
            }
            g_variant_unref(interfaces);
        }
        g_variant_iter_free(iter);
    }
    g_variant_unref(objects);
    if (!blockPath.empty()) {
        // The builder needs no clean-up: g_variant_new takes its contents, and the D-Bus call in
        // turn takes over the floating argument tuple.
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
        if (!label.empty()) {
            g_variant_builder_add(&options, "{sv}", "label", g_variant_new_string(label.c_str()));
        }
        // Wait until the file system is made (not only wiped), and let the
        // service unmount it first.
        g_variant_builder_add(&options, "{sv}", "no-block", g_variant_new_boolean(FALSE));
        // Also sets the type recorded in the partition table, so that it agrees with the new file
        // system.
        g_variant_builder_add(&options, "{sv}", "update-partition-type",
                              g_variant_new_boolean(TRUE));
        GVariant* reply = g_dbus_connection_call_sync(
            bus, kUDisks, blockPath.c_str(), kBlockInterface, "Format",
            g_variant_new("(sa{sv})", type == 2 ? "ntfs" : "vfat", &options), nullptr,
            G_DBUS_CALL_FLAGS_NONE, kFormatTimeoutMs, nullptr, &error.error);
        if (reply != nullptr) {
            g_variant_unref(reply);
            result = kFormatted;
        } else {
            TracePrint(scope, "%s: %s\n", blockPath.c_str(), error.Text());
            // Only an unknown method gives -22. All other errors, including a refused permission
            // and the 30-minute time-out, count as a failed format.
            result = g_error_matches(error.error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)
                         ? kNoCall
                         : kFailed;
        }
    }
    TracePrint(scope, "%s type %d: %d\n", root.c_str(), type, result);
    g_object_unref(bus);
    return result;
}

}  // namespace qmv
