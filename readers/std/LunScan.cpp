#include "readers/std/LunScan.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string_view>

namespace qmv::stdreader {

namespace {

constexpr uint32_t kMassStorageClass = 0x08;
constexpr uint32_t kDirectAccess = 0;

std::string Trim(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())) != 0) {
        s.pop_back();
    }
    size_t lead = 0;
    while (lead < s.size() && std::isspace(static_cast<unsigned char>(s[lead])) != 0) {
        ++lead;
    }
    return s.substr(lead);
}

std::optional<std::string> ReadAttr(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        return std::nullopt;
    }
    return Trim(
        std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}

std::optional<uint32_t> Number(std::string_view text, int base) {
    uint32_t v = 0;
    if (text.starts_with("0x")) {
        text.remove_prefix(2);
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return v;
}

std::optional<uint32_t> ReadNumber(const std::string& path, int base) {
    const auto text = ReadAttr(path);
    return text ? Number(*text, base) : std::nullopt;
}

std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        return out;
    }
    while (const dirent* e = ::readdir(d)) {
        const std::string_view n(e->d_name);
        if (n != "." && n != "..") {
            out.emplace_back(n);
        }
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// "H:C:T:L" -> its four numbers.
std::optional<std::array<uint32_t, 4>> ScsiAddress(std::string_view name) {
    std::array<uint32_t, 4> parts{};
    for (size_t i = 0; i < 4; ++i) {
        const size_t colon = i < 3 ? name.find(':') : name.size();
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        const auto v = Number(name.substr(0, colon), 10);
        if (!v) {
            return std::nullopt;
        }
        parts[i] = *v;
        name.remove_prefix(i < 3 ? colon + 1 : colon);
    }
    return parts;
}

std::string Parent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The bus and port numbers of a USB device name "B-P.P...", for the order.
std::vector<uint32_t> UsbPlace(const std::string& name) {
    std::vector<uint32_t> out;
    uint32_t v = 0;
    bool digits = false;
    for (const char c : name) {
        if (c >= '0' && c <= '9') {
            v = v * 10 + static_cast<uint32_t>(c - '0');
            digits = true;
        } else {
            if (digits) {
                out.push_back(v);
            }
            v = 0;
            digits = false;
        }
    }
    if (digits) {
        out.push_back(v);
    }
    return out;
}

std::string FirstEntry(const std::string& dir) {
    const auto names = Entries(dir);
    return names.empty() ? std::string() : names.front();
}

// The LUN at the SCSI device directory `rel` below `root`, when it belongs
// to a USB mass-storage card reader.
std::optional<StdLun> LunAt(const std::string& root, const std::string& rel) {
    const std::string dir = root + "/" + rel;
    const auto address = ScsiAddress(BaseName(rel));
    if (!address || ReadNumber(dir + "/type", 10) != kDirectAccess) {
        return std::nullopt;
    }
    StdLun lun;
    lun.scsiNode = rel;
    lun.lun = (*address)[3];
    lun.blockName = FirstEntry(dir + "/block");
    lun.sgName = FirstEntry(dir + "/scsi_generic");
    // Card readers report removable media; a fixed USB disk is no reader.
    if (!lun.blockName.empty() &&
        ReadNumber(dir + "/block/" + lun.blockName + "/removable", 10).value_or(0) != 1) {
        return std::nullopt;
    }
    // Up to the USB interface of the mass-storage class, then its device.
    std::string up = Parent(rel);
    for (; !up.empty(); up = Parent(up)) {
        if (const auto cls = ReadNumber(root + "/" + up + "/bInterfaceClass", 16)) {
            if (*cls != kMassStorageClass) {
                return std::nullopt;
            }
            break;
        }
    }
    if (up.empty()) {
        return std::nullopt;
    }
    lun.usbDevice = Parent(up);
    const std::string usb = root + "/" + lun.usbDevice;
    lun.vid = static_cast<uint16_t>(ReadNumber(usb + "/idVendor", 16).value_or(0xFFFF));
    lun.pid = static_cast<uint16_t>(ReadNumber(usb + "/idProduct", 16).value_or(0xFFFF));
    lun.bcdDevice = static_cast<uint16_t>(ReadNumber(usb + "/bcdDevice", 16).value_or(0xFFFF));
    lun.vendor = ReadAttr(dir + "/vendor").value_or("");
    lun.model = ReadAttr(dir + "/model").value_or("");
    uint32_t count = 0;
    for (const std::string& sibling : Entries(Parent(dir))) {
        if (ScsiAddress(sibling)) {
            ++count;
        }
    }
    lun.lunCount = std::max<uint32_t>(count, 1);
    return lun;
}

// The real directory a sysfs link leads to, below the root.
std::optional<std::string> Resolve(const std::string& root, const std::string& link) {
    char real[PATH_MAX];
    char base[PATH_MAX];
    if (::realpath(link.c_str(), real) == nullptr || ::realpath(root.c_str(), base) == nullptr) {
        return std::nullopt;
    }
    const std::string_view r(real);
    const std::string_view b(base);
    if (!r.starts_with(b) || r.size() <= b.size() + 1 || r[b.size()] != '/') {
        return std::nullopt;
    }
    return std::string(r.substr(b.size() + 1));
}

}  // namespace

