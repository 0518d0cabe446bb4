// Whole stations that program every reader's FLASH and EEPROM with serial
// numbers on a simulated line, run as an operator runs them.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "E2eSupport.h"

namespace qmv::e2e {
namespace {

using ChipProgramming = Line;

// An information block (FLASH: the last 256-byte block; EEPROM: at offset 0)
// with the reader's IDs and three strings, the third one the serial number.
void PutInfoBlock(std::vector<char>& image, size_t at, const std::string& serial) {
    char* b = image.data() + at;
    b[0] = 0x55;
    b[1] = static_cast<char>(0xAA);
    b[2] = 0x1A;  // vendor and product ID of the simulated default reader
    b[3] = 0x2B;
    b[4] = 0x01;
    b[5] = static_cast<char>(0xC3);
    b[8] = 37 + 40;
    size_t pos = 9;
    for (const std::string& s : {std::string("Maker"), std::string("Reader"), serial}) {
        b[pos++] = static_cast<char>(s.size() + 2);
        b[pos++] = 3;
        for (const char c : s) {
            b[pos++] = c;
        }
    }
}

// The serial number of an information block in a chip memory file of the
// world: the strings' third entry.
std::string SerialAt(const std::string& bytes, size_t at) {
    if (bytes.size() < at + 9 || static_cast<uint8_t>(bytes[at]) != 0x55) {
        return {};
    }
    size_t pos = at + 9;
    std::string s;
    for (int entry = 0; entry < 3 && pos + 2 <= bytes.size(); ++entry) {
        const size_t len = static_cast<uint8_t>(bytes[pos]);
        if (len < 2 || pos + len > bytes.size()) {
            return {};
        }
        s = bytes.substr(pos + 2, len - 2);
        pos += len;
    }
    return s;
}

TEST_F(ChipProgramming, EightReadersGetTheirOwnSerialNumbersInIssueOrder) {
    std::vector<char> flash(8192, static_cast<char>(0x5C));
    PutInfoBlock(flash, flash.size() - 256, "SN000000");
    std::ofstream(Station() + "/flash.bin", std::ios::binary).write(flash.data(), 8192);
    std::vector<char> eeprom(128, static_cast<char>(0xFF));
    PutInfoBlock(eeprom, 0, "EE000000");
    std::ofstream(Station() + "/eeprom.bin", std::ios::binary).write(eeprom.data(), 128);

    MakeWorld(8);
    for (int port = 1; port <= 8; ++port) {
        Plug(port);
    }
    cards_ = "";
    Configure(8, "", "",
              "[QMV EFFFEE]\r\nUpdate FLASH=1\r\nFLASH File=flash.bin\r\n"
              "FLASH Serial Number=SN000000\r\nFF SNMode=1\r\n"
              "Update EEPROM=1\r\nEEPROM File=eeprom.bin\r\n"
              "EEPROM Serial Number=EE000000\r\nEE SNMode=1\r\n");
    const Finished r = Run({"--auto-operator", "none", "--max-readers", "8"});
    ASSERT_FALSE(r.timedOut) << r.out;
    EXPECT_EQ(Count(r.out, "--- Test Pass. ---"), 8u) << r.out;
    EXPECT_EQ(Count(r.out, "Test Fail"), 0u) << r.out;
    EXPECT_EQ(r.status, 0) << r.err;

    // Each reader's chip memories in the world hold its numbers.
    std::set<std::string> flashSerials;
    std::set<std::string> eepromSerials;
    for (const auto& e : fs::directory_iterator(World() + "/readers")) {
        const std::string chipFlash = ReadAll(e.path().string() + "/flash.bin");
        const std::string chipEeprom = ReadAll(e.path().string() + "/eeprom.bin");
        const std::string fsn = SerialAt(chipFlash, 8192 - 256);
        const std::string esn = SerialAt(chipEeprom, 0);
        EXPECT_FALSE(fsn.empty()) << e.path();
        flashSerials.insert(fsn);
        eepromSerials.insert(esn);
    }
    std::set<std::string> wantFlash;
    std::set<std::string> wantEeprom;
    for (int n = 1; n <= 8; ++n) {
        wantFlash.insert("SN00000" + std::to_string(n));
        wantEeprom.insert("EE00000" + std::to_string(n));
    }
    EXPECT_EQ(flashSerials, wantFlash);
    EXPECT_EQ(eepromSerials, wantEeprom);
    // The panels showed them, and config.ini keeps the last one issued.
    for (const std::string& sn : wantFlash) {
        EXPECT_EQ(Count(r.out, sn), 1u) << sn << "\n" << r.out;
    }
    const std::string ini = ReadAll(Station() + "/config.ini");
    EXPECT_NE(ini.find("FLASH Serial Number=SN000008\r\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("EEPROM Serial Number=EE000008\r\n"), std::string::npos) << ini;
}

}  // namespace
}  // namespace qmv::e2e
