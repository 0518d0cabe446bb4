#include "sim/ChipImages.h"

#include <utility>

#include "sim/InfoBlock.h"
#include "sim/ReaderModels.h"
#include "sim/SimFiles.h"

namespace qmv::sim {

namespace {

ChipInfo ExampleInfo(const std::string& serial) {
    const ReaderModel& m = *FindModel(kDefaultModel);
    ChipInfo info;
    info.vid = m.vid;
    info.pid = m.pid;
    info.strings = {"QMV Demo", "Card Reader", serial};
    return info;
}

// The serial numbers are the last ones issued: the station counts on from
// them, so the first reader gets SN000001 and EE000001.
constexpr const char* kConfig =
    "; Chip programming with the example images of qmv-sim make-images.\r\n"
    "; File names are taken from the station directory; the serial numbers are\r\n"
    "; the last ones issued, counted up in decimal (SNMode 1) for each reader.\r\n"
    "[QMV EFFFEE]\r\n"
    "Update FLASH=1\r\n"
    "FLASH File=flash.bin\r\n"
    "FLASH Serial Number=SN000000\r\n"
    "FF SNMode=1\r\n"
    "Update EEPROM=1\r\n"
    "EEPROM File=eeprom.bin\r\n"
    "EEPROM Serial Number=EE000000\r\n"
    "EE SNMode=1\r\n";

}  // namespace

std::string ExampleFlashSizeError(int64_t size) {
    if (size % int64_t{kInfoBlockSize} != 0 || size < kMinExampleFlashSize ||
        size > kMaxExampleFlashSize) {
        return "--flash-size must be a multiple of 256 from " +
               std::to_string(kMinExampleFlashSize) + " to " + std::to_string(kMaxExampleFlashSize);
    }
    return "";
}

std::string MakeExampleImages(uint32_t flashSize, ExampleImages& out) {
    if (std::string err = ExampleFlashSizeError(flashSize); !err.empty()) {
        return err;
    }
    const ReaderModel& m = *FindModel(kDefaultModel);
    // A head the chip recognises as code (its first two bytes are not 0xFF),
    // stand-in code up to the block, and the information block at the end.
    std::string flash(flashSize, '\xFF');
    flash.replace(0, 8, "QMVDEMFW");
    flash[8] = static_cast<char>(m.firmware >> 8);
    flash[9] = static_cast<char>(m.firmware & 0xFF);
    const size_t block = flashSize - kInfoBlockSize;
    for (size_t i = 16; i < block; ++i) {
        flash[i] = static_cast<char>((i * 13 + (i >> 8)) & 0xFF);
    }
    const auto flashBlock = BuildInfoBlock(ExampleInfo("SN000000"), kInfoBlockSize);
    const auto eepromBlock = BuildInfoBlock(ExampleInfo("EE000000"), kExampleEepromSize);
    if (!flashBlock || !eepromBlock) {
        return "the example strings do not fit an information block";
    }
    flash.replace(block, kInfoBlockSize, *flashBlock);
    out.flash = std::move(flash);
    out.eeprom = *eepromBlock;
    out.config = kConfig;
    return "";
}

std::string WriteExampleImages(const std::string& dir, const ExampleImages& images) {
    if (Exists(dir) && !IsDirectory(dir)) {
        return "not a directory: " + dir;
    }
    if (!MakeDirs(dir)) {
        return "cannot create " + dir;
    }
    const std::pair<const char*, const std::string*> files[] = {
        {kExampleFlashFile, &images.flash},
        {kExampleEepromFile, &images.eeprom},
        {kExampleConfigFile, &images.config},
    };
    for (const auto& [name, bytes] : files) {
        const std::string path = dir + "/" + name;
        if (!WriteFileAtomic(path, *bytes)) {
            return "cannot write " + path;
        }
    }
    return "";
}

}  // namespace qmv::sim
