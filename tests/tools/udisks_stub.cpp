// A small disk service with the D-Bus interface of UDisks2, for the tests of
// the disk-service formatter: it owns the name org.freedesktop.UDisks2 on the
// bus at ADDRESS, lists one block object whose device is DEVICE, and answers
// its Format calls by appending "Format TYPE label=LABEL" to RECORD (or, with
// --fail, with an error). It prints "ready" once it owns the name and runs
// until it is killed.
//
//   udisks_stub ADDRESS DEVICE RECORD [--fail]
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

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
    "</node>";

struct Stub {
    std::string device;
    std::string record;
    bool fail = false;
};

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
        std::ofstream(stub.record, std::ios::app)
            << "Format " << type << " label=" << label << "\n";
        g_variant_unref(options);
        if (stub.fail) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.UDisks2.Error.Failed", "Error formatting: stub");
        } else {
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
        return;
    }
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: udisks_stub ADDRESS DEVICE RECORD [--fail]\n");
        return 2;
    }
    Stub stub{argv[2], argv[3], argc > 4 && std::strcmp(argv[4], "--fail") == 0};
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
