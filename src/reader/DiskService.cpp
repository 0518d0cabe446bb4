#include "reader/DiskService.h"

#include <gio/gio.h>

#include <cstdlib>

namespace qmv {

namespace {

constexpr const char* kUDisks = "org.freedesktop.UDisks2";
constexpr const char* kUDisksPath = "/org/freedesktop/UDisks2";
constexpr const char* kManagerPath = "/org/freedesktop/UDisks2/Manager";
constexpr const char* kBlockInterface = "org.freedesktop.UDisks2.Block";
constexpr const char* kFilesystemInterface = "org.freedesktop.UDisks2.Filesystem";
// A format may take long on a big card; the service answers when it is done.
constexpr int kFormatTimeoutMs = 30 * 60 * 1000;
constexpr int kCallTimeoutMs = 30 * 1000;

GDBusConnection* Bus(void* bus) {
    return static_cast<GDBusConnection*>(bus);
}

}  // namespace

bool VersionAtLeast(const std::string& version, int major, int minor) {
    char* end = nullptr;
    const long a = std::strtol(version.c_str(), &end, 10);
    if (end == version.c_str()) {
        return false;
    }
    const long b = *end == '.' ? std::strtol(end + 1, nullptr, 10) : 0;
    return a > major || (a == major && b >= minor);
}

DiskService::DiskService() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (address != nullptr) {
        bus_ = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
    }
    if (bus_ == nullptr) {
        failure_ = Failure::NoBus;
        error_ = error != nullptr ? error->message : "no system bus";
    }
    if (error != nullptr) {
        g_error_free(error);
    }
}

DiskService::~DiskService() {
    if (bus_ != nullptr) {
        g_object_unref(Bus(bus_));
    }
}

bool DiskService::Answers() {
    if (bus_ == nullptr) {
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        Bus(bus_), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", kUDisks), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply != nullptr) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    return owned != FALSE;
}

std::string DiskService::Version() {
    if (bus_ == nullptr) {
        return {};
    }
    GVariant* reply = g_dbus_connection_call_sync(
        Bus(bus_), kUDisks, kManagerPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.UDisks2.Manager", "Version"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    std::string version;
    if (reply != nullptr) {
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
            version = g_variant_get_string(value, nullptr);
        }
        if (value != nullptr) {
            g_variant_unref(value);
        }
        g_variant_unref(reply);
    }
    return version;
}

std::optional<DiskService::Block> DiskService::FindBlock(const std::string& device) {
    if (bus_ == nullptr) {
        return std::nullopt;
    }
    GError* error = nullptr;
    GVariant* objects = g_dbus_connection_call_sync(
        Bus(bus_), kUDisks, kUDisksPath, "org.freedesktop.DBus.ObjectManager", "GetManagedObjects",
        nullptr, G_VARIANT_TYPE("(a{oa{sa{sv}}})"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
        &error);
    if (objects == nullptr) {
        const bool absent = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                            g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                            g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
                            g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
        failure_ = absent ? Failure::NotAnswering : Failure::NoObjects;
        error_ = error != nullptr ? error->message : "";
        if (error != nullptr) {
            g_error_free(error);
        }
        return std::nullopt;
    }
    std::optional<Block> found;
    GVariantIter* iter = nullptr;
    g_variant_get(objects, "(a{oa{sa{sv}}})", &iter);
    const gchar* path = nullptr;
    GVariant* interfaces = nullptr;
    while (g_variant_iter_next(iter, "{&o@a{sa{sv}}}", &path, &interfaces)) {
        GVariant* block = g_variant_lookup_value(interfaces, kBlockInterface, nullptr);
        if (block != nullptr) {
            GVariant* dev = g_variant_lookup_value(block, "Device", G_VARIANT_TYPE("ay"));
            if (dev != nullptr) {
                const gchar* bytes = g_variant_get_bytestring(dev);
                if (!found && bytes != nullptr && device == bytes) {
                    GVariant* fs =
                        g_variant_lookup_value(interfaces, kFilesystemInterface, nullptr);
                    found = Block{path, fs != nullptr};
                    if (fs != nullptr) {
                        g_variant_unref(fs);
                    }
                }
                g_variant_unref(dev);
            }
            g_variant_unref(block);
        }
        g_variant_unref(interfaces);
    }
    g_variant_iter_free(iter);
    g_variant_unref(objects);
    failure_ = Failure::None;
    return found;
}

bool DiskService::Format(const std::string& blockPath, const std::string& type,
                         const std::string& label, const std::vector<std::string>& mkfsArgs) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    if (!label.empty()) {
        g_variant_builder_add(&options, "{sv}", "label", g_variant_new_string(label.c_str()));
    }
    if (!mkfsArgs.empty()) {
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE("as"));
        for (const std::string& a : mkfsArgs) {
            g_variant_builder_add(&args, "s", a.c_str());
        }
        g_variant_builder_add(&options, "{sv}", "mkfs-args", g_variant_builder_end(&args));
    }
    // Wait until the file system is made (not only wiped), and let the
    // service unmount it first.
    g_variant_builder_add(&options, "{sv}", "no-block", g_variant_new_boolean(FALSE));
    g_variant_builder_add(&options, "{sv}", "update-partition-type", g_variant_new_boolean(TRUE));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        Bus(bus_), kUDisks, blockPath.c_str(), kBlockInterface, "Format",
        g_variant_new("(sa{sv})", type.c_str(), &options), nullptr, G_DBUS_CALL_FLAGS_NONE,
        kFormatTimeoutMs, nullptr, &error);
    if (reply != nullptr) {
        g_variant_unref(reply);
        failure_ = Failure::None;
        return true;
    }
    failure_ = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)
                   ? Failure::NoSuchMethod
                   : Failure::Refused;
    error_ = error != nullptr ? error->message : "";
    if (error != nullptr) {
        g_error_free(error);
    }
    return false;
}

std::optional<std::string> DiskService::Mount(const std::string& blockPath) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        Bus(bus_), kUDisks, blockPath.c_str(), kFilesystemInterface, "Mount",
        g_variant_new("(a{sv})", &options), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, &error);
    if (reply == nullptr) {
        failure_ = Failure::Refused;
        error_ = error != nullptr ? error->message : "";
        if (error != nullptr) {
            g_error_free(error);
        }
        return std::nullopt;
    }
    const gchar* where = nullptr;
    g_variant_get(reply, "(&s)", &where);
    std::string root = where != nullptr ? where : "";
    g_variant_unref(reply);
    failure_ = Failure::None;
    return root;
}

bool DiskService::Unmount(const std::string& blockPath) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "force", g_variant_new_boolean(TRUE));
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(Bus(bus_), kUDisks, blockPath.c_str(), kFilesystemInterface,
                                    "Unmount", g_variant_new("(a{sv})", &options), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (reply == nullptr) {
        failure_ = Failure::Refused;
        error_ = error != nullptr ? error->message : "";
        if (error != nullptr) {
            g_error_free(error);
        }
        return false;
    }
    g_variant_unref(reply);
    failure_ = Failure::None;
    return true;
}

}  // namespace qmv
