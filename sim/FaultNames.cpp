// Names the fault knobs take: the library's exports and their groups.

#include <cstring>
#include <string>
#include <vector>

#include "sim/World.h"

namespace qmv::sim {

namespace {

struct OpGroup {
    const char* group;
    std::vector<const char*> ops;
};

const std::vector<OpGroup>& OpGroups() {
    static const std::vector<OpGroup> groups = {
        {"open",
         {"ZUOpenVklUsbDisk", "ZUOpenVklUsbStor", "ZUOpenSCReader", "ZUOpenVklPcieDisk",
          "ZUOpenVklPcieStor", "ZUGetInstHandle"}},
        {"status",
         {"ZUReadStatus", "ZUPpStatus", "ZUCardStatus", "ZUTestUnityReady", "ZUReadCapacity",
          "ZUModeSense6", "ZUGetCardType", "ZUGetBusWidth", "ZUInquiry"}},
        {"read", {"ZURead10", "ZUPpRead10"}},
        {"write", {"ZUWrite10", "ZUPpWrite10"}},
        {"mem", {"ZUReadMem", "ZUWriteMem"}},
        {"efuse", {"ZUReadEfuse", "ZUWriteEfuse", "ZUReadLdo", "ZUWriteLdo"}},
        {"eeprom", {"ZUReadEeprom", "ZUWriteEeprom"}},
        {"flash",
         {"ZUWriteFlash", "ZUReadFlash", "ZUEraseFlash", "ZUWriteFlash2", "ZUReadFlash2",
          "ZUEraseFlash2", "ZUDmGetPID", "ZUDmEraseFlash", "ZUDmWriteFlashWithRetry",
          "ZUDmVerifyFlashWithRetry", "ZUDmWriteFlash", "ZUDmVerifyFlash"}},
        {"reset", {"ZUSwReset", "ZUResetRom", "ZURst2FlashCode", "ZUDmResetRom", "ZUDmResetFlash"}},
        {"sle",
         {"ZUSleInit", "ZUSleUninit", "ZUSleGetCardType", "ZUSSCGetStatus", "ZUSle4442Read",
          "ZUSle4442Write", "ZUSle4442VerifyPSC", "ZUSle4442ChangePSC", "ZUSle4428Read",
          "ZUSle4428Write", "ZUSle4428VerifyPSC", "ZUSle4428ChangePSC"}},
        {"misc",
         {"ZUGetHandleInst", "ZUClose", "ZUSetScsiOpLun", "ZUGetPath", "ZUGetLunDrive",
          "ZUSetLed"}},
    };
    return groups;
}

}  // namespace

const char* FaultGroupOf(const char* exportName) {
    for (const auto& g : OpGroups()) {
        for (const char* op : g.ops) {
            if (std::strcmp(op, exportName) == 0) {
                return g.group;
            }
        }
    }
    return "misc";
}

std::vector<std::string> FaultOpNames() {
    std::vector<std::string> names = {"*"};
    for (const auto& g : OpGroups()) {
        names.emplace_back(g.group);
    }
    for (const auto& g : OpGroups()) {
        names.insert(names.end(), g.ops.begin(), g.ops.end());
    }
    return names;
}

bool IsFaultOpName(const std::string& name) {
    if (name == "*") {
        return true;
    }
    for (const auto& g : OpGroups()) {
        if (name == g.group) {
            return true;
        }
        for (const char* op : g.ops) {
            if (name == op) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace qmv::sim
