#pragma once

#include <cstdint>
#include <string>

namespace qmv {

class CIniFile;

// COM-port signalling settings ("RS232 Config").
class CQmvRs232Dlg {
public:
    void LoadSettings(const CIniFile* file = nullptr);
    void SaveSettings(CIniFile* file = nullptr) const;

    int32_t m_bEnableRs232 = 0;
    int32_t m_nComPort = 1;  // COMn
    std::string m_strBaudrate = "9600";
    std::string m_strDataSize = "8";
    std::string m_strParity = "No Parity";  // only the first letter counts
    std::string m_strStopBit = "1";
    int32_t m_nFlowCtrl = 0;  // 0 none, 1 XON/XOFF, 2 hardware
    // A serial device to use instead of COMn (/dev/ttyS(n-1)), for example a
    // USB adapter; empty: `COM Port` decides.
    std::string m_strComDevice;
};

}  // namespace qmv
