#include "FuzzTargets.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "config/ImageSettings.h"
#include "config/InfoStrings.h"
#include "config/IniFile.h"
#include "platform/FileHelpers.h"

namespace qmv::fuzz {

namespace {

void Require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "property failed: %s\n", what);
        std::abort();
    }
}

const std::string& WorkDir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/qmv-fuzz-XXXXXX";
        const char* d = ::mkdtemp(tmpl);
        return std::string(d != nullptr ? d : "/tmp") + "/";
    }();
    return dir;
}

}  // namespace

int InfoStrings(const uint8_t* data, size_t size) {
    // The block is only as long as the input, as at the end of an image.
    std::vector<uint8_t> block(data, data + size);
    CStringInfo info;
    info.ParseInfoStrings(block);
    for (const auto& s : info.m_strMain) {
        Require(s.size() <= kMaxMainString, "main string within 62 bytes");
    }
    for (const auto& s : info.m_strExtra) {
        Require(s.size() <= kMaxExtraString, "extra string within 29 bytes");
    }
    const size_t area = CStringInfo::StringAreaSize(block);
    Require(area == 0 || 9 + area <= block.size(), "string area inside the block");

    std::vector<uint8_t> built = block;
    if (info.BuildInfoStrings(built)) {
        // Only the string area may change.
        for (size_t i = 0; i < built.size(); ++i) {
            if (i < 9 || i >= 9 + area) {
                Require(built[i] == block[i], "bytes outside the string area untouched");
            }
        }
        CStringInfo again;
        again.ParseInfoStrings(built);
        const bool allMain =
            !info.m_strMain[0].empty() && !info.m_strMain[1].empty() && !info.m_strMain[2].empty();
        if (allMain) {
            Require(again.m_strMain == info.m_strMain, "main strings survive a rebuild");
            Require(again.m_strExtra == info.m_strExtra, "extra strings survive a rebuild");
        }
    } else {
        Require(built == block, "a refused build leaves the block alone");
    }
    return 0;
}

int ImageLoaders(const uint8_t* data, size_t size) {
    const std::string& dir = WorkDir();
    SetProgramDir(dir);
    {
        std::ofstream out(dir + "image.bin", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    ImageSettings dlg;
    dlg.m_strEfuseFile = dlg.m_strFlashFile = dlg.m_strEepromFile = dlg.m_strSectorFile =
        "image.bin";
    const int32_t mode = size > 0 ? data[0] % 4 : 1;
    dlg.m_nFlashSnMode = dlg.m_nEepromSnMode = dlg.m_nSectorSnMode = mode;
    dlg.m_nSectorMode = size > 1 ? data[1] % 2 : 0;

    Require(dlg.LoadEfuseImage() == (size > 0), "EFUSE image loads when the file has bytes");
    Require(dlg.m_efuseImage.size() == std::min<size_t>(size, 16), "EFUSE limit");
    dlg.RefreshFlashInfo(size > 2 ? data[2] % 3 : 0);
    dlg.RefreshEepromInfo(0);
    dlg.RefreshSectorInfo();
    Require(dlg.m_flashImage.size() == size, "FLASH keeps the whole file");
    Require(dlg.m_eepromImage.size() == std::min<size_t>(size, 128), "EEPROM limit");
    Require(dlg.m_sectorImage.size() == std::min<size_t>(size, 512), "sector limit");
    for (int i = 0; i < 3; ++i) {
        if (const auto* image = dlg.IssueFlashSerial()) {
            Require(image->size() == size, "FLASH issue keeps the image length");
        }
        if (const auto* image = dlg.IssueEepromSerial()) {
            Require(image->size() == std::min<size_t>(size, 128), "EEPROM issue keeps length");
        }
        if (const auto* image = dlg.IssueSectorSerial()) {
            Require(image->size() == std::min<size_t>(size, 512), "sector issue keeps length");
        }
    }
    return 0;
}

int IniText(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    CIniFile first;
    first.LoadFromText(text);
    const std::string written = first.ToText();
    CIniFile second;
    second.LoadFromText(written);
    Require(second.ToText() == written, "a written config.ini reads back the same");
    return 0;
}

}  // namespace qmv::fuzz
