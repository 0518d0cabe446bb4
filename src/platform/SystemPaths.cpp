#include "platform/SystemPaths.h"

#include <stdlib.h>

#include <filesystem>
#include <mutex>

namespace qmv {

namespace {

std::mutex g_mu;
std::string g_sysfs = "/sys";
std::string g_mountTable = "/proc/self/mountinfo";
std::string g_devRoot = "/dev";
std::string g_simWorld;

std::string WithoutTrailingSlash(std::string p) {
    while (p.size() > 1 && p.back() == '/') {
        p.pop_back();
    }
    return p;
}

}  // namespace

std::string SysfsRoot() {
    std::lock_guard lock(g_mu);
    return g_sysfs;
}

void SetSysfsRoot(const std::string& root) {
    std::lock_guard lock(g_mu);
    g_sysfs = WithoutTrailingSlash(root);
}

std::string MountTable() {
    std::lock_guard lock(g_mu);
    return g_mountTable;
}

void SetMountTable(const std::string& path) {
    std::lock_guard lock(g_mu);
    g_mountTable = path;
}

std::string DevRoot() {
    std::lock_guard lock(g_mu);
    return g_devRoot;
}

void SetDevRoot(const std::string& root) {
    std::lock_guard lock(g_mu);
    g_devRoot = WithoutTrailingSlash(root);
}

std::string DevicePath(const std::string& mountSource) {
    static constexpr std::string_view kDev = "/dev/";
    if (mountSource.rfind(kDev, 0) != 0) {
        return mountSource;
    }
    return DevRoot() + "/" + mountSource.substr(kDev.size());
}

bool UseSimulatedWorld(const std::string& world) {
    // A world is what `qmv-sim init` made: its description and a sysfs tree.
    // Anything else would run a station that silently finds no reader.
    std::error_code ec;
    if (!std::filesystem::is_directory(world, ec) ||
        !std::filesystem::is_regular_file(world + "/world.conf", ec) ||
        !std::filesystem::is_directory(world + "/sys", ec)) {
        return false;
    }
    const std::string abs =
        WithoutTrailingSlash(std::filesystem::absolute(world, ec).lexically_normal().string());
    SetSysfsRoot(abs + "/sys");
    SetMountTable(abs + "/mountinfo");
    SetDevRoot(abs + "/dev");
    if (::setenv(kSimWorldEnv, abs.c_str(), 1) != 0) {
        return false;
    }
    std::lock_guard lock(g_mu);
    g_simWorld = abs;
    return true;
}

std::string SimulatedWorld() {
    std::lock_guard lock(g_mu);
    return g_simWorld;
}

}  // namespace qmv
