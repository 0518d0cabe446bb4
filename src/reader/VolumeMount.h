#pragma once

// Cards that nobody mounted. A line PC without a desktop session mounts
// nothing, so a card's volume has no mount point and the tests that go
// through its file system would find no root. The station then mounts the
// card itself: through the system's disk service when it answers on the
// system bus (UDisks2 Filesystem.Mount), else with mount(2) on a directory of
// its own, "run/mnt/<device>" in the station directory. What it mounted it
// unmounts again when the worker that asked is done with the card (also
// after a failure, a pulled card or a stop). Every mount is written to
// "run/mounts" as it is made, so a station that was killed unmounts at its
// next start what it left.

#include <string>

namespace qmv {

// The directory of the station's own mounts and their record, ending in "/".
std::string StationRunDirectory();

// The mount options the station gives a file system of that type.
const char* StationMountOptions(const std::string& fs);

// The file system on a device or partition, from its first sectors, as the
// kernel's mount calls it: "vfat", "exfat", "ntfs3" or "ext4"; empty for
// none of those (or an unreadable device, `why` then says why).
std::string ProbeFileSystem(const std::string& device, std::string* why = nullptr);

// Mounts the file system of a card's block device (its sysfs directory
// ".../block/sdX"): the first partition that holds one, else the whole
// device. Returns the volume root, or empty with `why` saying why not (no
// file system, one of an unknown type, a refused mount). `owner` is who
// releases it (a worker's channel).
std::string MountCardVolume(const std::string& blockDir, const void* owner, std::string& why);

// Unmounts every volume that `owner` mounted (nothing when it mounted none).
void ReleaseCardVolumes(const void* owner);
// Unmounts every volume the station mounted (at its exit).
void ReleaseAllCardVolumes();
// At start: unmounts what the record of an earlier run of this station
// directory still lists and removes its directories. The number unmounted.
int ReleaseLeftoverVolumes();

// A volume that a format unmounted and mounted again, now at `root`: a
// station mount of that device follows it there.
void NoteVolumeMountedAgain(const std::string& device, const std::string& root);

}  // namespace qmv