SlotNames SlotOfProduct(const std::string& product) {
    SlotNames out;
    const auto name = [&](uint8_t kind) {
        if (out.kind == kSlotUnknown) {
            out.kind = kind;
        }
        out.mask |= 1u << kind;
    };
    std::string word;
    const auto take = [&] {
        if (word == "SD" || word == "MICROSD" || word == "TF" || word == "SDHC" || word == "SDXC" ||
            word == "MMC" || word == "MICROSDHC") {
            name(kSlotSd);
            out.mmc = out.mmc || word == "MMC";
        } else if (word == "CF" || word == "COMPACTFLASH" || word == "COMPACT") {
            name(kSlotCf);
        } else if (word == "MS" || word == "MSPRO" || word == "MEMORYSTICK" || word == "M2") {
            name(kSlotMs);
        } else if (word == "XD") {
            name(kSlotXd);
        } else if (word == "SM" || word == "SMARTMEDIA") {
            name(kSlotSm);
        }
        word.clear();
    };
    for (const char c : product) {
        if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
            word += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        } else {
            take();
        }
    }
    take();
    // SM and xD cards share one socket; such a slot is known by its xD name.
    if ((out.mask & (1u << kSlotXd)) != 0) {
        out.kind = kSlotXd;
    }
    return out;
}

std::vector<StdLun> ScanLuns(const std::string& sysRoot) {
    std::vector<StdLun> out;
    const std::string bus = sysRoot + "/bus/scsi/devices";
    for (const std::string& name : Entries(bus)) {
        if (!ScsiAddress(name)) {
            continue;
        }
        const auto rel = Resolve(sysRoot, bus + "/" + name);
        if (!rel) {
            continue;
        }
        if (auto lun = LunAt(sysRoot, *rel)) {
            out.push_back(std::move(*lun));
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const StdLun& a, const StdLun& b) {
        const auto pa = UsbPlace(BaseName(a.usbDevice));
        const auto pb = UsbPlace(BaseName(b.usbDevice));
        if (pa != pb) {
            return pa < pb;
        }
        if (a.usbDevice != b.usbDevice) {
            return a.usbDevice < b.usbDevice;
        }
        return a.lun < b.lun;
    });
    return out;
}

std::optional<StdLun> FindLun(const std::string& sysRoot, const std::string& scsiNode) {
    if (!Exists(sysRoot + "/" + scsiNode)) {
        return std::nullopt;
    }
    return LunAt(sysRoot, scsiNode);
}

}  // namespace qmv::stdreader
