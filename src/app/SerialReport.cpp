#include "app/SerialReport.h"

#include <algorithm>
#include <cstdint>

#include "config/IniFile.h"
#include "config/SerialJournal.h"
#include "config/SettingsStore.h"
#include "linedb/SerialLeases.h"

namespace qmv {

const char* SerialModeName(int32_t mode) {
    static constexpr const char* kNames[] = {"Fixed", "Increase DEC", "Increase HEX",
                                             "XXXX + DATE + TIME"};
    return mode >= 0 && mode <= 3 ? kNames[mode] : "Unknown";
}

std::string SerialReport(const std::string& stationDir, std::string* problem) {
    CIniFile ini(stationDir + "config.ini");
    ini.Load();
    if (!ini.LoadedWhole()) {
        if (problem != nullptr) {
            *problem =
                "cannot read the serial numbers in " + ini.GetPath() + ": " + ini.StopReason();
        }
        return {};
    }
    CSerialJournal::FoldInto(ini, stationDir + "serials.journal");
    struct Row {
        const char* kind;
        SerialKind serial;
        const char* modeKey;
    };
    static constexpr Row kRows[] = {{"FLASH", SerialKind::Flash, "FF SNMode"},
                                    {"EEPROM", SerialKind::Eeprom, "EE SNMode"},
                                    {"Sector", SerialKind::Sector, "Sector SNMode"}};
    std::string out;
    for (const Row& row : kRows) {
        const int32_t mode = ini.GetInt(kSecEfffee, row.modeKey, 0);
        out += row.kind;
        out += '\t';
        out += ini.GetString(kSecEfffee, SerialNumberKey(row.serial), "");
        out += '\t';
        out += std::to_string(mode);
        out += '\t';
        out += SerialModeName(mode);
        out += '\n';
    }
    // On a line: the blocks this station holds, one line per stream (the
    // stream, the next number it issues and the last one it holds, how many
    // are left; the two numbers are empty when none is left).
    for (const auto& [stream, holding] :
         linedb::SerialLeases::ReadJournal(stationDir + "serials.leases")) {
        const int64_t left = linedb::SerialLeases::Left(holding);
        int64_t next = holding.next;
        if (left > 0 && !holding.leases.empty()) {
            next = std::max(next, holding.leases.front().first);
        }
        out += "lease\t" + stream.Name() + '\t';
        out += left > 0 ? stream.Format(next) + '\t' + stream.Format(holding.highest - 1) : "\t";
        out += '\t' + std::to_string(left) + '\n';
    }
    return out;
}

}  // namespace qmv
