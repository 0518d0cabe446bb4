// The information-block parser of the simulated chips: IDs, the three main
// strings, and data that ends or goes wrong anywhere in the block.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sim/InfoBlock.h"

namespace qmv::simtest {
namespace {

using sim::ChipInfo;

// One string entry: its length byte (the whole entry), a tag and the characters.
std::string Entry(const std::string& chars, uint8_t tag = 0x03) {
    // The length byte counts itself and the tag: "QMV Demo" has 8 characters and gives an entry of
    // 10 bytes starting with 10. The tag is a parameter so that a test can build an entry with a
    // wrong one.
    return std::string(1, static_cast<char>(chars.size() + 2)) + static_cast<char>(tag) + chars;
}

// A block of `size` bytes with the signature, IDs, L = 37 + area and the
// entries at offset 9, zero-padded to the area; 0xFF elsewhere.
std::string Block(const std::string& entries, size_t area, size_t size = 256) {
    std::string b(size, '\xFF');
    // The signature 55 AA, then vendor ID 0x1A2B and product ID 0x01C3, high byte first.
    b.replace(0, 6, "\x55\xAA\x1A\x2B\x01\xC3", 6);
    // An area of 64 gives L = 101. L is a single byte, so an area above 218 would not fit.
    b[8] = static_cast<char>(37 + area);
    std::string a = entries;
    // resize cuts as well as pads. The case with an area of 32 uses this to lose the last byte of
    // the 33 bytes in kThree.
    a.resize(area, '\0');
    b.replace(9, a.size(), a);
    return b;
}

// Entries of 10, 13 and 10 bytes; the cut positions in the cases below are sums of these lengths.
const std::string kThree = Entry("QMV Demo") + Entry("Card Reader") + Entry("SN000123");

TEST(InfoBlock, ParsesTheIdsAndTheMainStringsWithinTheData) {
    struct Case {
        const char* name;
        std::string data;
        bool found;
        std::vector<std::string> strings;  // when found
    };
    const std::string full = Block(kThree, 64);
    // Good entries follow the one with the wrong tag, and all 56 bytes fit in the area. The parser
    // must stop at the bad entry instead of skipping it, so "Card Reader" may not turn up again as
    // a later string.
    const std::string badTag = Block(Entry("QMV Demo") + Entry("Card Reader", 0x04) + kThree, 90);
    // A damaged string area does not make the block unfound: the IDs still count, and the strings
    // from the bad entry on are empty. L = 0x24 is 36, one below the minimum. An entry may take 64
    // bytes, so 62 characters pass and 63 do not; a length of 1 is less than the entry's own
    // two-byte head. Only three strings are kept, so a long one put in front pushes the serial
    // out.
    const Case cases[] = {
        {"three strings", full, true, {"QMV Demo", "Card Reader", "SN000123"}},
        {"no signature", "\x55\x55" + full.substr(2), false, {}},
        {"IDs only", full.substr(0, 6), true, {"", "", ""}},
        {"cut inside the IDs", full.substr(0, 5), false, {}},
        {"empty", "", false, {}},
        {"L below 37", full.substr(0, 8) + '\x24' + full.substr(9), true, {"", "", ""}},
        {"area ends inside the serial",
         Block(kThree, 10 + 13 + 9),
         true,
         {"QMV Demo", "Card Reader", ""}},
        {"data ends inside the serial",
         full.substr(0, 9 + 10 + 13 + 9),
         true,
         {"QMV Demo", "Card Reader", ""}},
        {"data ends inside an entry's head",
         full.substr(0, 9 + 10 + 1),
         true,
         {"QMV Demo", "", ""}},
        {"a wrong tag ends the strings", badTag, true, {"QMV Demo", "", ""}},
        {"an entry over 64 bytes",
         Block(Entry(std::string(63, 'x')) + kThree, 200),
         true,
         {"", "", ""}},
        {"an entry of 62 characters",
         Block(Entry(std::string(62, 'x')) + kThree, 200),
         true,
         {std::string(62, 'x'), "QMV Demo", "Card Reader"}},
        {"an entry of length 1",
         Block(std::string("\x01\x03", 2) + kThree, 64),
         true,
         {"", "", ""}},
        {"characters end at a zero byte",
         Block(Entry("QMV Demo") + Entry("Card Reader") + Entry(std::string("SN12\0xy", 7)), 64),
         true,
         {"QMV Demo", "Card Reader", "SN12"}},
        {"empty entries", Block(Entry("") + Entry("") + Entry("SN1"), 64), true, {"", "", "SN1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<ChipInfo> info = sim::ParseInfoBlock(c.data);
        // ASSERT, because the checks below dereference the result; cases that expect no block stop
        // at the continue.
        ASSERT_EQ(info.has_value(), c.found);
        if (!info) {
            continue;
        }
        EXPECT_EQ(info->vid, 0x1A2B);
        EXPECT_EQ(info->pid, 0x01C3);
        EXPECT_EQ(std::vector<std::string>(info->strings.begin(), info->strings.end()), c.strings);
    }
}

TEST(InfoBlock, TheFlashBlockIsTheLastAlignedOneWithTheSignature) {
    struct Case {
        const char* name;
        size_t size;
        std::vector<size_t> signatures;  // where 0x55 0xAA is written
        std::optional<size_t> found;
    };
    // The highest aligned signature wins, so 0x3F00 beats 0x1000. In 1000 bytes the blocks at 0,
    // 256 and 512 are whole, while the one at 768 has just 232 bytes, so 512 is the answer
    // although 768 carries the signature.
    const Case cases[] = {
        {"the last of two", 0x10000, {0x1000, 0x3F00}, 0x3F00},
        {"at the very end", 0x10000, {0xFF00}, 0xFF00},
        {"at the start", 0x4000, {0}, 0},
        {"none", 0x10000, {}, std::nullopt},
        {"off the 256-byte grid", 0x10000, {0x3F80}, std::nullopt},
        {"only whole blocks count", 1000, {512, 768}, 512},
        {"shorter than a block", 200, {0}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string flash(c.size, '\xFF');
        for (const size_t at : c.signatures) {
            // Nothing but the two signature bytes is written, so the search may not depend on IDs
            // or strings.
            flash[at] = '\x55';
            flash[at + 1] = '\xAA';
        }
        EXPECT_EQ(sim::FindFlashInfoBlock(flash), c.found);
    }
    std::string flash(0x4000, '\xFF');
    // Two complete blocks with different serials: the serial has to come from the later one, not
    // from OLD1. An image without a block gives an empty serial.
    flash.replace(0x1000, 256, Block(Entry("A") + Entry("B") + Entry("OLD1"), 64));
    flash.replace(0x3F00, 256, Block(kThree, 64));
    EXPECT_EQ(sim::FlashSerial(flash), "SN000123");
    EXPECT_EQ(sim::FlashSerial(std::string(0x4000, '\xFF')), "");
}

TEST(InfoBlock, EepromIdsNeedTheSignatureAndUsableIds) {
    struct Case {
        const char* name;
        std::string head;
        bool usable;
    };
    // The lengths are given because a plain literal would end at its first zero byte. Six bytes
    // are enough for the IDs; either ID being 0000 or FFFF makes the pair unusable in spite of a
    // good signature.
    const Case cases[] = {
        {"valid", std::string("\x55\xAA\x2C\x4E\x07\x77", 6), true},
        {"no signature", std::string("\x00\x00\x2C\x4E\x07\x77", 6), false},
        {"vendor ID FFFF", std::string("\x55\xAA\xFF\xFF\x07\x77", 6), false},
        {"vendor ID 0000", std::string("\x55\xAA\x00\x00\x07\x77", 6), false},
        {"product ID FFFF", std::string("\x55\xAA\x2C\x4E\xFF\xFF", 6), false},
        {"product ID 0000", std::string("\x55\xAA\x2C\x4E\x00\x00", 6), false},
        {"cut short", std::string("\x55\xAA\x2C\x4E\x07", 5), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at a value that no valid case expects, so an ID that was not written shows up.
        // For unusable data the outputs are not checked.
        uint16_t vid = 1;
        uint16_t pid = 1;
        EXPECT_EQ(sim::EepromIds(c.head, vid, pid), c.usable);
        if (c.usable) {
            EXPECT_EQ(vid, 0x2C4E);
            EXPECT_EQ(pid, 0x0777);
        }
    }
}

}  // namespace
}  // namespace qmv::simtest
