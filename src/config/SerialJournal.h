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
    bool Record(SerialKind kind, const std::string& serial, std::string* why = nullptr);
    // Removes the journal once config.ini holds its numbers.
    bool Clear();

private:
    bool OpenLocked();
    bool CompactLocked();

    std::mutex m_mutex;
    std::string m_strPath;
    int m_fd = -1;
    bool m_bTorn = false;  // the file does not end with a line feed
    size_t m_nLines = 0;
    Latest m_latest;
};

}  // namespace qmv
