// qmv-sim make-images: the example images for chip programming parse back
// with the chip's own parser, and bad sizes or places write nothing.

#include <map>

#include "SimTestSupport.h"
#include "sim/InfoBlock.h"

namespace qmv::simtest {
namespace {

// The keys of one section of an INI text (CR LF or LF line ends, ';' comments).
std::map<std::string, std::string> IniSection(const std::string& text, const std::string& section) {
    // Walks the text once, with a flag telling whether the current line belongs to the wanted
    // section. A section that is absent gives an empty map, and a key that occurs twice keeps its
    // last value.
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        // getline cuts at LF only, so in a CR LF file the CR stays on the line. Left there, it
        // would make the header comparison below fail and would stick to the values.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || line[0] == ';') {
            continue;
        }
        if (line[0] == '[') {
            // A header sets the flag anew, so the next section ends the wanted one. The match is
            // exact: case and blanks count.
            inside = line == "[" + section + "]";
            continue;
        }
        const auto eq = line.find('=');
        if (inside && eq != std::string::npos) {
            // Splits at the first '=', so a value may itself contain one. Nothing is trimmed, so
            // blanks around the '=' would end up in the key or the value.
            out[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return out;
}

std::vector<std::string> Strings(const sim::ChipInfo& info) {
    return {info.strings.begin(), info.strings.end()};
}

TEST(ChipImages, TheExampleImagesParseBack) {
    // Options added after the directory, and the FLASH size they must lead to. The case without
    // options pins the default size, 16384 bytes; "0x10000" shows that hexadecimal is accepted.
    struct Case {
        std::vector<std::string> extra;
        size_t flashSize;
    };
    const Case cases[] = {
        {{}, 16384}, {{"--flash-size", "512"}, 512}, {{"--flash-size", "0x10000"}, 65536}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flashSize);
        TempWorld dir;  // its directory does not exist yet: make-images creates it
        std::vector<std::string> args = {"make-images", dir.Dir()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const std::string out = Sim(args);
        // The newline is passed along with the file name, so each expected piece is one whole
        // output line. The order of the three lines is checked too.
        EXPECT_EQ(out, dir.Path("flash.bin\n") + dir.Path("eeprom.bin\n") +
                           dir.Path("config-program.ini\n"));

        const std::string flash = ReadText(dir.Path("flash.bin"));
        // Has to be an ASSERT: substr below throws if the image is shorter than the offset taken
        // from it.
        ASSERT_EQ(flash.size(), c.flashSize);
        EXPECT_NE(flash.substr(0, 2), "\xFF\xFF");  // the chip sees code to start
        // The information block fills the last 256 bytes: it starts at 256 in a 512-byte image and
        // at 16128 in one of 16384.
        ASSERT_EQ(sim::FindFlashInfoBlock(flash), c.flashSize - 256);
        const auto f = sim::ParseInfoBlock(flash.substr(c.flashSize - 256));
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->vid, 0x1A2B);
        EXPECT_EQ(f->pid, 0x01C3);
        EXPECT_EQ(Strings(*f), (std::vector<std::string>{"QMV Demo", "Card Reader", "SN000000"}));
        EXPECT_EQ(sim::FlashSerial(flash), "SN000000");

        const std::string eeprom = ReadText(dir.Path("eeprom.bin"));
        ASSERT_EQ(eeprom.size(), 128u);
        const auto e = sim::ParseInfoBlock(eeprom);
        ASSERT_TRUE(e.has_value());
        // The first two strings match the FLASH image but the serial starts with EE instead of SN,
        // so a mix-up of the two images would show here.
        EXPECT_EQ(Strings(*e), (std::vector<std::string>{"QMV Demo", "Card Reader", "EE000000"}));
        uint16_t vid = 0;
        uint16_t pid = 0;
        ASSERT_TRUE(sim::EepromIds(eeprom, vid, pid));
        EXPECT_EQ(vid, 0x1A2B);
        EXPECT_EQ(pid, 0x01C3);
        // The string area ends inside the 128 bytes the station writes.
        EXPECT_LE(9u + static_cast<uint8_t>(eeprom[8]) - 37u, 128u);

        // The maps are compared as a whole, so an extra key in the section fails as well as a
        // missing one. The file names carry no directory.
        const std::map<std::string, std::string> want = {
            {"Update FLASH", "1"},
            {"FLASH File", "flash.bin"},
            {"FLASH Serial Number", "SN000000"},
            {"FF SNMode", "1"},
            {"Update EEPROM", "1"},
            {"EEPROM File", "eeprom.bin"},
            {"EEPROM Serial Number", "EE000000"},
            {"EE SNMode", "1"},
        };
        const std::string config = ReadText(dir.Path("config-program.ini"));
        EXPECT_EQ(IniSection(config, "QMV EFFFEE"), want);
        // The CR LF found first must sit one place before the first LF, so the first line break is
        // a CR LF. A text without line breaks fails too, because npos is not npos - 1.
        EXPECT_EQ(config.find("\r\n"), config.find('\n') - 1);  // the station's line ends
    }
}

TEST(ChipImages, BadSizesAndPlacesWriteNothing) {
    struct Case {
        std::vector<std::string> extra;
        int status;
        const char* message;
    };
    // Being a multiple of 256 is not enough: 256 itself and 262400 (1025 * 256) are refused with
    // the same message, so the size is bounded on both sides. Text that is no number gets a
    // message of its own.
    const Case cases[] = {
        {{"--flash-size", "300"}, 2, "multiple of 256"},
        {{"--flash-size", "256"}, 2, "multiple of 256"},
        {{"--flash-size", "0"}, 2, "multiple of 256"},
        {{"--flash-size", "-512"}, 2, "multiple of 256"},
        {{"--flash-size", "262400"}, 2, "multiple of 256"},
        {{"--flash-size", "big"}, 2, "takes a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        TempWorld dir;
        std::vector<std::string> args = {"make-images", dir.Dir()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const RunResult r = RunSim(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Not even the directory may appear, so the size has to be checked before anything is
        // created.
        EXPECT_FALSE(std::filesystem::exists(dir.Dir()));
    }
    TempWorld dir;
    // The unnamed stream is closed at the end of this statement, so the text is in the file before
    // the tool looks at the path.
    std::ofstream(dir.Dir()) << "a file";
    const RunResult r = RunSim({"make-images", dir.Dir()});
    // A place that cannot be used ends with status 1; a wrong command line, such as the missing
    // directory below, ends with 2.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not a directory"), std::string::npos) << r.err;
    EXPECT_EQ(ReadText(dir.Dir()), "a file");
    EXPECT_EQ(RunSim({"make-images"}).status, 2);
}

}  // namespace
}  // namespace qmv::simtest
