#pragma once

#include <string>

namespace qmv {

// Where the station looks at the system. A simulated line (--sim-world)
// points these into its world directory.

// The sysfs root, without a trailing "/" (default "/sys").
std::string SysfsRoot();
void SetSysfsRoot(const std::string& root);

// The mount table in the format of /proc/self/mountinfo (default that file).
std::string MountTable();
void SetMountTable(const std::string& path);

// Where the device nodes named in the mount table are ("/dev" on a real
// system, the world's "dev" on a simulated line); without a trailing "/".
std::string DevRoot();
void SetDevRoot(const std::string& root);
// A device path of the mount table ("/dev/sdb1") below DevRoot().
std::string DevicePath(const std::string& mountSource);

// The environment variable through which the simulated reader library finds
// its world; set before the library is loaded.
inline constexpr const char* kSimWorldEnv = "QMV_SIM_WORLD";

// Points the station at a simulated world: WORLD/sys, WORLD/mountinfo, WORLD/dev and the
// environment variable above. False if WORLD is not a world (a directory
// with world.conf and sys/).
bool UseSimulatedWorld(const std::string& world);
// The absolute directory of the simulated world in use; empty on a real line.
std::string SimulatedWorld();

}  // namespace qmv
