#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace qmv {

class CIniFile;

// Section names of config.ini.
inline constexpr std::string_view kSecConfig = "QMV Config";
inline constexpr std::string_view kSecLog = "QMV Log";
inline constexpr std::string_view kSecDevPatch = "Qmv DevPatch";
inline constexpr std::string_view kSecDevice = "QMV Device";
inline constexpr std::string_view kSecDeviceDetail = "QMV Device Detail";
inline constexpr std::string_view kSecEfffee = "QMV EFFFEE";
inline constexpr std::string_view kSecFwInfo = "QMV FW Info";
inline constexpr std::string_view kSecRs232 = "RS232 Config";
inline constexpr std::string_view kSecMainFrame = "QMV MAIN FRAME";

// The settings store: the one CIniFile that holds config.ini for the whole
// run. Only the thread that owns the settings (start-up, configuration sheet,
// main window, exit) touches it.
CIniFile& SettingsStore();
// Creates the store on the path if it does not exist yet.
CIniFile& CreateSettingsStore(const std::string& path);
void DestroySettingsStore();
bool HasSettingsStore();

// A message for the operator: caption and text (the front end shows it).
using SettingsWarning = std::function<void(std::string_view caption, std::string_view text)>;

// Reads from the given file, or from the settings store when it is null.
const CIniFile& SettingsSource(const CIniFile* file);
CIniFile& SettingsTarget(CIniFile* file);

// Value readers shared by the settings objects.
int32_t ReadInt(const CIniFile& ini, std::string_view section, std::string_view key, int32_t def);
uint8_t ReadByte(const CIniFile& ini, std::string_view section, std::string_view key, int32_t def);
std::string ReadText(const CIniFile& ini, std::string_view section, std::string_view key,
                     std::string_view def);

// The program version tag written as IniVersion: first, third and fifth
// character of the file version around a "." ("2.6.6.1" gives "2.66").
std::string BuildVersionTag(std::string_view fileVersion);
const std::string& ProgramVersionTag();

}  // namespace qmv
