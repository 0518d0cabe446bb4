// A small disk service with the D-Bus interface of UDisks2, for the tests of
// the disk-service formatter and mounter: it owns the name
// org.freedesktop.UDisks2 on the bus at ADDRESS, lists one block object with a
// file system whose device is DEVICE, and answers its calls by appending a
// line to RECORD: "Format TYPE label=LABEL[ mkfs-args=ARGS]" (or, with
// --fail, an error), "Mount" (answered with the directory of --mount-at,
// default /media/stub), "Unmount". With --image PATH a Format makes the file
// system on PATH with mkfs.vfat as the service of --version does: the mkfs
// arguments are passed from version 2.10 on and dropped before. It prints
// "ready" once it owns the name and runs until it is killed.
//
//   udisks_stub ADDRESS DEVICE RECORD [--fail] [--version V] [--image PATH] [--mount-at DIR]
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr const char* kBlockPath = "/org/freedesktop/UDisks2/block_devices/stub";

constexpr const char* kIntrospection =
    "<node>"
    " <interface name='org.freedesktop.DBus.ObjectManager'>"
    "  <method name='GetManagedObjects'>"
    "   <arg type='a{oa{sa{sv}}}' name='objects' direction='out'/>"
    "  </method>"
    " </interface>"
    " <interface name='org.freedesktop.UDisks2.Block'>"
    "  <method name='Format'>"
    "   <arg type='s' name='type' direction='in'/>"
    "   <arg type='a{sv}' name='options' direction='in'/>"
    "  </method>"
    " </interface>"
    " <interface name='org.freedesktop.UDisks2.Filesystem'>"
    "  <method name='Mount'>"
    "   <arg type='a{sv}' name='options' direction='in'/>"
    "   <arg type='s' name='mount_path' direction='out'/>"
    "  </method>"
    "  <method name='Unmount'>"
    "   <arg type='a{sv}' name='options' direction='in'/>"
    "  </method>"
    " </interface>"
    " <interface name='org.freedesktop.UDisks2.Manager'>"
    "  <property type='s' name='Version' access='read'/>"
    " </interface>"
    "</node>";

struct Stub {
    std::string device;
    std::string record;
    bool fail = false;
    std::string version;
    std::string image;
    std::string mountAt = "/media/stub";
};

// The first two numbers of a version: from 2.10 on mkfs arguments are passed.
bool PassesMkfsArgs(const std::string& version) {
    int major = 0;
    int minor = 0;
    return std::sscanf(version.c_str(), "%d.%d", &major, &minor) == 2 &&
           (major > 2 || (major == 2 && minor >= 10));
}

