/*
 * Scans the sysfs tty directory and turns the entries that pass three filters into a sorted list
 * of ports. A name must first parse into a kind and a number, then have a device entry behind it,
 * and an on-board line must not report an empty UART place. The parsed key travels beside each
 * port until sorting is done and is then dropped, so callers see just names and device paths.
 */
#include "io/SerialPorts.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <tuple>

#include "platform/FileHelpers.h"
#include "platform/SystemPaths.h"

namespace qmv {

namespace {

// The order here is the sort order of the result, and index 0 is what ListSerialPorts tests to
// decide whether the UART type matters.
constexpr std::array<std::string_view, 3> kKinds = {"ttyS", "ttyUSB", "ttyACM"};

// Kind (index in kKinds) and number of a name such as "ttyUSB3".
struct PortKey {
    size_t kind = 0;
    unsigned long number = 0;
};

std::optional<PortKey> KeyOf(const std::string& name) {
    for (size_t k = 0; k < kKinds.size(); ++k) {
        const std::string_view prefix = kKinds[k];
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        const std::string digits = name.substr(prefix.size());
        // At most six digits keeps std::stoul from throwing or overflowing. "ttyS10" gives kind 0
        // and number 10, while "ttyS" alone or "ttySAC0" matches nothing.
        if (digits.size() > 6 || !std::all_of(digits.begin(), digits.end(),
                                              [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        return PortKey{k, std::stoul(digits)};
    }
    return std::nullopt;
}

// An on-board UART place without a UART says type 0 (unknown).
bool NoUartFitted(const std::string& dir) {
    std::string type;
    if (!ReadWholeFile(dir + "/type", type)) {
        // A port without a readable type stays in the list.
        return false;
    }
    while (!type.empty() && (type.back() == '\n' || type.back() == ' ')) {
        type.pop_back();
    }
    return type == "0";
}

}  // namespace

std::vector<SerialPortInfo> ListSerialPorts(const std::string& sysfsRoot) {
    namespace fs = std::filesystem;
    std::vector<std::pair<PortKey, SerialPortInfo>> found;
    std::error_code ec;
    // A failed open or increment sets ec and ends the loop without throwing; ports found before
    // that are still returned.
    for (fs::directory_iterator it(sysfsRoot + "/class/tty", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const std::optional<PortKey> key = KeyOf(name);
        if (!key) {
            continue;
        }
        const std::string dir = it->path().string();
        struct stat st {};
        if (::lstat((dir + "/device").c_str(), &st) != 0) {
            continue;  // a virtual terminal line, nothing behind it
        }
        if (key->kind == 0 && NoUartFitted(dir)) {
            continue;
        }
        found.push_back({*key, SerialPortInfo{name, "/dev/" + name}});
    }
    // Comparing numbers rather than names puts ttyS2 before ttyS10.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return std::tie(a.first.kind, a.first.number) < std::tie(b.first.kind, b.first.number);
    });
    std::vector<SerialPortInfo> out;
    out.reserve(found.size());
    for (auto& f : found) {
        out.push_back(std::move(f.second));
    }
    return out;
}

std::vector<SerialPortInfo> ListSerialPorts() {
    return ListSerialPorts(SysfsRoot());
}

}  // namespace qmv
