#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qmv {

struct CStationSettings;

// The storage drivers' parameters that the station sets for production
// testing. Each parameter is a file <root>/<service>/parameters/<value>
// holding a decimal number, which is how Linux shows the parameters of a
// loaded module under /sys/module (the default root); a plain directory works
// as the store too. The service and parameters directories are created in an
// existing root when missing. A root or service that cannot be written (no
// such module, no administrator rights) changes nothing and reports nothing.
class CDriverMode {
public:
    static constexpr std::string_view kPatternService = "ROZIVAZOD";
    // The services whose automatic delink is switched off, in order.
    static constexpr std::string_view kDelinkServices[] = {"ZOZURAZOVI", "VEVUDUZUDI", "ZOZ2ADAD",
                                                           "ZOZODOVA"};

    // `root`: the `Driver Parameter Root` setting.
    explicit CDriverMode(std::string root) : m_strRoot(std::move(root)) {}

    // "Pattern" of the reader's storage driver, 1 or 0.
    void SetDriverPattern(uint32_t value);
    // "AutodelinByDriver" and "EnableAutoDelink" of the reader's storage
    // driver, then "EnableAutoDelink" of the four others, all 0.
    void DisableDriverAutoDelink();
    // At every restart: "Pattern" 1 in Normal mode (`Detect Mode` 1) when no
    // card item formats or copies (`QuickFormat`, `CopyFileFlag`,
    // `CopyDirFlag` all off); then the auto-delink values, always.
    void ApplyDriverSettings(const CStationSettings& settings);

    // One parameter; true when it was written (callers ignore it).
    bool WriteParameter(std::string_view service, std::string_view value, uint32_t number);

private:
    std::string m_strRoot;
};

}  // namespace qmv