GVariant* GetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* property, GError** error, gpointer data) {
    const Stub& stub = *static_cast<const Stub*>(data);
    if (std::strcmp(property, "Version") == 0 && !stub.version.empty()) {
        return g_variant_new_string(stub.version.c_str());
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no %s", property);
    return nullptr;
}

void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
            const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
            gpointer data) {
    const Stub& stub = *static_cast<const Stub*>(data);
    if (std::strcmp(method, "GetManagedObjects") == 0) {
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&props, "{sv}", "Device",
                              g_variant_new_bytestring(stub.device.c_str()));
        GVariantBuilder ifaces;
        g_variant_builder_init(&ifaces, G_VARIANT_TYPE("a{sa{sv}}"));
        g_variant_builder_add(&ifaces, "{sa{sv}}", "org.freedesktop.UDisks2.Block", &props);
        GVariantBuilder fsProps;
        g_variant_builder_init(&fsProps, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&ifaces, "{sa{sv}}", "org.freedesktop.UDisks2.Filesystem", &fsProps);
        GVariantBuilder objects;
        g_variant_builder_init(&objects, G_VARIANT_TYPE("a{oa{sa{sv}}}"));
        g_variant_builder_add(&objects, "{oa{sa{sv}}}", kBlockPath, &ifaces);
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(a{oa{sa{sv}}})", &objects));
        return;
    }
    if (std::strcmp(interface, "org.freedesktop.UDisks2.Block") == 0 &&
        std::strcmp(method, "Format") == 0) {
        const gchar* type = nullptr;
        GVariant* options = nullptr;
        g_variant_get(parameters, "(&s@a{sv})", &type, &options);
        const gchar* label = "";
        g_variant_lookup(options, "label", "&s", &label);
        std::string args;
        std::vector<std::string> mkfsArgs;
        GVariant* list = g_variant_lookup_value(options, "mkfs-args", G_VARIANT_TYPE("as"));
        if (list != nullptr) {
            GVariantIter it;
            g_variant_iter_init(&it, list);
            const gchar* a = nullptr;
            while (g_variant_iter_next(&it, "&s", &a)) {
                args += (args.empty() ? "" : " ") + std::string(a);
                mkfsArgs.emplace_back(a);
            }
            g_variant_unref(list);
        }
        std::ofstream(stub.record, std::ios::app)
            << "Format " << type << " label=" << label << (args.empty() ? "" : " mkfs-args=" + args)
            << "\n";
        if (!stub.fail && !stub.image.empty()) {
            std::string command = "/sbin/mkfs.vfat";
            if (PassesMkfsArgs(stub.version)) {
                for (const std::string& a : mkfsArgs) {
                    command += " '" + a + "'";
                }
            }
            command += std::string(" -n '") + label + "' '" + stub.image + "' >/dev/null";
            if (std::system(command.c_str()) != 0) {
                std::fprintf(stderr, "udisks_stub: %s failed\n", command.c_str());
            }
        }
        g_variant_unref(options);
        if (stub.fail) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.UDisks2.Error.Failed", "Error formatting: stub");
        } else {
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
        return;
    }
    if (std::strcmp(interface, "org.freedesktop.UDisks2.Filesystem") == 0) {
        const bool mount = std::strcmp(method, "Mount") == 0;
        std::ofstream(stub.record, std::ios::app) << method << "\n";
        g_dbus_method_invocation_return_value(
            invocation, mount ? g_variant_new("(s)", stub.mountAt.c_str()) : nullptr);
        return;
    }
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: udisks_stub ADDRESS DEVICE RECORD [--fail] [--version V] "
                     "[--image PATH] [--mount-at DIR]\n");
        return 2;
    }
    Stub stub;
    stub.device = argv[2];
    stub.record = argv[3];
    for (int i = 4; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--fail") {
            stub.fail = true;
        } else if (i + 1 < argc && arg == "--version") {
            stub.version = argv[++i];
        } else if (i + 1 < argc && arg == "--image") {
            stub.image = argv[++i];
        } else if (i + 1 < argc && arg == "--mount-at") {
            stub.mountAt = argv[++i];
        }
    }
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        argv[1],
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus == nullptr) {
        std::fprintf(stderr, "udisks_stub: %s\n", error->message);
        return 1;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    const GDBusInterfaceVTable vtable = {OnCall, nullptr, nullptr, {nullptr}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/UDisks2", info->interfaces[0], &vtable,
                                      &stub, nullptr, nullptr);
    g_dbus_connection_register_object(bus, kBlockPath, info->interfaces[1], &vtable, &stub, nullptr,
                                      nullptr);
    g_dbus_connection_register_object(bus, kBlockPath, info->interfaces[2], &vtable, &stub, nullptr,
                                      nullptr);
    const GDBusInterfaceVTable properties = {OnCall, GetProperty, nullptr, {nullptr}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/UDisks2/Manager", info->interfaces[3],
                                      &properties, &stub, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.UDisks2", 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) {
        std::fprintf(stderr, "udisks_stub: %s\n", error->message);
        return 1;
    }
    g_variant_unref(reply);
    std::printf("ready\n");
    std::fflush(stdout);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}
