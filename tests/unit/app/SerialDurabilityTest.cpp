// Serial numbers survive a station that is killed at any moment.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../../tools/ChildProcess.h"
#include "platform/CheckedLine.h"

namespace qmv {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

class SerialDurability : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "qmv-sn-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        // A FLASH image whose last block carries the strings.
        std::vector<char> image(512, 0);
        char* b = image.data() + 256;
        b[0] = 0x55;
        b[1] = static_cast<char>(0xAA);
        b[8] = 37 + 60;
        const std::string strings[] = {"Maker", "Reader", "SN000000"};
        size_t at = 9;
        for (const auto& s : strings) {
            b[at++] = static_cast<char>(s.size() + 2);
            b[at++] = 3;
            for (char c : s) {
                b[at++] = c;
            }
        }
        std::ofstream(dir_ + "/flash.bin", std::ios::binary).write(image.data(), 512);
        std::ofstream(dir_ + "/config.ini", std::ios::binary)
            << "[QMV EFFFEE]\r\nUpdate FLASH=1\r\nFLASH File=flash.bin\r\n"
               "FLASH Serial Number=SN000000\r\nFF SNMode=1\r\n";
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string dir_;
};

TEST_F(SerialDurability, KilledStationsNeverRepeatANumber) {
    std::mt19937 rng(20261214);
    std::uniform_int_distribution<int> pause(0, 40);
    std::vector<std::string> issued;
    for (int round = 0; round < 12; ++round) {
        test::Child issuer(QMV_SERIAL_ISSUER, {dir_});
        // Let it hand out some numbers (sometimes none at all), then kill it.
        const auto printed = static_cast<size_t>(pause(rng));
        issuer.WaitUntil([printed](const std::string& out) {
            return static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) >= printed;
        });
        issuer.Signal(SIGKILL);
        const test::Finished r = issuer.Finish();
        for (const auto& sn : Lines(r.out)) {
            issued.push_back(sn);
        }
    }
    // A clean run at the end folds the journal into config.ini.
    const test::Finished last = test::Child(QMV_SERIAL_ISSUER, {dir_, "3"}).Finish();
    ASSERT_EQ(last.status, 0) << last.err;
    for (const auto& sn : Lines(last.out)) {
        issued.push_back(sn);
    }

    ASSERT_GT(issued.size(), 12u);
    const std::set<std::string> unique(issued.begin(), issued.end());
    EXPECT_EQ(unique.size(), issued.size()) << "a serial number was issued twice";
    // Numbers only ever go up: no run continued before the last number issued.
    for (size_t i = 1; i < issued.size(); ++i) {
        ASSERT_LT(issued[i - 1], issued[i]) << "at " << i;
    }
    EXPECT_FALSE(fs::exists(dir_ + "/serials.journal"));
    EXPECT_NE(ReadAll(dir_ + "/config.ini").find("FLASH Serial Number=" + issued.back() + "\r\n"),
              std::string::npos);

    const test::Finished report =
        test::Child(QMV_BINARY, {"--station-dir", dir_, "--show-serials"}).Finish();
    EXPECT_EQ(report.status, 0);
    EXPECT_EQ(report.out, "FLASH\t" + issued.back() +
                              "\t1\tIncrease DEC\nEEPROM\t\t0\tFixed\nSector\t\t0\tFixed\n");
}

TEST_F(SerialDurability, ReportShowsNumbersOfAnUnfinishedRun) {
    test::Child issuer(QMV_SERIAL_ISSUER, {dir_});
    ASSERT_TRUE(issuer.WaitForText("SN000005\n"));
    issuer.Signal(SIGKILL);
    const std::string printed = issuer.Finish().out;
    const std::string lastPrinted = Lines(printed).back();

    // config.ini still holds the start value; the report reads the journal too.
    const test::Finished report =
        test::Child(QMV_BINARY, {"--station-dir", dir_, "--show-serials"}).Finish();
    ASSERT_EQ(report.status, 0);
    const std::string flash = Lines(report.out).at(0);
    EXPECT_EQ(flash.substr(0, 6), "FLASH\t");
    EXPECT_GE(flash.substr(6, 8), lastPrinted);
    EXPECT_NE(ReadAll(dir_ + "/config.ini").find("SN000000"), std::string::npos);
}

// On a line the report adds the blocks this station holds, read from its
// lease journal: the next number, the last one held and how many are left
// (a stream used up shows no numbers). A torn line counts for nothing.
TEST_F(SerialDurability, ReportListsTheLeasesOfALine) {
    std::ofstream(dir_ + "/serials.leases", std::ios::binary)
        << SealLine("LEASE\tflash\tSN\t6\t10\t101\t201") << SealLine("USED\tflash\tSN\t6\t10\t150")
        << SealLine("LEASE\teeprom\tEE\t4\t16\t16\t32") << SealLine("USED\teeprom\tEE\t4\t16\t31")
        << SealLine("USED\tflash\tSN\t6\t10\t180").substr(0, 20);
    const test::Finished report =
        test::Child(QMV_BINARY, {"--station-dir", dir_, "--show-serials"}).Finish();
    ASSERT_EQ(report.status, 0) << report.err;
    const std::vector<std::string> lines = Lines(report.out);
    ASSERT_EQ(lines.size(), 5u) << report.out;
    EXPECT_EQ(lines[3], "lease\tEEPROM EE#### (hexadecimal)\t\t\t0");
    EXPECT_EQ(lines[4], "lease\tFLASH SN######\tSN000151\tSN000200\t50");
}

}  // namespace
}  // namespace qmv
