#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qmv {

class CIniFile;

enum class SerialKind { Flash = 0, Eeprom = 1, Sector = 2 };
constexpr size_t kSerialKinds = 3;

// The config.ini key of each kind's last serial number.
std::string_view SerialNumberKey(SerialKind kind);

// Serial numbers are production data: a number must never be issued twice,
// even when the station dies without saving config.ini. Every number is
// appended to this journal and synced to disk before the image that carries
// it leaves the settings; the next start folds the journal into the settings
// store, and a clean exit save that has written the numbers to config.ini
// empties it.
//
// File: "serials.journal" in the station directory, one line per number,
// "<FLASH|EEPROM|SECTOR>\t<serial>\t<crc32>\n". A line cut short by a crash
// fails its check and is ignored, which is safe because its image never left.
// Serial numbers with a tab or a line feed cannot be recorded.
//
// Mode 3 also keeps the last date and time stamp issued of each kind,
// "<FLASH|EEPROM|SECTOR>-STAMP\t<YYYYMMDDhhmmss>\t<crc32>\n", which is no
// serial number (it is never folded into the settings) and outlives the
// clean exit: the next stamp is always later, whatever the clock says or the
// serial number was set to meanwhile.
//
// The file is checked before every number: one removed or replaced under the
// running station is written anew, the numbers of this run first.
class CSerialJournal {
public:
    using Latest = std::array<std::optional<std::string>, kSerialKinds>;

    explicit CSerialJournal(std::string path = {});
    ~CSerialJournal();
    CSerialJournal(const CSerialJournal&) = delete;
    CSerialJournal& operator=(const CSerialJournal&) = delete;

    static std::string DefaultPath();  // in the station directory
    const std::string& Path() const { return m_strPath; }

    // The last number of each kind in the journal file.
    static Latest Read(const std::string& path);
    // Sets each journaled number into the store (section "QMV EFFFEE");
    // true if the journal held any.
    static bool FoldInto(CIniFile& store, const std::string& path);

    // Appends the number and syncs it to disk. False if that failed or the
    // number cannot be recorded (a line feed in it): the number must then
    // not be used; `why` (if given) then says why ("Permission denied").
    // `stamp`: the mode 3 stamp the number ends with, kept in the same write.
    bool Record(SerialKind kind, const std::string& serial, std::string* why = nullptr,
                std::string_view stamp = {});
    // The last mode 3 stamp of the kind recorded here, in this run or an
    // earlier one; empty if none.
    std::string LastStamp(SerialKind kind);
    // Removes the journal once config.ini holds its numbers; the stamps stay.
    bool Clear();

private:
    using Stamps = std::array<std::string, kSerialKinds>;

    bool OpenLocked();
    bool StillOursLocked() const;
    bool CompactLocked();
    std::string LatestLinesLocked() const;

    std::mutex m_mutex;
    std::string m_strPath;
    int m_fd = -1;
    bool m_bTorn = false;     // the file does not end with a line feed
    bool m_bRestate = false;  // the next write starts with the latest numbers
    size_t m_nLines = 0;
    Latest m_latest;
    Stamps m_stamps;
};

}  // namespace qmv
