#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/OsInfo.h"

namespace qmv {

// The maker's device tool, which removes the system's device entries of a
// reader model so that they do not pile up with one entry per serial number.
// It lives in the station directory (where the station keeps its config.ini,
// logs and pictures; by default the executable's directory), one build per
// word size: DriverBin_64bit/drvtool on a 64-bit system, else
// DriverBin_32bit/drvtool. It runs on the robot thread, which it blocks
// until it ends.
class CDrvtool {
public:
    static constexpr const char* kTool64 = "DriverBin_64bit/drvtool";
    static constexpr const char* kTool32 = "DriverBin_32bit/drvtool";
    static constexpr const char* kRemoveVerb = "zu_remove";

    // Takes the tool from the station directory and fills the system record.
    CDrvtool();
    virtual ~CDrvtool() = default;

    // The system's version and word size (uname).
    void FillOsInfo();
    const OS_INFO& OsInfo() const { return m_osInfo; }
    bool Is64BitSystem() const { return m_b64BitSystem; }

    // The directory the tool is taken from ("/" at the end or not).
    void SetToolDir(std::string dir) { m_strToolDir = std::move(dir); }
    const std::string& ToolDir() const { return m_strToolDir; }
    // The tool of the system's word size.
    std::string ToolPath() const;

    // Starts the tool with the arguments (no shell ever reads them) and waits
    // for it without limit. 1 when it could be started, 0 otherwise (also for
    // no arguments); its exit status is not looked at.
    int32_t RunDrvtool(const std::vector<std::string>& args);

    // Removes the device entries of a reader model: the tool with "zu_remove"
    // and the hardware-ID pattern of the physical type (0 USB, 1 PCIe).
    int32_t RemoveDeviceEntries(int32_t phyType, uint16_t vid, uint16_t pid);

    // "USB*Vid_%04X*Pid_%04X*" for USB, "PCI*VEN_%04X*&DEV_%04X*" for PCIe,
    // empty for any other type.
    static std::string DeviceEntryPattern(int32_t phyType, uint16_t vid, uint16_t pid);
    // Whether a machine name of uname(2) is that of a 64-bit system.
    static bool Is64BitMachine(std::string_view machine);

private:
    std::string m_strToolDir;
    OS_INFO m_osInfo;
    bool m_b64BitSystem = false;
};

}  // namespace qmv
