#include "config/SettingsStore.h"

#include <memory>

#include "config/IniFile.h"
#include "platform/BuildInfo.h"

namespace qmv {

namespace {
std::unique_ptr<CIniFile> g_store;
}

CIniFile& CreateSettingsStore(const std::string& path) {
    if (!g_store) {
        g_store = std::make_unique<CIniFile>(path);
    }
    return *g_store;
}

CIniFile& SettingsStore() {
    if (!g_store) {
        // Used before start-up created it (tests, tools): an empty store
        // without a file keeps every setting at its default.
        g_store = std::make_unique<CIniFile>();
    }
    return *g_store;
}

void DestroySettingsStore() {
    g_store.reset();
}

bool HasSettingsStore() {
    return g_store != nullptr;
}

const CIniFile& SettingsSource(const CIniFile* file) {
    return file != nullptr ? *file : SettingsStore();
}

CIniFile& SettingsTarget(CIniFile* file) {
    return file != nullptr ? *file : SettingsStore();
}

int32_t ReadInt(const CIniFile& ini, std::string_view section, std::string_view key, int32_t def) {
    return ini.GetInt(section, key, def);
}

uint8_t ReadByte(const CIniFile& ini, std::string_view section, std::string_view key, int32_t def) {
    return static_cast<uint8_t>(static_cast<uint32_t>(ini.GetInt(section, key, def)) & 0xFFu);
}

std::string ReadText(const CIniFile& ini, std::string_view section, std::string_view key,
                     std::string_view def) {
    return ini.GetString(section, key, def);
}

std::string BuildVersionTag(std::string_view fileVersion) {
    if (fileVersion.size() < 5) {
        return {};
    }
    std::string tag;
    tag += fileVersion[0];
    tag += '.';
    tag += fileVersion[2];
    tag += fileVersion[4];
    return tag;
}

const std::string& ProgramVersionTag() {
    static const std::string tag = BuildVersionTag(BuildFileVersion());
    return tag;
}

}  // namespace qmv
