#include "config/ImageSettings.h"

#include <algorithm>

#include "config/SerialJournal.h"
#include "config/SerialLeaseSource.h"
#include "config/SettingKeys.h"
#include "config/SettingsStore.h"
#include "log/StringTable.h"
#include "log/Trace.h"
#include "platform/FileHelpers.h"
#include "platform/FrameText.h"

namespace qmv {

namespace {

using D = ImageSettings;
constexpr std::string_view S = kSecEfffee;

// In the order a save writes them.
const SettingKey<D> kKeys[] = {
    {S, "Check EFUSE", &D::m_bCheckEfuse},
    {S, "Update EFUSE", &D::m_bUpdateEfuse},
    {S, "EFUSE File", &D::m_strEfuseFile},
    {S, "Check FLASH", &D::m_bCheckFlash},
    {S, "Update FLASH", &D::m_bUpdateFlash},
    {S, "FLASH File", &D::m_strFlashFile},
    {S, "FLASH Serial Number", &D::m_strFlashSn},
    {S, "FF Vid", &D::m_nFlashVid},
    {S, "FF Pid", &D::m_nFlashPid},
    {S, "FF SNMode", &D::m_nFlashSnMode},
    {S, "FF VendorOnly", &D::m_bFlashVendorOnly},
    {S, "FF DelEnum", &D::m_bFlashDelEnum},
    {S, "DelEnum Count", &D::m_nDelEnumCount},
    {S, "Check EEPROM", &D::m_bCheckEeprom},
    {S, "Update EEPROM", &D::m_bUpdateEeprom},
    {S, "EEPROM File", &D::m_strEepromFile},
    {S, "EEPROM Serial Number", &D::m_strEepromSn},
    {S, "EE Vid", &D::m_nEepromVid},
    {S, "EE Pid", &D::m_nEepromPid},
    {S, "EE SNMode", &D::m_nEepromSnMode},
    {S, "EE DelEnum", &D::m_bEepromDelEnum},
    {S, "Update Sector", &D::m_bUpdateSector},
    {S, "Sector File", &D::m_strSectorFile},
    {S, "Sector Mode", &D::m_nSectorMode},
    {S, "Sector Serial Number", &D::m_strSectorSn},
    {S, "Sector Vid", &D::m_nSectorVid},
    {S, "Sector Pid", &D::m_nSectorPid},
    {S, "Sector SNMode", &D::m_nSectorSnMode},
    {S, "Sector DelEnum", &D::m_bSectorDelEnum},
    {S, "SN Wrap", &D::m_bSnWrap},
};

}  // namespace

constexpr const char* kTraceScope = "CConfigDlg3::LoadImage";
constexpr uint32_t IDS_SERIALS_USED_UP = 46250;
// By SerialKind, as the operator knows them.
constexpr const char* kKindNames[] = {"FLASH", "EEPROM", "Sector"};
constexpr const char* kIssueScope = "CConfigDlg3::IssueSerial";

ConstInfoBlock BlockAt(const ImageSettings::Image& image, size_t offset) {
    if (offset >= image.size()) {
        return {};
    }
    return ConstInfoBlock(image.data() + offset, std::min(kInfoBlockSize, image.size() - offset));
}

InfoBlock MutableBlockAt(ImageSettings::Image& image, size_t offset) {
    if (offset >= image.size()) {
        return {};
    }
    return InfoBlock(image.data() + offset, std::min(kInfoBlockSize, image.size() - offset));
}

bool IsSet(int32_t flag) {
    return flag != 0;
}

bool IsCountingMode(int32_t mode) {
    return mode >= 1 && mode <= 3;
}

void ImageSettings::LoadSettings(const CIniFile* file) {
    LoadSettingKeys<D>(*this, SettingsSource(file), kKeys);
    LoadEnabledImages();
    LeaseAhead();
}

void ImageSettings::SetSerialLeaseSource(CSerialLeaseSource* leases) {
    m_pLeases = leases;
    LeaseAhead();
}

namespace {

// Each update that is on, in a counting mode, given to `visit` until it
// returns true.
template <typename Visit>
void ForEachCountingUpdate(const ImageSettings& d, Visit visit) {
    const struct {
        int32_t update;
        const std::string& serial;
        int32_t mode;
        SerialKind kind;
    } updates[] = {
        {d.m_bUpdateFlash, d.m_strFlashSn, d.m_nFlashSnMode, SerialKind::Flash},
        {d.m_bUpdateEeprom, d.m_strEepromSn, d.m_nEepromSnMode, SerialKind::Eeprom},
        {d.m_bUpdateSector, d.m_strSectorSn, d.m_nSectorSnMode, SerialKind::Sector},
    };
    for (const auto& u : updates) {
        if (IsSet(u.update) && (u.mode == 1 || u.mode == 2) && visit(u.kind, u.serial, u.mode)) {
            return;
        }
    }
}

}  // namespace

void ImageSettings::LeaseAhead() const {
    if (m_pLeases != nullptr) {
        ForEachCountingUpdate(*this, [this](SerialKind kind, const std::string& sn, int32_t mode) {
            m_pLeases->LeaseAhead(kind, sn, mode);
            return false;
        });
    }
}

bool ImageSettings::SerialsPending() const {
    bool pending = false;
    if (m_pLeases != nullptr) {
        ForEachCountingUpdate(*this, [&](SerialKind kind, const std::string& sn, int32_t mode) {
            pending = m_pLeases->Pending(kind, sn, mode);
            return pending;
        });
    }
    return pending;
}

void ImageSettings::LoadEnabledImages() {
    if (IsSet(m_bCheckEfuse) || IsSet(m_bUpdateEfuse)) {
        LoadEfuseImage();
    }
    if (IsSet(m_bCheckFlash) || IsSet(m_bUpdateFlash)) {
        LoadFlashImage();
    }
    if (IsSet(m_bCheckEeprom) || IsSet(m_bUpdateEeprom)) {
        LoadEepromImage();
    }
    if (IsSet(m_bUpdateSector)) {
        LoadSectorImage();
    }
}

void ImageSettings::SaveSettings(CIniFile* file) const {
    SaveSettingKeys<D>(*this, SettingsTarget(file), kKeys);
}

bool ImageSettings::LoadImage(const char* kind, std::string& file, Image& image, uint32_t limit) {
    const auto fail = [this, kind](const std::string& why) {
        m_strImageError = std::string(kind) + " File " + why;
        TraceLine(kTraceScope, LOG_CAT_STATION, "%s\n", m_strImageError.c_str());
        return false;
    };
    if (file.empty()) {
        m_strImageError = std::string(kind) + " File is empty";
        TraceLine(kTraceScope, LOG_CAT_STATION, "%s\n", m_strImageError.c_str());
        return false;
    }
    std::string path = file;
    ResolveProgramPath(path);
    if (!FindExistingFile(path)) {
        return fail(path + ": no such file (or not a regular file)");
    }
    file = path;
    image.clear();
    uint32_t n = GetFileLength(path);
    if (limit != 0 && n > limit) {
        n = limit;
    }
    if (n == 0) {
        return fail(path + ": empty or unreadable");
    }
    Image data(n);
    if (ReadFileHead(path, n, data.data()) != 1) {
        // Never keep a buffer that was not filled from the file.
        return fail(path + ": cannot read " + std::to_string(n) + " bytes");
    }
    image = std::move(data);
    m_strImageError.clear();
    return true;
}

bool ImageSettings::LoadEfuseImage() {
    return LoadImage("EFUSE", m_strEfuseFile, m_efuseImage, kEfuseLimit);
}

bool ImageSettings::LoadFlashImage() {
    return LoadImage("FLASH", m_strFlashFile, m_flashImage, 0);
}

bool ImageSettings::LoadEepromImage() {
    return LoadImage("EEPROM", m_strEepromFile, m_eepromImage, kEepromLimit);
}

bool ImageSettings::LoadSectorImage() {
    return LoadImage("Sector", m_strSectorFile, m_sectorImage, kSectorLimit);
}

int64_t ImageSettings::FindFlashInfoBlock(const Image& image) {
    // Only blocks that lie wholly inside the image, from the last one back.
    for (size_t end = image.size(); end >= kInfoBlockSize; end -= kInfoBlockSize) {
        const size_t start = end - kInfoBlockSize;
        if (image[start] == 0x55 && image[start + 1] == 0xAA) {
            return static_cast<int64_t>(start);
        }
    }
    return -1;
}

void ImageSettings::RefreshFlashInfo(int32_t phyType) {
    if (!LoadFlashImage()) {
        return;
    }
    m_nInfoBlock = FindFlashInfoBlock(m_flashImage);
    if (m_nInfoBlock < 0) {
        m_nFlashVid = 0xFFFF;
        m_nFlashPid = 0xFFFF;
        m_strFlashSn.clear();
        return;
    }
    const ConstInfoBlock block = BlockAt(m_flashImage, static_cast<size_t>(m_nInfoBlock));
    m_nFlashVid = InfoBlockVid(block, phyType);
    m_nFlashPid = InfoBlockPid(block, phyType);
    ParseInfoStrings(block);
    m_strFlashSn = GetSerialNumber();
}

void ImageSettings::RefreshEepromInfo(int32_t phyType) {
    if (!LoadEepromImage()) {
        return;
    }
    m_nInfoBlock = 0;
    const ConstInfoBlock block = BlockAt(m_eepromImage, 0);
    m_nEepromVid = InfoBlockVid(block, phyType);
    m_nEepromPid = InfoBlockPid(block, phyType);
    ParseInfoStrings(block);
    m_strEepromSn = GetSerialNumber();
}

void ImageSettings::RefreshSectorInfo() {
    if (!LoadSectorImage()) {
        return;
    }
    if (m_nSectorMode == 0 && m_sectorImage.size() >= 36) {
        m_nSectorVid = static_cast<uint16_t>((m_sectorImage[32] << 8) | m_sectorImage[33]);
        m_nSectorPid = static_cast<uint16_t>((m_sectorImage[34] << 8) | m_sectorImage[35]);
    } else {
        m_nSectorVid = 0xFFFF;
        m_nSectorPid = 0xFFFF;
    }
    m_strSectorSn = ReadSectorSerial(m_sectorImage, m_nSectorMode);
}

bool ImageSettings::AdvanceAndRecord(std::string& serial, int32_t mode, int kind) {
    const std::string before = serial;
    const auto k = static_cast<SerialKind>(kind);
    m_bNoSerial = false;
    std::string stamp;
    if (m_pLeases != nullptr && (mode == 1 || mode == 2)) {
        // On a line the number comes from a lease, never from counting here.
        std::string error;
        const auto next = m_pLeases->NextSerial(k, serial, mode, error);
        if (!next) {
            TraceLine(kIssueScope, LOG_CAT_STATION, "%s\n", error.c_str());
            m_bNoSerial = true;
            return false;
        }
        serial = *next;
    } else if ((mode == 1 || mode == 2) && !IsSet(m_bSnWrap) && SerialCountWraps(serial, mode)) {
        // Counting on would start again at zero and repeat every number
        // issued since the last wrap.
        const std::string why = FormatText(IDS_SERIALS_USED_UP, kKindNames[kind], serial.c_str());
        TraceLine(kIssueScope, LOG_CAT_STATION, "%s\n", why.c_str());
        // Once for each number it stops at (a new one may run out again).
        PostFileWarningOnce(std::string(kKindNames[kind]) + " serial numbers used up at " + serial,
                            why);
        m_bNoSerial = true;
        return false;
    } else if (mode == 3) {
        // The last stamp issued holds even when the serial number was set
        // anew since, or the clock was set back (by hand, or the repeated
        // hour of the autumn change).
        std::string floor = m_lastStamp[kind];
        if (m_pJournal != nullptr) {
            floor = std::max(floor, m_pJournal->LastStamp(k));
        }
        const std::time_t now = m_pNow != nullptr ? m_pNow() : std::time(nullptr);
        if (!AdvanceSerialDateTime(serial, now, floor)) {
            TraceLine(kIssueScope, LOG_CAT_STATION,
                      "no date and time stamp after %s can be made for %s\n", floor.c_str(),
                      serial.c_str());
            m_bNoSerial = true;
            return false;
        }
        stamp = SerialStamp(serial);
        if (stamp != LocalStamp(now)) {
            TraceLine(kIssueScope, LOG_CAT_STATION,
                      "serial number %s runs ahead of the clock, which is at or before the "
                      "last one issued\n",
                      serial.c_str());
        }
    } else {
        AdvanceSerial(serial, mode, m_pNow != nullptr ? m_pNow() : std::time(nullptr));
    }
    if (serial.empty() && IsCountingMode(mode)) {
        // Counting on from nothing gives nothing: a chip would get an empty
        // number, and every reader after it the same.
        TraceLine(kIssueScope, LOG_CAT_STATION,
                  "%s is empty in serial-number mode %d: no number to issue\n",
                  std::string(SerialNumberKey(static_cast<SerialKind>(kind))).c_str(), mode);
        m_bNoSerial = true;
        return false;
    }
    if (m_pJournal == nullptr || serial == before) {
        m_lastStamp[kind] = std::max(m_lastStamp[kind], stamp);
        return true;
    }
    std::string reason;
    if (!m_pJournal->Record(k, serial, &reason, stamp)) {
        const std::string why = "serial number " + serial + " cannot be recorded in " +
                                m_pJournal->Path() + " (" + reason + "); it is not used";
        TraceLine(kIssueScope, LOG_CAT_STATION, "%s\n", why.c_str());
        // The reader shows only "No Serial Number Available!"; the frame says
        // why, once for this journal (a full disk would fail every reader).
        PostFileWarningOnce(m_pJournal->Path(), why);
        m_bNoSerial = true;
        return false;
    }
    m_lastStamp[kind] = std::max(m_lastStamp[kind], stamp);
    return true;
}

const ImageSettings::Image* ImageSettings::IssueFlashSerial() {
    if (!AdvanceAndRecord(m_strFlashSn, m_nFlashSnMode, static_cast<int>(SerialKind::Flash))) {
        return nullptr;
    }
    m_nInfoBlock = FindFlashInfoBlock(m_flashImage);
    if (m_nInfoBlock < 0) {
        if (!m_strFlashSn.empty() || m_flashImage.empty()) {
            TraceLine(kIssueScope, LOG_CAT_STATION, "FLASH File %s: no information block\n",
                      m_strFlashFile.c_str());
            return nullptr;
        }
        return &m_flashImage;
    }
    const InfoBlock block = MutableBlockAt(m_flashImage, static_cast<size_t>(m_nInfoBlock));
    ParseInfoStrings(block);
    m_strMain[2] = m_strFlashSn;
    m_strFlashSn = GetSerialNumber();
    if (!BuildInfoStrings(block)) {
        TraceLine(kIssueScope, LOG_CAT_STATION,
                  "FLASH File %s: serial number %s does not fit the string area of %zu bytes\n",
                  m_strFlashFile.c_str(), m_strFlashSn.c_str(), StringAreaSize(block));
        return nullptr;
    }
    return &m_flashImage;
}

const ImageSettings::Image* ImageSettings::IssueEepromSerial() {
    if (!AdvanceAndRecord(m_strEepromSn, m_nEepromSnMode, static_cast<int>(SerialKind::Eeprom))) {
        return nullptr;
    }
    if (m_eepromImage.empty()) {
        TraceLine(kIssueScope, LOG_CAT_STATION, "EEPROM File %s: no image\n",
                  m_strEepromFile.c_str());
        return nullptr;
    }
    m_nInfoBlock = 0;
    const InfoBlock block = MutableBlockAt(m_eepromImage, 0);
    ParseInfoStrings(block);
    m_strMain[2] = m_strEepromSn;
    m_strEepromSn = GetSerialNumber();
    if (!BuildInfoStrings(block)) {
        TraceLine(kIssueScope, LOG_CAT_STATION,
                  "EEPROM File %s: serial number %s does not fit the string area of %zu bytes\n",
                  m_strEepromFile.c_str(), m_strEepromSn.c_str(), StringAreaSize(block));
        return nullptr;
    }
    return &m_eepromImage;
}

const ImageSettings::Image* ImageSettings::IssueSectorSerial() {
    if (!AdvanceAndRecord(m_strSectorSn, m_nSectorSnMode, static_cast<int>(SerialKind::Sector))) {
        return nullptr;
    }
    if (m_sectorImage.empty()) {
        TraceLine(kIssueScope, LOG_CAT_STATION, "Sector File %s: no image\n",
                  m_strSectorFile.c_str());
        return nullptr;
    }
    if (m_nSectorMode == 0 && !WriteSectorSerial(m_sectorImage, m_strSectorSn)) {
        TraceLine(kIssueScope, LOG_CAT_STATION,
                  "Sector File %s: %zu bytes cannot hold the serial-number field\n",
                  m_strSectorFile.c_str(), m_sectorImage.size());
        return nullptr;
    }
    return &m_sectorImage;
}

void ImageSettings::ContinueIssuingFrom(const ImageSettings& running, const ImageSettings& seeded) {
    const auto carry = [](std::string& next, const std::string& was, const std::string& now) {
        if (next == was) {
            next = now;
        }
    };
    carry(m_strFlashSn, seeded.m_strFlashSn, running.m_strFlashSn);
    carry(m_strEepromSn, seeded.m_strEepromSn, running.m_strEepromSn);
    carry(m_strSectorSn, seeded.m_strSectorSn, running.m_strSectorSn);
    m_lastStamp = running.m_lastStamp;
}

void ImageSettings::CopySerialsTo(ImageSettings& live) const {
    live.m_strFlashSn = m_strFlashSn;
    live.m_strEepromSn = m_strEepromSn;
    live.m_strSectorSn = m_strSectorSn;
    live.m_lastStamp = m_lastStamp;
}

}  // namespace qmv
