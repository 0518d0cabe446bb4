#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/FileHelpers.h"

namespace qmv {

// Folds ASCII letters to lower case, byte by byte. Bytes of 0x80 and above
// (UTF-8 text) are left as they are, whatever the process locale.
std::string FoldCase(std::string_view text);

// C-style number as config.ini holds it: leading blanks, an optional sign,
// "0x" hexadecimal, a leading "0" octal, digits up to the first other
// character, no digits gives 0. A value beyond 32 bits saturates to
// 0xFFFFFFFF. The result is the unsigned 32-bit value; as a signed int "-1"
// and any overflow read as -1.
uint32_t ParseCNumber(std::string_view text);

// The INI store: the whole file in memory in file order, looked up by
// section and key without regard to case (first match wins), and written back
// with every section and key, known or not. Nothing is trimmed: "Key = 5" has
// the key "Key " and the value " 5".
class CIniFile {
public:
    explicit CIniFile(std::string path = {});
    virtual ~CIniFile() = default;
    CIniFile(const CIniFile&) = default;
    CIniFile& operator=(const CIniFile&) = default;

    void SetPath(std::string path) { m_strPath = std::move(path); }
    const std::string& GetPath() const { return m_strPath; }

    // Reads the file into the store (which is not cleared first). False if
    // the file cannot be opened, if a line starts with a control character
    // (the load stops there; what was read stays), or if it has no section
    // header (keys before any header still land in the section named "").
    bool Load();
    // Parses text as Load would read it from a file.
    bool LoadFromText(std::string_view text);
    // Writes the store with CR LF line ends. The file is replaced atomically;
    // an existing read-only file is not touched and the result is false.
    bool Save() const;
    // How Save replaces the file, asked at every save with the store as it is
    // then; none: the replace keeps the old file's permission bits.
    using SavePolicy = std::function<ReplaceOptions(const CIniFile&)>;
    void SetSavePolicy(SavePolicy policy) { m_savePolicy = std::move(policy); }
    std::string ToText() const;

    int32_t FindSection(std::string_view section) const;
    int32_t FindEntry(int32_t section, std::string_view key) const;
    int32_t AddSection(std::string_view section);
    bool SetString(std::string_view section, std::string_view key, std::string_view value,
                   bool create = true);
    bool SetInt(std::string_view section, std::string_view key, int32_t value);
    std::string GetString(std::string_view section, std::string_view key,
                          std::string_view def) const;
    int32_t GetInt(std::string_view section, std::string_view key, int32_t def) const;
    void AddFileComment(std::string_view text);
    bool AddSectionComment(int32_t section, std::string_view text);
    bool AddSectionComment(std::string_view section, std::string_view text);

    // What the last Load met: the 1-based number of the line that stopped it
    // because it starts with a control character, 0 if none did.
    int32_t StoppedAtLine() const { return m_nStopLine; }
    // The errno of a Load that could not read the file: ENOENT when there is
    // none, EISDIR for a directory of that name; 0 when it was read.
    int ReadError() const { return m_nReadError; }
    // Whether the last Load took in the whole file, or found no file at all
    // (nothing, or a directory, which a save cannot replace either): what
    // the store holds is then all there is.
    bool LoadedWhole() const {
        return m_nStopLine == 0 &&
               (m_nReadError == 0 || m_nReadError == ENOENT || m_nReadError == EISDIR);
    }
    // Why the last Load did not take in the whole file, for a message that
    // goes on "cannot use config.ini: ...": "line 7 (in [QMV EFFFEE]) begins
    // with a tab (0x09)", "it is not a regular file", "it cannot be read
    // (Permission denied)"; empty when LoadedWhole.
    std::string StopReason() const;

    // Read access for tools and tests.
    int32_t SectionCount() const { return static_cast<int32_t>(m_sectionNames.size()); }
    const std::string& SectionName(int32_t i) const { return m_sectionNames.at(i); }
    const std::vector<std::string>& SectionKeys(int32_t i) const { return m_sections.at(i).keys; }
    const std::vector<std::string>& SectionValues(int32_t i) const {
        return m_sections.at(i).values;
    }
    const std::vector<std::string>& SectionComments(int32_t i) const {
        return m_sections.at(i).comments;
    }
    const std::vector<std::string>& FileComments() const { return m_fileComments; }

private:
    struct Section {
        std::vector<std::string> keys;
        std::vector<std::string> values;
        std::vector<std::string> comments;
        // Folded key -> index of its first occurrence, so large files load in
        // linear time while the first match still wins.
        std::unordered_map<std::string, int32_t> index;
    };

    bool ParseLine(std::string_view line, std::string& currentSection);

    std::string m_strPath;
    std::vector<Section> m_sections;
    std::vector<std::string> m_sectionNames;
    std::vector<std::string> m_fileComments;
    std::unordered_map<std::string, int32_t> m_sectionIndex;  // folded name -> first index
    int32_t m_nStopLine = 0;
    unsigned char m_nStopChar = 0;
    std::string m_strStopSection;
    int m_nReadError = 0;
    bool m_bHeaderSeen = false;
    SavePolicy m_savePolicy;
};

}  // namespace qmv
