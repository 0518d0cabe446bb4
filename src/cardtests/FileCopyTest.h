#pragma once

#include <cstdint>
#include <string>

#include "config/CardTypes.h"
#include "flow/MpFlowContext.h"

namespace qmv {

// The optional tests of an unprotected memory card after its read/write
// check, in this order: the burn-in through the reader library, and the
// copy test of a file or a directory through the card's volume, with the
// write and read speeds measured as the card sees them: the write time
// includes syncing the file to the card, and the read-back reads it from the
// card, not from the system's page cache.
class CMpFlow_Else {
public:
    // A path longer than this (bytes) is refused rather than cut.
    static constexpr size_t kMaxPathBytes = 518;

    explicit CMpFlow_Else(MpFlowContext& ctx) : m_ctx(ctx) {}

    // "Burning": the error counter armed, the random big read/write run,
    // the counter checked. Posts its test line and its error line.
    int32_t MP_BurningTest();
    // "Quick Format": the card's volume formatted (FAT32 from a last LBA of
    // 0x80000 on, else FAT) by the disk service when it answers on the
    // system bus, else by the file-system library.
    int32_t MP_QuickFormatTest(const CardTestEntry& item);
    // "Copy File": the file or directory copy of the settings, then the
    // speed line and its check against the item's minimums.
    int32_t MP_CopyTest(const CardTestEntry& item);

    // The speeds of the last copy against the item's minimums: the speed
    // line, or a warning when a time is 0 (a copy within one tick, or a
    // directory copy, which measures no read time).
    int32_t MP_CheckCopySpeeds(const CardTestEntry& item);

    // The file copy with its timings, to the volume mounted at `root`.
    int32_t MP_CopyFileTest(const std::string& source, const std::string& root);
    // The timed copy from the card back to the station directory.
    int32_t MP_CopyFileBack(const std::string& cardPath, const std::string& localPath);
    // Every entry of the directory copied to the volume's root (a
    // sub-directory whole); the card keeps them.
    int32_t MP_CopyDirTest(const std::string& sourceDir, const std::string& root);

    // The copy counters: the last copy's time, the time to the card and back
    // (station milliseconds) and the bytes of the file copied.
    uint32_t m_nOpTime = 0;
    uint32_t m_nWriteTime = 0;
    uint32_t m_nReadTime = 0;
    uint32_t m_nCopyBytes = 0;

    // The station's own copy of the file read back from a card: the
    // station directory, the reader's position key in hex, ".dat".
    std::string LocalCopyPath() const;

private:
    MpFlowContext& m_ctx;
};

}  // namespace qmv
