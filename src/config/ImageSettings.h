#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "config/InfoStrings.h"

namespace qmv {

class CIniFile;
class CSerialJournal;
class CSerialLeaseSource;

// Chip programming and serial numbers ("QMV EFFFEE"): the four data images,
// the identity strings in them, and the serial numbers the station issues.
class ImageSettings : public CEepromConfigInfo, public CSectorConfigInfo {
public:
    using Image = std::vector<uint8_t>;

    // Bytes kept from the start of each image file; FLASH keeps the whole file.
    static constexpr uint32_t kEfuseLimit = 16;
    static constexpr uint32_t kEepromLimit = 128;
    static constexpr uint32_t kSectorLimit = 512;

    // Keys, then the images that a set flag needs (EFUSE, FLASH, EEPROM, sector).
    void LoadSettings(const CIniFile* file = nullptr);
    void SaveSettings(CIniFile* file = nullptr) const;

    // Read the image named by the field; true when an image was read. The
    // field becomes the file's full path. A path that names no file keeps
    // the image read before; a file that cannot be read leaves no image.
    bool LoadEfuseImage();
    bool LoadFlashImage();
    bool LoadEepromImage();
    bool LoadSectorImage();
    // Every image a set flag needs, read again (a restart of the station:
    // a file mended or replaced meanwhile is taken up).
    void LoadEnabledImages();
    // Why the last Load*Image call read no image: "<kind> File <path>: <reason>".
    const std::string& LastImageError() const { return m_strImageError; }

    // What the dialog runs when a file is picked or a mode chosen: reload the
    // image and take the identifiers and the serial number from it.
    void RefreshFlashInfo(int32_t phyType);
    void RefreshEepromInfo(int32_t phyType);
    void RefreshSectorInfo();

    // Advance the serial number by its mode, record it durably, and write it
    // into the image. The image, or nullptr when there is none, the strings
    // do not fit, or the number could not be recorded. The number is used up
    // in every case.
    const Image* IssueFlashSerial();
    const Image* IssueEepromSerial();
    const Image* IssueSectorSerial();
    // Whether the last Issue*Serial call gave no image because no serial
    // number could be issued (the line's lease is used up and no new one is
    // leased, a counting number has run through its digits, or the number
    // cannot be recorded) rather than for a fault of the image: the reader is
    // then failed at its update step, with its own result code, instead of
    // being refused as for a missing image.
    bool NoSerialIssued() const { return m_bNoSerial; }
    // Whether a number of an update that is on is still on its way (leased
    // from the line database): the hand-over is better tried again a moment
    // later. Never waits.
    bool SerialsPending() const;

    // Offset of the FLASH information block: the last 256-byte block, counted
    // from the end of the image, that starts with 0x55 0xAA; -1 if none.
    static int64_t FindFlashInfoBlock(const Image& image);

    // Where issued numbers are recorded before they are used; none in tests
    // and tools, which then keep numbers in memory only.
    void SetSerialJournal(CSerialJournal* journal) { m_pJournal = journal; }
    // On a line, the counting modes take their numbers from leases of the
    // line database; none: the station counts on its own.
    // The streams of the updates that are on are leased ahead at once and
    // whenever the settings are read again.
    void SetSerialLeaseSource(CSerialLeaseSource* leases);
    // The clock for mode 3 (tests set a fixed one).
    void SetClock(std::time_t (*now)()) { m_pNow = now; }

    // These settings take over issuing from `running`, the copy that issued
    // the numbers of the last run: each serial number still as it was given
    // to `running` (`seeded`: what the operator has not changed since) goes
    // on from `running`'s, and the mode 3 stamps issued carry over.
    void ContinueIssuingFrom(const ImageSettings& running, const ImageSettings& seeded);
    // The serial numbers issued so far, into the station's live settings (for
    // the configuration sheet and the exit save).
    void CopySerialsTo(ImageSettings& live) const;

    int32_t m_bCheckEfuse = 0;
    int32_t m_bUpdateEfuse = 0;
    std::string m_strEfuseFile;
    Image m_efuseImage;

    int32_t m_bCheckFlash = 0;
    int32_t m_bUpdateFlash = 0;
    int32_t m_bFlashVendorOnly = 0;
    std::string m_strFlashFile;
    std::string m_strFlashSn;
    uint16_t m_nFlashVid = 0xFFFF;
    uint16_t m_nFlashPid = 0xFFFF;
    int32_t m_nFlashSnMode = 0;
    int32_t m_bFlashDelEnum = 0;
    int32_t m_nDelEnumCount = 256;
    Image m_flashImage;

    int32_t m_bCheckEeprom = 0;
    int32_t m_bUpdateEeprom = 0;
    std::string m_strEepromFile;
    std::string m_strEepromSn;
    uint16_t m_nEepromVid = 0xFFFF;
    uint16_t m_nEepromPid = 0xFFFF;
    int32_t m_nEepromSnMode = 0;
    int32_t m_bEepromDelEnum = 0;
    Image m_eepromImage;

    // The information block last examined (offset in its image), -1 if none.
    int64_t m_nInfoBlock = -1;

    int32_t m_bUpdateSector = 0;
    std::string m_strSectorFile;
    int32_t m_nSectorMode = 0;  // 0 "VKL3317 Sector Mode"
    std::string m_strSectorSn;
    uint16_t m_nSectorVid = 0xFFFF;
    uint16_t m_nSectorPid = 0xFFFF;
    int32_t m_nSectorSnMode = 0;
    int32_t m_bSectorDelEnum = 0;
    Image m_sectorImage;

    // Whether a counting serial number (modes 1 and 2) that has run through
    // all its digits may start again at zero ("SN99" -> "SN00"). Off: the
    // numbers are used up there, and every update that needs one fails with
    // "No Serial Number Available!" until a new number is set.
    int32_t m_bSnWrap = 0;

private:
    bool LoadImage(const char* kind, std::string& file, Image& image, uint32_t limit);
    bool AdvanceAndRecord(std::string& serial, int32_t mode, int kind);
    void LeaseAhead() const;

    CSerialJournal* m_pJournal = nullptr;
    CSerialLeaseSource* m_pLeases = nullptr;
    bool m_bNoSerial = false;
    // The last mode 3 stamp issued of each kind (SerialKind), for a station
    // without a journal; with one, the journal's counts as well.
    std::array<std::string, 3> m_lastStamp;
    std::string m_strImageError;
    std::time_t (*m_pNow)() = nullptr;
};

}  // namespace qmv
