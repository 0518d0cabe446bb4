#pragma once

// Where Linux put a card's volume: the block device of a reader's logical unit
// in sysfs, and its mount point in the mount table. This is what the station
// has in place of drive letters.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qmv {

// One line of a mount table in the format of /proc/self/mountinfo.
struct MountEntry {
    std::string devNumber;   // "major:minor"
    std::string root;        // the mounted directory of the file system, "/" for all of it
    std::string mountPoint;  // decoded
    std::string fsType;      // after the " - " separator; empty when the line has none
    std::string source;      // the mounted device ("/dev/sdb1"), decoded
};

// The escapes of a mount table field decoded: a backslash and three octal
// digits stand for one byte ("\040" is a space).
std::string DecodeMountField(std::string_view field);

// Fields 3 to 5 of a mountinfo line, and the file-system type and source
// after its " - " separator; nothing for a line too short to hold them.
std::optional<MountEntry> ParseMountInfoLine(std::string_view line);

// The whole-file-system mount at the directory `mountPoint` (compared as
// written, without a trailing "/"), from the mount table file; the last such
// line wins, as the newest mount hides the older ones.
std::optional<MountEntry> FindMountAt(const std::string& mountTable, const std::string& mountPoint);

// The mount point of the first device number in `devNumbers` that is mounted
// (in that order of preference), from the mount table file `mountTable`. A
// mount of the whole file system wins over a bind mount of a directory of
// it. Empty when none is mounted or the table cannot be read.
std::string FindMountPoint(const std::string& mountTable,
                           const std::vector<std::string>& devNumbers);

// The block device directory (".../block/sdX") of logical unit `lun` below the
// sysfs directory `nodeDir`: the node's own when it is a SCSI device (the node
// of a disk channel), else that of SCSI device H:C:T:lun below the node's
// SCSI hosts, looked for directly below the node (a storage interface, a PCIe
// reader) and below its USB interfaces (a USB reader's device node).
std::optional<std::string> FindLunBlockDevice(const std::string& nodeDir, uint8_t lun);

// The device numbers of a block device and of its partitions, the whole
// device first: a card may carry its file system on either.
std::vector<std::string> BlockDeviceNumbers(const std::string& blockDir);

// The volume root of logical unit `lun` below `nodeDir`; empty when the unit
// has no block device or nothing of it is mounted.
std::string FindLunVolumeRoot(const std::string& nodeDir, uint8_t lun,
                              const std::string& mountTable);

}  // namespace qmv
