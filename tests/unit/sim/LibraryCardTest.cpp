// Status records, memory cards and sectors of the simulated library.

#include <sys/stat.h>

#include "SimTestSupport.h"

namespace qmv::simtest {
namespace {

class LibraryCard : public SimTest {
protected:
    // A storage channel addressed to one LUN of reader r1 on hub 1 port 1.
    Handle StorLun(uint8_t lun) {
        // Opens a new channel at each call, so two calls for the same LUN give channels that are
        // told about cards separately. The reader r1 must be plugged in first.
        Handle h = OpenFor(world, Itf::UsbStor, ReaderInst("r1"));
        // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and do
        // not compile in a function that returns one.
        EXPECT_TRUE(h);
        EXPECT_EQ(Lib().ZUSetScsiOpLun(h.get(), lun), 1);
        return h;
    }
};

uint16_t Be16(const uint8_t* p) {
    // High byte first: 0x1A, 0x2B gives 0x1A2B. The bytes are widened to int before the shift, so
    // nothing is lost.
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

TEST_F(LibraryCard, StatusRecordsOfEveryModel) {
    // The extended bytes are int rather than uint8_t so that -1 stays apart from any value a byte
    // can have.
    struct Case {
        const char* model;
        uint16_t vid, pid, firmware;
        uint8_t luns, byte14, byte15;
        int ext21, ext29;  // -1: no extended record
    };
    // In this table the models with 0x80 in byte 15 are exactly those that have an extended
    // record.
    const Case cases[] = {
        {"default", 0x1A2B, 0x01C3, 0x8E22, 4, 0x01, 0x80, 0x42, 0x48},
        {"vkl6720", 0x1A2B, 0x0320, 0x3C10, 2, 0x50, 0x80, 0x42, 0x4A},
        {"flash0", 0x1A2B, 0x0C4E, 0x3B61, 2, 0x00, 0x00, -1, -1},
        {"flash1", 0x1A2B, 0x0131, 0x3B71, 2, 0x11, 0x00, -1, -1},
        {"flash2", 0x1A2B, 0x0C5F, 0x3D70, 2, 0x40, 0x80, 0x42, 0x4A},
        {"disk-only", 0x1A2B, 0x0108, 0x3D61, 3, 0x01, 0x00, -1, -1},
        {"smartcard", 0x1A2B, 0x0302, 0x3E12, 1, 0x01, 0x00, -1, -1},
        {"led", 0x1A2B, 0x0142, 0x3A62, 2, 0x00, 0x00, -1, -1},
        {"led-b", 0x1A2B, 0x0143, 0x3A63, 2, 0x00, 0x00, -1, -1},
        {"hid", 0x1A2B, 0x0175, 0x0175, 1, 0x01, 0x00, -1, -1},
        {"composite", 0x2C4E, 0x0A07, 0x8E22, 1, 0x01, 0x80, 0x42, 0x48},
        {"combo", 0x1A2B, 0x0155, 0x3B61, 2, 0x01, 0x00, -1, -1},
    };
    // The readers stay plugged in until the test ends, so each of the twelve models needs a port
    // of its own.
    Init({"--ports", "15"});
    int port = 1;
    for (const Case& c : cases) {
        const std::string id = Plug(1, port++, c.model);
        Handle h = OpenFor(world, Itf::UsbDisk, ReaderInst(id));
        ASSERT_TRUE(h) << c.model;
        int rc = 0;
        const auto s = Status(h.get(), &rc);
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(Be16(&s[0]), c.vid) << c.model;
        EXPECT_EQ(Be16(&s[2]), c.pid) << c.model;
        EXPECT_EQ(Be16(&s[7]), c.firmware) << c.model;
        // A new channel starts at LUN 0 until another is selected.
        EXPECT_EQ(s[4], 0) << c.model;
        EXPECT_EQ(s[6], c.luns) << c.model;
        EXPECT_EQ(s[14], c.byte14) << c.model;
        EXPECT_EQ(s[15], c.byte15) << c.model;
        uint8_t ext[32];
        // Returns 0, not a zeroed record, for a model that does not have the extended status.
        const int got = Lib().ZUPpStatus(h.get(), ext, sizeof(ext));
        if (c.ext21 < 0) {
            EXPECT_EQ(got, 0) << c.model;
        } else {
            ASSERT_EQ(got, 1) << c.model;
            EXPECT_EQ(ext[21], c.ext21) << c.model;
            EXPECT_EQ(ext[29], c.ext29) << c.model;
        }
    }
    Sim({"plug-pcie", world.Dir(), "--slot", "1"});
    Handle pcie = Open(Itf::PcieStor, 0);
    uint8_t ext[32];
    ASSERT_EQ(Lib().ZUPpStatus(pcie.get(), ext, sizeof(ext)), 1);
    EXPECT_EQ(ext[21], 0x40);  // FLASH code, no USB speed
    EXPECT_EQ(ext[29], 0x42);
}

TEST_F(LibraryCard, SlotKindsAndTheCombinationSocket) {
    Init();
    Plug(1, 1);
    Plug(1, 2, "combo");
    // The socket code is a kind, not the LUN number: LUN 1 answers 4, the type code that an xD
    // card reports, and LUNs 0, 2 and 3 happen to equal their codes.
    const uint8_t sockets[] = {0, 4, 2, 3};
    for (uint8_t lun = 0; lun < 4; ++lun) {
        Handle h = StorLun(lun);
        const auto s = Status(h.get());
        EXPECT_EQ(s[4], lun);
        EXPECT_EQ(s[5], sockets[lun]);
        EXPECT_EQ(s[10], 0);
        EXPECT_EQ(s[9], 0);
    }
    // A LUN the reader does not have: no slot.
    EXPECT_EQ(Status(StorLun(6).get())[5], 0xFF);
    Handle combo = OpenFor(world, Itf::UsbDisk, ReaderInst("r2"));
    const auto s = Status(combo.get());
    // A socket code above 5 together with byte 10 marks a combination socket. Byte 11 then has one
    // bit per card type it takes: bits 2 and 3 make 0x0C, the SD and MS families.
    EXPECT_GT(s[5], 5);
    EXPECT_EQ(s[10], 1);
    EXPECT_EQ(s[11], (1 << 2) | (1 << 3));
    // MSPRO reports type 3, so bit 3 lets it into the single combined slot, LUN 0.
    Insert(1, 2, {"MSPRO"});
    EXPECT_EQ(ShowReader(world, "r2")["luns"][0]["card"]["kind"].Str(), "MSPRO");
}

TEST_F(LibraryCard, PresenceReadinessAndARemovalReportedOnce) {
    Init();
    Plug(1, 1);
    // This channel stays open to the end, because what it has already seen decides what it is told
    // about a removal.
    Handle h = StorLun(2);
    EXPECT_EQ(Status(h.get())[9], 0);
    EXPECT_EQ(Lib().ZUTestUnityReady(h.get()), 0);
    Insert(1, 1, {"SD"});
    auto s = Status(h.get());
    EXPECT_EQ(s[9], 1);
    EXPECT_EQ(s[12], 1);
    EXPECT_EQ(Lib().ZUTestUnityReady(h.get()), 1);
    Sim({"remove", world.Dir(), "--hub", "1", "--port", "1", "--card", "SD"});
    // The channel that saw the card is told once that it went away.
    EXPECT_EQ(Status(h.get())[9], 2);
    // Byte 9 is 0 for no card, 1 for a card and 2 for a card gone since the last look. Reading the
    // 2 uses it up, so the next status says 0.
    EXPECT_EQ(Status(h.get())[9], 0);
    Insert(1, 1, {"SD"});
    // More than a check: this status makes the channel see the second card, without which the last
    // line could not expect a 2.
    EXPECT_EQ(Status(h.get())[9], 1);
    // Opened while the card is in, but it asks for no status before the removal, so it has nothing
    // to be told.
    Handle other = StorLun(2);
    Sim({"remove", world.Dir(), "--hub", "1", "--port", "1", "--all"});
    EXPECT_EQ(Status(other.get())[9], 0);  // never saw that card
    EXPECT_EQ(Status(h.get())[9], 2);
}

TEST_F(LibraryCard, ACardIsNotReadyUntilItsTimeHasCome) {
    Init();
    // A hundred million milliseconds are more than 27 hours, so the card cannot become ready
    // during the test and no timing is involved.
    Sim({"settings", world.Dir(), "--ready-ms", "100000000"});
    Plug(1, 1);
    Insert(1, 1, {"SD"});
    Handle h = StorLun(2);
    const auto s = Status(h.get());
    // Presence is reported at once; only readiness waits. Reads, capacity and the ready test must
    // all fail in that state.
    EXPECT_EQ(s[9], 1);
    EXPECT_EQ(s[12], 0);
    uint8_t buf[512];
    EXPECT_EQ(Lib().ZURead10(h.get(), 0, 1, buf, sizeof(buf)), 0);
    EXPECT_EQ(Lib().ZUReadCapacity(h.get(), buf, 8), 0);
    EXPECT_EQ(Lib().ZUTestUnityReady(h.get()), 0);
}

TEST_F(LibraryCard, SectorsGoStraightToTheCardImage) {
    Init();
    Plug(1, 1);
    Insert(1, 1, {"SD", "--capacity-mb", "4"});
    Handle stor = StorLun(2);
    uint8_t cap[8];
    ASSERT_EQ(Lib().ZUReadCapacity(stor.get(), cap, sizeof(cap)), 1);
    // The capacity answer names the last sector, high byte first, not the number of sectors: 4 MB
    // are 8192 sectors, so the bytes are 00 00 1F FF for 8191.
    const uint32_t last = static_cast<uint32_t>(cap[0] << 24 | cap[1] << 16 | cap[2] << 8 | cap[3]);
    EXPECT_EQ(last, 4u * 2048 - 1);
    EXPECT_EQ(cap[6], 2);  // 512-byte blocks

    std::vector<uint8_t> data(4 * 512);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 13 + 7);
    }
    // Sectors 8188 to 8191: the write ends exactly on the last sector, the highest place that must
    // still be accepted.
    ASSERT_EQ(Lib().ZUWrite10(stor.get(), last - 3, 4, data.data(), 2048), 1);
    // Another channel of the same LUN (the disk interface) reads it back.
    Handle disk = Open(Itf::UsbDisk, 2);
    // Confirms that the disk interface with index 2 is LUN 2 of the reader; otherwise the read
    // below would compare a different slot.
    ASSERT_EQ(Status(disk.get())[4], 2);
    std::vector<uint8_t> back(4 * 512);
    ASSERT_EQ(Lib().ZUPpRead10(disk.get(), last - 3, 4, back.data(), 2048), 1);
    EXPECT_EQ(back, data);
    // It is in the image, at the sector's offset.
    const std::string image = ReadText(ShowReader(world, "r1")["luns"][2]["card"]["image"].Str());
    // Sector n lies at byte n * 512 of the image, here 8188 * 512 = 4192256. The sector is widened
    // before the multiplication, so the offset is not computed in 32 bits.
    EXPECT_EQ(image.compare(size_t{last - 3} * 512, 2048, std::string(data.begin(), data.end())),
              0);
    // Out of the card, or a buffer too small: refused.
    EXPECT_EQ(Lib().ZURead10(stor.get(), last, 2, back.data(), 2048), 0);
    // The refusals take one limit each: a range that runs one sector over, a start just past the
    // end, a buffer one byte short of four sectors, and a count of zero.
    EXPECT_EQ(Lib().ZUWrite10(stor.get(), last + 1, 1, data.data(), 512), 0);
    EXPECT_EQ(Lib().ZURead10(stor.get(), 0, 4, back.data(), 2047), 0);
    EXPECT_EQ(Lib().ZURead10(stor.get(), 0, 0, back.data(), 2048), 0);
    // An empty slot has no sectors.
    EXPECT_EQ(Lib().ZUSetScsiOpLun(stor.get(), 0), 1);
    // Selecting the empty LUN 0 on the same channel succeeds; it is the read that fails.
    EXPECT_EQ(Lib().ZURead10(stor.get(), 0, 1, back.data(), 512), 0);
}

TEST_F(LibraryCard, TinyCardsRefuseSectorsBeyondTheirEnd) {
    Init();
    Plug(1, 1);
    Insert(1, 1, {"SD", "--sectors", "4"});
    Handle h = StorLun(2);
    uint8_t cap[8];
    ASSERT_EQ(Lib().ZUReadCapacity(h.get(), cap, 8), 1);
    EXPECT_EQ(cap[3], 3);
    // Holds the full 128 sectors, so the refusal must come from the address and not from the
    // buffer. The start, 3 - 128, is 4294967171 unsigned; adding 128 in 32 bits would wrap to 3,
    // which looks like an end inside a four-sector card.
    std::vector<uint8_t> big(128 * 512, 0xAB);
    // last - 128 wraps around in 32 bits: far beyond the card.
    EXPECT_EQ(Lib().ZUWrite10(h.get(), 3u - 128u, 128, big.data(), 65536), 0);
    // The same channel still takes a write that fills the whole card.
    EXPECT_EQ(Lib().ZUWrite10(h.get(), 0, 4, big.data(), 2048), 1);
}

TEST_F(LibraryCard, WriteProtectionIsReportedAndEnforced) {
    Init();
    Plug(1, 1);
    // Protected card in LUN 2, ordinary one in LUN 3 of the same reader: the writes that are
    // refused on one and accepted on the other show that protection belongs to the card.
    Insert(1, 1, {"SD", "--wp"});
    Insert(1, 1, {"MS"});
    Handle wp = StorLun(2);
    uint8_t mode[4];
    ASSERT_EQ(Lib().ZUModeSense6(wp.get(), 4, mode, 4), 1);
    // Bit 7 of byte 2 in the mode header is the write-protect flag.
    EXPECT_EQ(mode[2] & 0x80, 0x80);
    std::vector<uint8_t> pattern(512, 0x55), back(512, 0);
    EXPECT_EQ(Lib().ZUWrite10(wp.get(), 100, 1, pattern.data(), 512), 0);
    EXPECT_EQ(Lib().ZUPpWrite10(wp.get(), 100, 1, pattern.data(), 512), 0);
    ASSERT_EQ(Lib().ZURead10(wp.get(), 100, 1, back.data(), 512), 1);
    // A new card reads as zeros, so this shows that neither refused write left a part of its 0x55
    // pattern behind.
    EXPECT_EQ(back, std::vector<uint8_t>(512, 0));
    Handle rw = StorLun(3);
    ASSERT_EQ(Lib().ZUModeSense6(rw.get(), 4, mode, 4), 1);
    EXPECT_EQ(mode[2] & 0x80, 0);
    EXPECT_EQ(Lib().ZUWrite10(rw.get(), 100, 1, pattern.data(), 512), 1);
    // No card, no mode page.
    Handle empty = StorLun(0);
    EXPECT_EQ(Lib().ZUModeSense6(empty.get(), 4, mode, 4), 0);
}

TEST_F(LibraryCard, BadCardsCorruptDataOrRefuseWritesAndCountErrors) {
    Init();
    Plug(1, 1);
    Insert(1, 1, {"SD", "--bad"});
    Insert(1, 1, {"MS", "--refuse-writes"});
    std::vector<uint8_t> pattern(1024, 0x0F), back(1024);
    Handle bad = StorLun(2);
    ASSERT_EQ(Lib().ZUWrite10(bad.get(), 10, 2, pattern.data(), 1024), 1);
    ASSERT_EQ(Lib().ZURead10(bad.get(), 10, 2, back.data(), 1024), 1);
    // The write and the read both report success, so only comparing the data reveals a bad card.
    // Just two of the 1024 bytes differ, which a sampled comparison could miss.
    EXPECT_NE(back, pattern);
    EXPECT_EQ(std::count_if(back.begin(), back.end(), [](uint8_t b) { return b != 0x0F; }), 2);
    Handle refusing = StorLun(3);
    EXPECT_EQ(Lib().ZUWrite10(refusing.get(), 10, 2, pattern.data(), 1024), 0);
    // The count is kept for the reader as a whole, so it is read once, after both cards have been
    // used.
    EXPECT_EQ(ShowReader(world, "r1")["error_count"].Num(), 2);
}

TEST_F(LibraryCard, CardTypesAsTheReaderReportsThem) {
    Init();
    struct Case {
        const char* kind;
        uint8_t type, detail;
    };
    // Type is the family and detail the member: SD, SDHC and SDXC share type 2 and differ in
    // detail (2, 0x10, 0x11). Variants in form or protection, such as "Micro SD" and "SD WP",
    // report the same pair as the plain card.
    const Case cases[] = {
        {"CF", 0, 0},       {"SM", 1, 1},        {"SD", 2, 2},      {"MS", 3, 3},
        {"xD", 4, 4},       {"MMC", 2, 8},       {"MSPRO", 3, 9},   {"Micro Drive", 0, 0},
        {"Micro SD", 2, 2}, {"SDHC", 2, 0x10},   {"SDXC", 2, 0x11}, {"MMC Plus", 2, 8},
        {"MS DUO", 3, 3},   {"MSPRO DUO", 3, 9}, {"SD WP", 2, 2},   {"MSPRO WP", 3, 9},
    };
    Plug(1, 1);
    for (const Case& c : cases) {
        Insert(1, 1, {c.kind});
        const JsonValue r = ShowReader(world, "r1");
        size_t lun = 0;
        // Finds the slot that took the card. The bound is tested first, so no LUN past 3 is looked
        // up, and the card removed at the end of each round leaves a single candidate.
        while (lun < 4 && r["luns"][lun]["card"].IsNull()) {
            ++lun;
        }
        ASSERT_LT(lun, 4u) << c.kind;
        Handle h = StorLun(static_cast<uint8_t>(lun));
        // 0x77 is in no row of the table, so an output that was not written fails the comparison.
        // The third output is expected to keep its 0x5C.
        uint8_t type = 0x77, detail = 0x77, third = 0x5C;
        ASSERT_EQ(Lib().ZUGetCardType(h.get(), &type, &detail, &third), 1) << c.kind;
        EXPECT_EQ(type, c.type) << c.kind;
        EXPECT_EQ(detail, c.detail) << c.kind;
        EXPECT_EQ(third, 0x5C);
        Sim({"remove", world.Dir(), "--hub", "1", "--port", "1", "--all"});
        // The channel opened for the card outlives it, and the call fails instead of repeating the
        // last type.
        EXPECT_EQ(Lib().ZUGetCardType(h.get(), &type, &detail, &third), 0);
    }
}

TEST_F(LibraryCard, BusWidthByCommandAndByRegister) {
    Init();
    Plug(1, 1);
    Insert(1, 1, {"MMC"});
    Insert(1, 1, {"MSPRO"});
    Insert(1, 1, {"xD"});
    // Width 8 is 1 << 3, so the register holds 3 << 3 = 0x18; width 4 is 1 << 2 and gives 0x10.
    struct Case {
        uint8_t lun;
        uint8_t width;
        uint8_t reg;  // bits 3-4 of 0xFD40: 1 << n
    };
    for (const Case c : {Case{2, 8, 3 << 3}, Case{3, 4, 2 << 3}, Case{1, 8, 3 << 3}}) {
        Handle h = StorLun(c.lun);
        uint8_t buf[16];
        ASSERT_EQ(Lib().ZUGetBusWidth(h.get(), buf, 16), 1);
        EXPECT_EQ(buf[0], c.width);
        uint8_t reg[16] = {};
        ASSERT_EQ(Lib().ZUReadMem(h.get(), 0xFD40, 1, reg, 16), 1);
        EXPECT_EQ(reg[0], c.reg);
        // The second register, 0xFD4F, must show the same code as 0xFD40.
        ASSERT_EQ(Lib().ZUReadMem(h.get(), 0xFD4F, 1, reg, 16), 1);
        EXPECT_EQ(reg[0], c.reg);
    }
    Handle empty = StorLun(0);
    uint8_t buf[16];
    EXPECT_EQ(Lib().ZUGetBusWidth(empty.get(), buf, 16), 0);
}

TEST_F(LibraryCard, CardStatusTellsTheSdMode) {
    Init();
    Plug(1, 1);
    Plug(1, 2, "flash0");
    Insert(1, 1, {"SD"});
    Handle sd = StorLun(2);
    uint8_t cs[32];
    ASSERT_EQ(Lib().ZUCardStatus(sd.get(), cs, 32), 1);
    // Values up to 3 stand for the older mode and higher ones for the newer. Below, SDHC goes
    // above 3 but falls back once --sd-version 2 is given, so the byte follows the version of the
    // card and not just its kind.
    EXPECT_LE(cs[0], 3);
    EXPECT_LE(cs[4], 3);
    Sim({"remove", world.Dir(), "--hub", "1", "--port", "1", "--all"});
    Insert(1, 1, {"SDHC"});
    // The channel stays open across the exchange of cards, so the answer must come from the card
    // now in the slot.
    ASSERT_EQ(Lib().ZUCardStatus(sd.get(), cs, 32), 1);
    EXPECT_GT(cs[0], 3);
    Sim({"remove", world.Dir(), "--hub", "1", "--port", "1", "--all"});
    Insert(1, 1, {"SDHC", "--sd-version", "2"});
    ASSERT_EQ(Lib().ZUCardStatus(sd.get(), cs, 32), 1);
    EXPECT_LE(cs[0], 3);
    // Older firmware does not know the command.
    Handle old = OpenFor(world, Itf::UsbStor, ReaderInst("r2"));
    EXPECT_EQ(Lib().ZUCardStatus(old.get(), cs, 32), 0);
}

TEST_F(LibraryCard, DriveIndexesOfMountedVolumes) {
    Init();
    Plug(1, 1);
    Plug(1, 2);
    // This card goes in first and so gets the first drive, 3, although its reader was plugged in
    // second. Indexes are shared by all readers, which is why those of r1 must be higher.
    Insert(1, 2, {"CF"});
    Insert(1, 1, {"SD"});
    Insert(1, 1, {"MS"});
    const JsonValue r = ShowReader(world, "r1");
    const auto sdDrive = static_cast<uint32_t>(r["luns"][2]["card"]["drive_index"].Num());
    const auto msDrive = static_cast<uint32_t>(r["luns"][3]["card"]["drive_index"].Num());
    EXPECT_EQ(ShowReader(world, "r2")["luns"][0]["card"]["drive_index"].Num(), 3);  // D:
    EXPECT_NE(sdDrive, msDrive);
    EXPECT_GT(sdDrive, 3u);
    Handle disk = Open(Itf::UsbDisk, 2);  // r1, LUN 2
    EXPECT_EQ(Lib().ZUGetPath(disk.get()), sdDrive);
    Handle stor = StorLun(0);
    uint8_t table[32];
    ASSERT_EQ(Lib().ZUGetLunDrive(stor.get(), table, 32), 1);
    // One entry for each drive letter, holding the LUN behind it. Drives that are not on this
    // reader give 0xFF, including number 3, which belongs to r2. The channel is addressed to LUN
    // 0, yet the table covers LUNs 2 and 3.
    for (uint32_t i = 0; i < 26; ++i) {
        const uint8_t want = i == sdDrive ? 2 : i == msDrive ? 3 : 0xFF;
        EXPECT_EQ(table[i], want) << i;
    }
    Sim({"remove", world.Dir(), "--hub", "1", "--port", "1", "--card", "SD"});
    // 0xFF is also the answer of a LUN that has no mounted volume any more.
    EXPECT_EQ(Lib().ZUGetPath(disk.get()), 0xFFu);
}

TEST_F(LibraryCard, AnotherCardInTheSlotIsAnotherImage) {
    Init();
    Plug(1, 1);
    Insert(1, 1, {"SD"});
    Handle h = StorLun(2);
    std::vector<uint8_t> ones(512, 0xFF), back(512);
    // Marks the first card, so that its data could be recognised if the second insertion brought
    // the same image back.
    ASSERT_EQ(Lib().ZUWrite10(h.get(), 5, 1, ones.data(), 512), 1);
    Sim({"remove", world.Dir(), "--hub", "1", "--port", "1", "--card", "SD"});
    EXPECT_EQ(Lib().ZURead10(h.get(), 5, 1, back.data(), 512), 0);
    Insert(1, 1, {"SD"});
    // The read goes through the channel opened for the first card. Zeros at sector 5 mean that
    // neither the old image nor old data held by the channel is used.
    ASSERT_EQ(Lib().ZURead10(h.get(), 5, 1, back.data(), 512), 1);
    EXPECT_EQ(back, std::vector<uint8_t>(512, 0));
}

}  // namespace
}  // namespace qmv::simtest
