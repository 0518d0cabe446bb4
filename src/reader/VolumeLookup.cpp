/*
 * Finds where a reader's card is mounted by joining sysfs with the mount table. FindLunVolumeRoot
 * runs the whole chain: FindLunBlockDevice finds the unit's block device, BlockDeviceNumbers reads
 * its "major:minor" numbers and those of its partitions, and FindMountPoint looks these up in the
 * table. The numbers are the key between the two sources, so their text must match exactly.
 * FindMountAt goes the other way, from a directory to its mount entry. Nothing is cached, and
 * failures come back as empty results.
 */
#include "reader/VolumeLookup.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>

#include "platform/FileHelpers.h"

namespace qmv {

namespace {

bool IsOctal(char c) {
    return c >= '0' && c <= '7';
}

// Splits at spaces; mountinfo fields never hold a raw space.
std::vector<std::string_view> Fields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && line[pos] == ' ') {
            ++pos;
        }
        const size_t end = line.find(' ', pos);
        const size_t stop = end == std::string_view::npos ? line.size() : end;
        if (stop > pos) {
            out.push_back(line.substr(pos, stop - pos));
        }
        pos = stop;
    }
    return out;
}

// The names of the subdirectories of `dir` (links are not followed: sysfs
// links lead out of the device's own subtree).
std::vector<std::string> SubDirectories(const std::string& dir) {
    // A directory that cannot be opened gives an empty list, the same as one without
    // subdirectories. The names come in readdir's order, which is not sorted.
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        return out;
    }
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") {
            continue;
        }
        bool isDir = e->d_type == DT_DIR;
        // Some file systems do not fill in the entry type. lstat, unlike stat, keeps a link to a
        // directory from counting as one.
        if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            isDir = ::lstat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (isDir) {
            out.emplace_back(name);
        }
    }
    ::closedir(d);
    return out;
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool StartsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// An empty text is not a number, which makes ScsiDeviceLun reject names with a missing part such
// as "2::0:1".
bool AllDigits(std::string_view s) {
    if (s.empty()) {
        return false;
    }
    for (const char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// The LUN of a SCSI device name "H:C:T:L"; nothing for any other name.
std::optional<uint32_t> ScsiDeviceLun(std::string_view name) {
    uint32_t parts[4] = {};
    size_t pos = 0;
    // The first three parts end at a colon and the last takes the rest: "2:0:0:1" gives 1, while
    // "2:0:0:1:5" fails because "1:5" is not all digits. A part too big for 32 bits is rejected by
    // from_chars.
    for (int i = 0; i < 4; ++i) {
        const size_t end = i < 3 ? name.find(':', pos) : name.size();
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view part = name.substr(pos, end - pos);
        if (!AllDigits(part) ||
            std::from_chars(part.data(), part.data() + part.size(), parts[i]).ec != std::errc{}) {
            return std::nullopt;
        }
        pos = end + 1;
    }
    return parts[3];
}

// The one block device below a SCSI device directory.
std::optional<std::string> BlockBelow(const std::string& scsiDevice) {
    const std::string block = scsiDevice + "/block";
    // Returns in the first round. With no "block" directory, or an empty one, the loop does not
    // run and there is no device.
    for (const std::string& name : SubDirectories(block)) {
        return block + "/" + name;
    }
    return std::nullopt;
}

// host*/target*/H:C:T:lun below `dir`.
std::optional<std::string> LunBelowHosts(const std::string& dir, uint8_t lun) {
    for (const std::string& host : SubDirectories(dir)) {
        // The prefix test must come first, as substr(4) throws on a name shorter than four
        // characters. "host6" passes; "host" and "hosts" do not.
        if (!StartsWith(host, "host") || !AllDigits(std::string_view(host).substr(4))) {
            continue;
        }
        const std::string hostDir = dir + "/" + host;
        for (const std::string& target : SubDirectories(hostDir)) {
            if (!StartsWith(target, "target")) {
                continue;
            }
            const std::string targetDir = hostDir + "/" + target;
            for (const std::string& device : SubDirectories(targetDir)) {
                // A name that is not a SCSI device gives an empty optional, which equals no LUN,
                // not even 0.
                if (ScsiDeviceLun(device) == lun) {
                    // A matching unit without a block device does not end the search; the
                    // remaining targets and hosts are still tried.
                    if (auto block = BlockBelow(targetDir + "/" + device)) {
                        return block;
                    }
                }
            }
        }
    }
    return std::nullopt;
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Strips the line end from the "dev" file, so that "8:17" can be compared with the mount table's
// field. Empty when the file cannot be read.
std::string ReadDevNumber(const std::string& dir) {
    std::string text;
    if (!ReadWholeFile(dir + "/dev", text)) {
        return {};
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

}  // namespace

std::string DecodeMountField(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        // An incomplete escape at the end, or a backslash before other characters, is copied as it
        // stands.
        if (field[i] == '\\' && i + 3 < field.size() && IsOctal(field[i + 1]) &&
            IsOctal(field[i + 2]) && IsOctal(field[i + 3])) {
            // For "\134" this is 1*64 + 3*8 + 4 = 92, a backslash. The result is not scanned
            // again, so "\134040" becomes the four characters "\040" and not a space.
            const int value =
                (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            out += static_cast<char>(value & 0xFF);
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

std::optional<MountEntry> ParseMountInfoLine(std::string_view line) {
    const std::vector<std::string_view> f = Fields(line);
    if (f.size() < 5) {
        return std::nullopt;
    }
    MountEntry e{std::string(f[2]), DecodeMountField(f[3]), DecodeMountField(f[4]), {}, {}};
    // The number of optional fields before the "-" varies, so it has to be searched for. The bound
    // makes sure that type and source both follow it; otherwise they stay empty and the entry is
    // still returned, which is why the formatters check for an empty source.
    for (size_t i = 5; i + 2 < f.size(); ++i) {
        if (f[i] == "-") {
            e.fsType = std::string(f[i + 1]);
            e.source = DecodeMountField(f[i + 2]);
            break;
        }
    }
    return e;
}

std::optional<MountEntry> FindMountAt(const std::string& mountTable,
                                      const std::string& mountPoint) {
    std::string want = mountPoint;
    // "/media/card/" becomes "/media/card", the way the table writes it; a lone "/" is kept.
    while (want.size() > 1 && want.back() == '/') {
        want.pop_back();
    }
    std::string text;
    if (want.empty() || !ReadWholeFile(mountTable, text)) {
        return std::nullopt;
    }
    std::optional<MountEntry> found;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        auto e = ParseMountInfoLine(std::string_view(text).substr(pos, end - pos));
        if (e && e->mountPoint == want && e->root == "/") {
            found = std::move(e);
        }
        pos = end + 1;
    }
    return found;
}

// Parses the table once and then goes through it for each device number, because the order of
// `devNumbers` decides and not the order of the lines.
std::string FindMountPoint(const std::string& mountTable,
                           const std::vector<std::string>& devNumbers) {
    std::string text;
    if (devNumbers.empty() || !ReadWholeFile(mountTable, text)) {
        return {};
    }
    std::vector<MountEntry> entries;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (auto e = ParseMountInfoLine(std::string_view(text).substr(pos, end - pos))) {
            entries.push_back(std::move(*e));
        }
        pos = end + 1;
    }
    for (const std::string& dev : devNumbers) {
        // A bind mount is held back until all lines for this device number are seen. It still wins
        // over a whole mount of a later number: for "8:16" then "8:17", a bind mount of 8:16 is
        // returned before 8:17 is looked at. The pointer stays valid because `entries` no longer
        // changes.
        const MountEntry* bind = nullptr;
        for (const MountEntry& e : entries) {
            if (e.devNumber != dev) {
                continue;
            }
            if (e.root == "/") {
                return e.mountPoint;
            }
            if (bind == nullptr) {
                bind = &e;
            }
        }
        if (bind != nullptr) {
            return bind->mountPoint;
        }
    }
    return {};
}

std::optional<std::string> FindLunBlockDevice(const std::string& nodeDir, uint8_t lun) {
    // Here the node already is one unit, so `lun` is not used, and without a block device nothing
    // else is searched.
    if (ScsiDeviceLun(BaseName(nodeDir))) {
        return BlockBelow(nodeDir);
    }
    if (auto block = LunBelowHosts(nodeDir, lun)) {
        return block;
    }
    // A USB device node: its interfaces are the children "<name>:<config>.<n>".
    const std::string interfacePrefix = BaseName(nodeDir) + ":";
    // The colon in the prefix matters: for node "1-4", the interface "1-4:1.0" matches, but
    // "1-4.2", a device plugged in below it, does not.
    for (const std::string& child : SubDirectories(nodeDir)) {
        if (StartsWith(child, interfacePrefix)) {
            if (auto block = LunBelowHosts(nodeDir + "/" + child, lun)) {
                return block;
            }
        }
    }
    return std::nullopt;
}

std::vector<std::string> BlockDeviceNumbers(const std::string& blockDir) {
    std::vector<std::string> out;
    std::string whole = ReadDevNumber(blockDir);
    // Without the whole device's own number the list stays empty, and the partitions are not
    // tried.
    if (whole.empty()) {
        return out;
    }
    out.push_back(std::move(whole));
    std::vector<std::string> children = SubDirectories(blockDir);
    // FindMountPoint takes the first number that is mounted, so sorting makes the choice
    // independent of readdir's order. The order is by text: "sdb10" comes before "sdb2".
    std::sort(children.begin(), children.end());
    for (const std::string& child : children) {
        const std::string dir = blockDir + "/" + child;
        struct stat st {};
        // Partition directories hold a "partition" file; others beside them, such as "queue", do
        // not and are skipped.
        if (::stat((dir + "/partition").c_str(), &st) != 0) {
            continue;
        }
        std::string dev = ReadDevNumber(dir);
        if (!dev.empty()) {
            out.push_back(std::move(dev));
        }
    }
    return out;
}

std::string FindLunVolumeRoot(const std::string& nodeDir, uint8_t lun,
                              const std::string& mountTable) {
    const std::optional<std::string> block = FindLunBlockDevice(nodeDir, lun);
    // The device can vanish from sysfs at any time when a reader is unplugged, so its directory is
    // checked again before it is read.
    if (!block || !IsDirectory(*block)) {
        return {};
    }
    return FindMountPoint(mountTable, BlockDeviceNumbers(*block));
}

}  // namespace qmv
