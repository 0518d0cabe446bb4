#pragma once

#include <cstdint>
#include <string>

namespace qmv {

// Formatting a card's volume, found by its root (the directory the system
// mounted it at), with one of two formatters that take the same arguments and
// answer with the same codes:
//
// - FormatDriveByFmifs: the file-system library (libblockdev's fs plugin) on
//   the volume's block device. The volume is unmounted first and mounted again
//   where it was afterwards; one that cannot be unmounted (busy, or not
//   allowed) is not formatted. Needs the rights to unmount and mount.
// - FormatDriveByVDS: the system's disk service (UDisks2 on the system bus),
//   which unmounts and formats on behalf of an operator who is not root.
//
// Types: 0 FAT, 1 FAT32, 2 NTFS. Codes: 0 formatted; -1 the format failed;
// -2 no such volume; -3 a bad argument; -11 the library cannot be loaded;
// -12 the library cannot make that file system; -21 the system bus cannot be
// reached; -22 the disk service's call cannot be made; -23 the disk service
// does not answer; -24 its objects cannot be listed.
//
// Both block until the format has ended; several workers may format
// different volumes at the same time (nothing is shared between calls).
class CQmvFormat {
public:
    static int32_t FormatDriveByFmifs(const std::string& root, int32_t type,
                                      const std::string& label);
    static int32_t FormatDriveByVDS(const std::string& root, int32_t type,
                                    const std::string& label);
    // Whether the disk service answers on the system bus (the automatic choice
    // of formatter prefers it).
    static bool DiskServiceAvailable();

    // The file system made on a block device (or an image file) with the
    // library: 0, -1, -3, -11 or -12.
    static int32_t MakeFileSystem(const std::string& device, int32_t type,
                                  const std::string& label);
};

}  // namespace qmv
