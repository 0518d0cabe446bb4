// Chip memories, registers and resets of the simulated readers.

#include <functional>
#include <regex>

#include "SimTestSupport.h"
#include "sim/ChipImages.h"

namespace qmv::simtest {
namespace {

class LibraryChip : public SimTest {
protected:
    Handle Chip(const std::string& id) {
        const std::string model = ShowReader(world, id)["model"].Str();
        const bool disk = model == "disk-only";
        Handle h = OpenFor(world, disk ? Itf::UsbDisk : Itf::UsbStor, ReaderInst(id));
        EXPECT_TRUE(h) << id;
        return h;
    }
    // Waits until the reader is back on the bus after a reset and opens it.
    Handle Back(const std::string& id) {
        Handle h;
        EXPECT_TRUE(Eventually([&] {
            // While the reader is away it has no instance yet.
            const std::string inst = ShowReader(world, id)["instance"].Str();
            if (inst.empty()) {
                return false;
            }
            h = OpenFor(world, Itf::UsbStor, static_cast<DevInst>(std::stoul(inst, nullptr, 16)));
            return static_cast<bool>(h);
        }));
        return h;
    }
    uint8_t Reg(ZUHANDLE h, uint16_t a) {
        uint8_t b[16] = {};
        EXPECT_EQ(Lib().ZUReadMem(h, a, 1, b, 16), 1) << std::hex << a;
        return b[0];
    }
    void SetReg(ZUHANDLE h, uint16_t a, uint8_t v) {
        uint8_t b[16] = {v};
        EXPECT_EQ(Lib().ZUWriteMem(h, a, 1, b, 16), 1) << std::hex << a;
    }
    static uint16_t Pid(ZUHANDLE h) {
        const auto s = Status(h);
        return static_cast<uint16_t>(s[2] << 8 | s[3]);
    }
    static uint16_t Vid(ZUHANDLE h) {
        const auto s = Status(h);
        return static_cast<uint16_t>(s[0] << 8 | s[1]);
    }
    // The reader's USB device node in the world's sysfs.
    std::string UsbNode(const std::string& id) {
        return world.Sys() + "/" + ShowReader(world, id)["path"].Str();
    }
    // "vvvv:pppp" as sysfs idVendor and idProduct give them.
    std::string SysfsIds(const std::string& id) {
        const std::string node = UsbNode(id);
        return Trimmed(ReadText(node + "/idVendor")) + ":" + Trimmed(ReadText(node + "/idProduct"));
    }
    // The same from the device descriptor (little-endian at bytes 8 and 10).
    std::string DescriptorIds(const std::string& id) {
        const std::string d = ReadText(UsbNode(id) + "/descriptors");
        if (d.size() < 12) {
            return "";
        }
        char text[16];
        std::snprintf(text, sizeof(text), "%02x%02x:%02x%02x", static_cast<uint8_t>(d[9]),
                      static_cast<uint8_t>(d[8]), static_cast<uint8_t>(d[11]),
                      static_cast<uint8_t>(d[10]));
        return text;
    }
    // Writes the first bytes of the EEPROM; the rest of 128 bytes blank.
    static void WriteEepromHead(ZUHANDLE h, std::vector<uint8_t> head) {
        head.resize(128, 0xFF);
        ASSERT_EQ(Lib().ZUWriteEeprom(h, 128, head.data(), 128), 1);
    }
    std::array<uint8_t, 16> Efuse(const std::string& id) {
        std::array<uint8_t, 16> e{};
        const std::string f = ReadText(ShowReader(world, id)["files"]["efuse"].Str());
        std::memcpy(e.data(), f.data(), std::min<size_t>(f.size(), 16));
        return e;
    }
};

TEST_F(LibraryChip, EfuseBitsOnlyGoFromOneToZero) {
    Init();
    Plug(1, 1);
    Handle h = Chip("r1");
    uint8_t e[16];
    ASSERT_EQ(Lib().ZUReadEfuse(h.get(), 0, 16, e), 1);
    EXPECT_EQ(std::vector<uint8_t>(e, e + 16), std::vector<uint8_t>(16, 0xFF));
    const uint8_t first[4] = {0xF0, 0x5A, 0xFF, 0x00};
    ASSERT_EQ(Lib().ZUWriteEfuse(h.get(), 0, 4, first), 1);
    // Setting a programmed bit back to 1 is not possible: 0xF0 | 0x0F stays 0xF0 & 0x0F.
    const uint8_t second[4] = {0x0F, 0xFF, 0xFE, 0xFF};
    ASSERT_EQ(Lib().ZUWriteEfuse(h.get(), 0, 4, second), 1);
    ASSERT_EQ(Lib().ZUReadEfuse(h.get(), 0, 4, e), 1);
    EXPECT_EQ(e[0], 0x00);
    EXPECT_EQ(e[1], 0x5A);
    EXPECT_EQ(e[2], 0xFE);
    EXPECT_EQ(e[3], 0x00);
    EXPECT_EQ(Efuse("r1")[1], 0x5A);
    EXPECT_EQ(Lib().ZUReadEfuse(h.get(), 8, 9, e), 0);  // beyond the 16 bytes
    uint8_t ldo[1];
    ASSERT_EQ(Lib().ZUReadLdo(h.get(), ldo, 1), 1);
    EXPECT_EQ(ldo[0], 0x0A);
    ASSERT_EQ(Lib().ZUWriteLdo(h.get(), 0x0F), 1);
    ASSERT_EQ(Lib().ZUReadLdo(h.get(), ldo, 1), 1);
    EXPECT_EQ(ldo[0], 0x0F);
}

TEST_F(LibraryChip, The6720FamilyProgramsEfuseThroughRegisters) {
    Init();
    Plug(1, 1, "vkl6720");
    Handle h = Chip("r1");
    EXPECT_EQ(Status(h.get())[7], 0x3C);
    auto waitIdle = [&] {
        for (int i = 0; i < 64; ++i) {
            if ((Reg(h.get(), 0xFE7D) & 0x80) == 0) {
                return true;
            }
        }
        return false;
    };
    auto readByte = [&](uint8_t i) {
        SetReg(h.get(), 0xFE7D, static_cast<uint8_t>(0x80 + i));
        EXPECT_TRUE(waitIdle());
        return Reg(h.get(), 0xFE7E);
    };
    auto program = [&](uint8_t i, uint8_t v) {
        SetReg(h.get(), 0xFE7E, v);
        SetReg(h.get(), 0xFE7D, static_cast<uint8_t>(0xA0 + i));
        EXPECT_TRUE(waitIdle());
    };
    auto control = [&](uint8_t v) {
        SetReg(h.get(), 0xFE41, v);
        SetReg(h.get(), 0xFE40, 0x02);
        for (const int b : {0x00, 0x00, 0x01}) {
            SetReg(h.get(), 0xFE42, static_cast<uint8_t>(b));
        }
        SetReg(h.get(), 0xFE40, 0x0C);
        for (const int b : {0x00, 0x00, 0x01}) {
            SetReg(h.get(), 0xFE42, static_cast<uint8_t>(b));
        }
    };
    // A command reports busy once before it is done.
    SetReg(h.get(), 0xFE7D, 0x83);
    EXPECT_EQ(Reg(h.get(), 0xFE7D) & 0x80, 0x80);
    EXPECT_EQ(Reg(h.get(), 0xFE7D) & 0x80, 0);
    EXPECT_EQ(readByte(3), 0xFF);
    // Without the programming voltage nothing changes.
    program(3, 0x3C);
    EXPECT_EQ(readByte(3), 0xFF);
    control(0xB8);
    SetReg(h.get(), 0xFD7A, 0xFC);
    program(3, 0x3C);
    program(4, 0xA5);
    SetReg(h.get(), 0xFD7A, 0xFF);
    control(0x38);
    EXPECT_EQ(readByte(3), 0x3C);
    EXPECT_EQ(readByte(4), 0xA5);
    EXPECT_EQ(Efuse("r1")[3], 0x3C);
    // Once the sequence is over, programming has no effect again.
    program(4, 0x00);
    EXPECT_EQ(readByte(4), 0xA5);
}

TEST_F(LibraryChip, EepromKeepsWhatIsWritten) {
    Init();
    Plug(1, 1);
    Handle h = Chip("r1");
    std::vector<uint8_t> block(511, 0xFF), image(128), back(128);
    for (size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<uint8_t>(i ^ 0x3C);
        block[i] = image[i];
    }
    ASSERT_EQ(Lib().ZUWriteEeprom(h.get(), 511, block.data(), 511), 1);
    ASSERT_EQ(Lib().ZUWriteEeprom(h.get(), 128, image.data(), 128), 1);
    ASSERT_EQ(Lib().ZUReadEeprom(h.get(), 128, back.data(), 128), 1);
    EXPECT_EQ(back, image);
    EXPECT_EQ(Lib().ZUReadEeprom(h.get(), 128, back.data(), 64), 0);  // buffer too small
    const std::string file = ReadText(ShowReader(world, "r1")["files"]["eeprom"].Str());
    EXPECT_EQ(file.size(), 512u);
    EXPECT_EQ(static_cast<uint8_t>(file[127]), image[127]);
}

// Families 1 and 2: erase, chunked write with read-back, after a switch to ROM code.
TEST_F(LibraryChip, FlashFamiliesOneAndTwoRewriteInRomCode) {
    struct Case {
        const char* model;
        int family;
        uint16_t pid;
    };
    Init();
    int port = 1;
    for (const Case c : {Case{"flash1", 1, 0x0131}, Case{"flash2", 2, 0x0C5F},
                         Case{"default", 1, 0x01C3}, Case{"vkl6720", 2, 0x0320}}) {
        SCOPED_TRACE(c.model);
        const std::string id = Plug(1, port++, c.model);
        auto erase = [&](ZUHANDLE h) {
            return c.family == 1 ? Lib().ZUEraseFlash(h, 1) : Lib().ZUEraseFlash2(h, 1, 0);
        };
        auto write = [&](ZUHANDLE h, uint32_t off, const uint8_t* d, uint32_t n) {
            return c.family == 1 ? Lib().ZUWriteFlash(h, off, n, d, n)
                                 : Lib().ZUWriteFlash2(h, off, n, d, n);
        };
        auto read = [&](ZUHANDLE h, uint32_t off, uint8_t* d, uint32_t n) {
            return c.family == 1 ? Lib().ZUReadFlash(h, off, n, d, n)
                                 : Lib().ZUReadFlash2(h, off, n, d, n);
        };
        Handle h = Chip(id);
        EXPECT_EQ(Pid(h.get()), c.pid);
        EXPECT_EQ(erase(h.get()), 0);  // not while the FLASH code runs
        // The other family's commands are not understood.
        uint8_t probe[16];
        EXPECT_EQ(c.family == 1 ? Lib().ZUReadFlash2(h.get(), 0, 16, probe, 16)
                                : Lib().ZUReadFlash(h.get(), 0, 16, probe, 16),
                  0);
        ASSERT_EQ(read(h.get(), 0, probe, 8), 1);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(probe), 8), "QMVSIMFW");

        uint8_t buf[16];
        ASSERT_EQ(Lib().ZUResetRom(h.get(), buf, 16), 1);
        EXPECT_EQ(Lib().ZUReadStatus(h.get(), buf, 16), 0);  // the old handle is dead
        h = Back(id);
        ASSERT_TRUE(h);
        EXPECT_EQ(Pid(h.get()), 0x0C2D);
        EXPECT_EQ(ShowReader(world, id)["code"].Str(), "rom");

        std::vector<uint8_t> image(10000);
        for (size_t i = 0; i < image.size(); ++i) {
            image[i] = static_cast<uint8_t>((i * 31) >> 3);
        }
        // Without an erase, programming only clears bits.
        ASSERT_EQ(erase(h.get()), 1);
        for (uint32_t off = 0; off < image.size(); off += 4096) {
            const uint32_t n = std::min<uint32_t>(4096, static_cast<uint32_t>(image.size()) - off);
            ASSERT_EQ(write(h.get(), off, image.data() + off, n), 1);
        }
        std::vector<uint8_t> back(image.size());
        for (uint32_t off = 0; off < back.size(); off += 4096) {
            const uint32_t n = std::min<uint32_t>(4096, static_cast<uint32_t>(back.size()) - off);
            ASSERT_EQ(read(h.get(), off, back.data() + off, n), 1);
        }
        EXPECT_EQ(back, image);
        const uint8_t zeros[4] = {0, 0, 0, 0};
        ASSERT_EQ(write(h.get(), 0, zeros, 4), 1);
        const uint8_t ones[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        ASSERT_EQ(write(h.get(), 0, ones, 4), 1);
        ASSERT_EQ(read(h.get(), 0, back.data(), 4), 1);
        EXPECT_EQ(back[0], 0);

        ASSERT_EQ(Lib().ZURst2FlashCode(h.get(), 1), 1);
        h = Back(id);
        ASSERT_TRUE(h);
        EXPECT_EQ(Pid(h.get()), c.pid);
        EXPECT_EQ(ShowReader(world, id)["code"].Str(), "flash");
    }
}

TEST_F(LibraryChip, FamilyOneOffsetsAreSixteenBits) {
    Init();
    Sim({"settings", world.Dir(), "--reset-ms", "0"});
    Plug(1, 1, "flash1");
    Handle h = Chip("r1");
    uint8_t buf[16];
    ASSERT_EQ(Lib().ZUResetRom(h.get(), buf, 16), 1);
    h = Back("r1");
    ASSERT_EQ(Lib().ZUEraseFlash(h.get(), 1), 1);
    const uint8_t data[2] = {0x12, 0x34};
    ASSERT_EQ(Lib().ZUWriteFlash(h.get(), 0x10000, 2, data, 2), 1);
    ASSERT_EQ(Lib().ZUReadFlash(h.get(), 0, 2, buf, 2), 1);
    EXPECT_EQ(buf[0], 0x12);
    EXPECT_EQ(buf[1], 0x34);
}

TEST_F(LibraryChip, FamilyZeroDownloadsInSequencedBlocks) {
    Init();
    Plug(1, 1, "flash0");
    Handle h = Chip("r1");
    uint16_t pid = 0;
    ASSERT_EQ(Lib().ZUDmGetPID(h.get(), &pid), 1);
    EXPECT_EQ(pid, 0x0C4E);
    EXPECT_EQ(Lib().ZUDmEraseFlash(h.get()), 0);  // FLASH code still runs
    ASSERT_EQ(Lib().ZUDmResetRom(h.get()), 1);
    h = Back("r1");
    ASSERT_TRUE(h);
    ASSERT_EQ(Lib().ZUDmGetPID(h.get(), &pid), 1);
    EXPECT_EQ(pid, 0x0C2D);
    ASSERT_EQ(Lib().ZUDmEraseFlash(h.get()), 1);

    std::vector<uint8_t> image(9000);
    for (size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    auto pass = [&](bool verify, const std::vector<uint8_t>& img) {
        uint8_t seq = 0;
        for (size_t off = 0; off < img.size(); off += 4096, ++seq) {
            const size_t n = std::min<size_t>(4096, img.size() - off);
            std::vector<uint8_t> block(n + 1);
            block[0] = seq;
            std::memcpy(block.data() + 1, img.data() + off, n);
            const int rc = verify ? Lib().ZUDmVerifyFlashWithRetry(h.get(), block.data(),
                                                                   static_cast<uint32_t>(n + 1))
                                  : Lib().ZUDmWriteFlashWithRetry(h.get(), block.data(),
                                                                  static_cast<uint32_t>(n + 1));
            if (rc != 1) {
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(pass(false, image));
    EXPECT_TRUE(pass(true, image));
    std::vector<uint8_t> other = image;
    other[5000] ^= 1;
    EXPECT_FALSE(pass(true, other));
    // A block out of sequence is refused.
    const uint8_t stray[3] = {7, 1, 2};
    EXPECT_EQ(Lib().ZUDmWriteFlash(h.get(), stray, 3), 0);
    const std::string flash = ReadText(ShowReader(world, "r1")["files"]["flash"].Str());
    EXPECT_EQ(flash.compare(0, image.size(), std::string(image.begin(), image.end())), 0);

    ASSERT_EQ(Lib().ZUDmResetFlash(h.get()), 1);
    h = Back("r1");
    ASSERT_EQ(Lib().ZUDmGetPID(h.get(), &pid), 1);
    EXPECT_EQ(pid, 0x0C4E);
}

// After a reset into its FLASH code a USB reader enumerates with the IDs of
// the information block at the start of its EEPROM, when the block has its
// signature and neither ID is 0x0000 or 0xFFFF.
TEST_F(LibraryChip, TheFlashCodeTakesItsIdsFromAValidEepromBlock) {
    struct Case {
        const char* name;
        std::vector<uint8_t> head;
        const char* ids;  // after the reset
        uint16_t vid, pid;
    };
    const Case cases[] = {
        {"valid block", {0x55, 0xAA, 0x2C, 0x4E, 0x07, 0x77}, "2c4e:0777", 0x2C4E, 0x0777},
        {"no signature", {0x00, 0x00, 0x2C, 0x4E, 0x07, 0x77}, "1a2b:01c3", 0x1A2B, 0x01C3},
        {"signature reversed", {0xAA, 0x55, 0x2C, 0x4E, 0x07, 0x77}, "1a2b:01c3", 0x1A2B, 0x01C3},
        {"blank vendor ID", {0x55, 0xAA, 0xFF, 0xFF, 0x07, 0x77}, "1a2b:01c3", 0x1A2B, 0x01C3},
        {"zero vendor ID", {0x55, 0xAA, 0x00, 0x00, 0x07, 0x77}, "1a2b:01c3", 0x1A2B, 0x01C3},
        {"blank product ID", {0x55, 0xAA, 0x2C, 0x4E, 0xFF, 0xFF}, "1a2b:01c3", 0x1A2B, 0x01C3},
        {"zero product ID", {0x55, 0xAA, 0x2C, 0x4E, 0x00, 0x00}, "1a2b:01c3", 0x1A2B, 0x01C3},
    };
    Init({"--ports", "8"});
    Sim({"settings", world.Dir(), "--reset-ms", "0"});
    int port = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = Plug(1, port++);
        Handle h = Chip(id);
        WriteEepromHead(h.get(), c.head);
        EXPECT_EQ(SysfsIds(id), "1a2b:01c3");  // nothing changes before the reset
        uint8_t buf[16];
        ASSERT_EQ(Lib().ZUSwReset(h.get(), buf, 16), 1);
        h = Back(id);
        ASSERT_TRUE(h);
        EXPECT_EQ(ShowReader(world, id)["code"].Str(), "flash");
        EXPECT_EQ(SysfsIds(id), c.ids);
        EXPECT_EQ(DescriptorIds(id), c.ids);
        EXPECT_EQ(Vid(h.get()), c.vid);
        EXPECT_EQ(Pid(h.get()), c.pid);
        uint16_t pid = 0;
        ASSERT_EQ(Lib().ZUDmGetPID(h.get(), &pid), 1);
        EXPECT_EQ(pid, c.pid);
        const JsonValue r = ShowReader(world, id);
        EXPECT_EQ(r["vid"].Str() + ":" + r["pid"].Str(), c.ids);
    }
}

// The ROM code keeps the built-in IDs; each start of the FLASH code reads the
// EEPROM again, so a blanked EEPROM brings the --usb-device IDs back. A reader
// plugged anew is a new reader with a fresh EEPROM: the model's IDs.
TEST_F(LibraryChip, EepromIdsHoldOnlyInTheFlashCodeAndUntilTheEepromChanges) {
    Init();
    Sim({"settings", world.Dir(), "--reset-ms", "0"});
    const std::string id = Trimmed(Sim({"plug", world.Dir(), "--hub", "1", "--port", "1", "--model",
                                        "default", "--usb-device", "1234:5678"}));
    Handle h = Chip(id);
    WriteEepromHead(h.get(), {0x55, 0xAA, 0x2C, 0x4E, 0x07, 0x77});
    uint8_t buf[16];
    ASSERT_EQ(Lib().ZUResetRom(h.get(), buf, 16), 1);
    h = Back(id);
    ASSERT_TRUE(h);
    EXPECT_EQ(SysfsIds(id), "1234:0c2d");
    ASSERT_EQ(Lib().ZURst2FlashCode(h.get(), 1), 1);
    h = Back(id);
    ASSERT_TRUE(h);
    EXPECT_EQ(SysfsIds(id), "2c4e:0777");
    WriteEepromHead(h.get(), {});
    EXPECT_EQ(SysfsIds(id), "2c4e:0777");
    ASSERT_EQ(Lib().ZUSwReset(h.get(), buf, 16), 1);
    h = Back(id);
    ASSERT_TRUE(h);
    EXPECT_EQ(SysfsIds(id), "1234:5678");

    WriteEepromHead(h.get(), {0x55, 0xAA, 0x2C, 0x4E, 0x07, 0x77});
    h.Reset();
    Sim({"unplug", world.Dir(), "--hub", "1", "--port", "1"});
    const std::string fresh = Plug(1, 1);
    EXPECT_NE(fresh, id);
    EXPECT_EQ(SysfsIds(fresh), "1a2b:01c3");
    h = Chip(fresh);
    ASSERT_EQ(Lib().ZUSwReset(h.get(), buf, 16), 1);
    h = Back(fresh);
    ASSERT_TRUE(h);
    EXPECT_EQ(SysfsIds(fresh), "1a2b:01c3");
}

// The example images go into a family-1 reader the way the station programs
// one: FLASH erased and written in ROM code, the EEPROM at any time; after
// the reset into the FLASH code `show` reads both serial numbers back.
TEST_F(LibraryChip, AReaderProgrammedWithTheExampleImagesShowsTheirSerials) {
    sim::ExampleImages images;
    ASSERT_EQ(sim::MakeExampleImages(sim::kExampleFlashSize, images), "");
    Init();
    Sim({"settings", world.Dir(), "--reset-ms", "0"});
    const std::string id = Plug(1, 1);
    Handle h = Chip(id);
    uint8_t buf[16];
    ASSERT_EQ(Lib().ZUResetRom(h.get(), buf, 16), 1);
    h = Back(id);
    ASSERT_TRUE(h);
    ASSERT_EQ(Lib().ZUEraseFlash(h.get(), 1), 1);
    auto* flash = reinterpret_cast<const uint8_t*>(images.flash.data());
    for (uint32_t off = 0; off < images.flash.size(); off += 4096) {
        const auto n = std::min<uint32_t>(4096, static_cast<uint32_t>(images.flash.size()) - off);
        ASSERT_EQ(Lib().ZUWriteFlash(h.get(), off, n, flash + off, n), 1);
    }
    auto* eeprom = reinterpret_cast<const uint8_t*>(images.eeprom.data());
    ASSERT_EQ(Lib().ZUWriteEeprom(h.get(), 128, eeprom, 128), 1);
    ASSERT_EQ(Lib().ZURst2FlashCode(h.get(), 1), 1);
    h = Back(id);
    ASSERT_TRUE(h);
    const JsonValue r = ShowReader(world, id);
    EXPECT_EQ(r["code"].Str(), "flash");
    EXPECT_EQ(r["flash_serial"].Str(), "SN000000");
    EXPECT_EQ(r["eeprom_serial"].Str(), "EE000000");
    EXPECT_EQ(SysfsIds(id), "1a2b:01c3");
}

TEST_F(LibraryChip, AResetTakesTheReaderOffTheBusAndBringsItBack) {
    Init();
    Plug(1, 2);
    Insert(1, 2, {"SD"});
    const JsonValue before = ShowReader(world, "r1");
    const std::string usbNode = world.Sys() + "/" + before["path"].Str();
    const std::string lunNode = before["luns"][2]["node"].Str();
    Handle h = Chip("r1");
    uint8_t buf[16];
    ASSERT_EQ(Lib().ZUSwReset(h.get(), buf, 16), 1);
    EXPECT_EQ(Lib().ZUReadStatus(h.get(), buf, 16), 0);
    // The process's clock brings it back without anyone asking.
    EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(usbNode + "/idProduct"); }));
    Handle again = Back("r1");
    ASSERT_TRUE(again);
    const JsonValue after = ShowReader(world, "r1");
    EXPECT_EQ(after["code"].Str(), "flash");  // the boot flag starts the FLASH code
    EXPECT_EQ(after["instance"].Str(), before["instance"].Str());  // same port, same node
    EXPECT_NE(after["luns"][2]["node"].Str(), lunNode);            // a new SCSI host
    EXPECT_GT(after["generation"].Num(), before["generation"].Num());
    EXPECT_EQ(after["resets"].Num(), 1);
    EXPECT_NE(Trimmed(ReadText(usbNode + "/devnum")), "2");
    // The card is still in and mounted again.
    EXPECT_EQ(after["luns"][2]["card"]["kind"].Str(), "SD");
    EXPECT_NE(ReadText(world.Path("mountinfo")).find(after["luns"][2]["card"]["volume"].Str()),
              std::string::npos);
}

// A reset reader's node waits off the bus and comes back with what its
// return changes rewritten (the device number, the IDs of the code it came
// back with, a new SCSI host, the cards put in or taken out meanwhile): the
// very node a build of the reader gives, as after a return whose parked node
// was lost, but for the numbers that are new at each return.
TEST_F(LibraryChip, AReaderBackFromAResetHasTheNodeABuildWouldGiveIt) {
    struct Case {
        const char* name;
        std::vector<std::string> init;
        const char* model;
        bool pcie;
    };
    const Case cases[] = {
        {"USB 2.0 hub", {}, "default", false},
        {"camera behind a USB 1.1 hub", {"--usb11"}, "composite", false},
        {"PCIe slot", {}, "pcie", true},
    };
    // Every file and folder of a node, the numbers of the SCSI host and the
    // device number left out.
    auto tree = [](const std::string& node) {
        std::map<std::string, std::string> out;
        for (const auto& [rel, content] : Snapshot(node)) {
            std::string name = std::regex_replace(rel, std::regex("host[0-9]+"), "hostH");
            name = std::regex_replace(name, std::regex("target[0-9]+:"), "targetH:");
            name = std::regex_replace(name, std::regex("/[0-9]+:0:0:"), "/H:0:0:");
            out[name] = name == "/devnum" ? "" : content;
        }
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(world.Dir());
        Init(c.init);
        // Away for a moment of real time (the tests run 1000 times faster).
        Sim({"settings", world.Dir(), "--reset-ms", "300000"});
        const std::vector<std::string> at =
            c.pcie ? std::vector<std::string>{"--slot", "2"}
                   : std::vector<std::string>{"--hub", "1", "--port", "2"};
        auto tool = [&](std::vector<std::string> args) {
            args.insert(args.begin() + 1, world.Dir());
            args.insert(args.begin() + 2, at.begin(), at.end());
            Sim(args);
        };
        const std::string id = Trimmed(
            c.pcie ? Sim({"plug-pcie", world.Dir(), "--slot", "2", "--model", c.model})
                   : Sim({"plug", world.Dir(), "--hub", "1", "--port", "2", "--model", c.model}));
        tool({"insert", "--card", "SD"});
        auto open = [&] {
            return OpenFor(world, c.pcie ? Itf::PcieStor : Itf::UsbStor, ReaderInst(id));
        };
        auto resetAndWait = [&](const std::function<void()>& whileAway) {
            Handle h = open();
            ASSERT_TRUE(h);
            uint8_t buf[16];
            ASSERT_EQ(Lib().ZUSwReset(h.get(), buf, 16), 1);
            whileAway();
            ASSERT_TRUE(Eventually([&] { return ShowReader(world, id)["present"].Bool(); }));
        };
        {
            Handle h = open();
            ASSERT_TRUE(h);
            WriteEepromHead(h.get(), {0x55, 0xAA, 0x2C, 0x4E, 0x07, 0x77});
        }
        const std::string node = world.Sys() + "/" + ShowReader(world, id)["path"].Str();
        const std::string devnum = ReadText(node + "/devnum");
        // A mark in the node tells whether the node that comes back is the
        // one that left.
        const std::string mark = node + "/mark";
        { std::ofstream(mark) << "left the bus"; }
        resetAndWait([&] {
            tool({"remove", "--card", "SD"});
            tool({"insert", "--card", "SD", "--wp", "--capacity-mb", "16"});
        });
        EXPECT_TRUE(std::filesystem::remove(mark));  // moved aside and back
        const auto unparked = tree(node);
        if (!c.pcie) {
            EXPECT_NE(ReadText(node + "/devnum"), devnum);
            EXPECT_EQ(SysfsIds(id), "2c4e:0777");
        }

        { std::ofstream(mark) << "left the bus"; }
        resetAndWait([&] { std::filesystem::remove_all(world.Sys() + "/.away/" + id); });
        EXPECT_FALSE(std::filesystem::exists(mark));  // built anew
        EXPECT_EQ(tree(node), unparked);
        EXPECT_TRUE(std::filesystem::is_empty(world.Sys() + "/.away"));
    }
}

TEST_F(LibraryChip, AReaderAwayAfterAResetIsGoneFromTheBus) {
    Init();
    Sim({"settings", world.Dir(), "--reset-ms", "100000000"});
    Plug(1, 2);
    Insert(1, 2, {"SD"});
    const std::string usbNode = world.Sys() + "/" + ShowReader(world, "r1")["path"].Str();
    Handle h = Chip("r1");
    ASSERT_EQ(Lib().ZURst2FlashCode(h.get(), 0), 1);
    EXPECT_FALSE(std::filesystem::exists(usbNode));
    EXPECT_FALSE(std::filesystem::exists(world.Sys() + "/bus/usb/devices/1-2"));
    EXPECT_FALSE(Open(Itf::UsbDisk, 0));
    EXPECT_FALSE(Open(Itf::UsbStor, 0));
    const JsonValue r = ShowReader(world, "r1");
    EXPECT_FALSE(r["present"].Bool());
    EXPECT_GT(r["returns_in_ms"].Num(), 0);
    EXPECT_EQ(ReadText(world.Path("mountinfo")).find("volumes"), std::string::npos);
    // The port stays taken while the reader is away.
    EXPECT_NE(RunSim({"plug", world.Dir(), "--hub", "1", "--port", "2"}).status, 0);
}

TEST_F(LibraryChip, TheBootFlagDecidesWhereASoftwareResetLands) {
    Init();
    Sim({"settings", world.Dir(), "--reset-ms", "0"});
    Plug(1, 1, "flash1");
    Handle h = Chip("r1");
    EXPECT_EQ(Reg(h.get(), 0xFE3A) & 1, 1);
    SetReg(h.get(), 0xFE3A, static_cast<uint8_t>(Reg(h.get(), 0xFE3A) & ~1));
    uint8_t buf[16];
    ASSERT_EQ(Lib().ZUSwReset(h.get(), buf, 16), 1);
    h = Back("r1");
    EXPECT_EQ(Pid(h.get()), 0x0C2D);
    EXPECT_EQ(Reg(h.get(), 0xFE3A) & 1, 0);
    // An erased FLASH has no code to start.
    ASSERT_EQ(Lib().ZUEraseFlash(h.get(), 1), 1);
    ASSERT_EQ(Lib().ZURst2FlashCode(h.get(), 1), 1);
    h = Back("r1");
    EXPECT_EQ(Pid(h.get()), 0x0C2D);
    EXPECT_EQ(Status(h.get())[7], 0x3B);  // the ROM code keeps the chip's family byte
}

TEST_F(LibraryChip, ErrorCounterRegistersFollowTheProductId) {
    Init();
    struct Case {
        const char* model;
        uint16_t count, reset;
        uint8_t resetValue;
    };
    int port = 1;
    for (const Case c :
         {Case{"default", 0xFE30, 0xFE34, 0x10}, Case{"flash0", 0xFE21, 0xFE25, 0x11},
          Case{"flash2", 0xFE21, 0xFE25, 0x11}}) {
        SCOPED_TRACE(c.model);
        const std::string id = Plug(1, port, c.model);
        Insert(1, port, {"SD", "--bad"});
        ++port;
        Handle h = Chip(id);
        ASSERT_EQ(Lib().ZUSetScsiOpLun(h.get(),
                                       ShowReader(world, id)["model"].Str() == "default" ? 2 : 0),
                  1);
        std::vector<uint8_t> s(512);
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(Lib().ZURead10(h.get(), 0, 1, s.data(), 512), 1);
        }
        uint8_t count[2];
        ASSERT_EQ(Lib().ZUReadMem(h.get(), c.count, 2, count, 2), 1);
        EXPECT_EQ(count[0] | count[1] << 8, 3);
        SetReg(h.get(), c.reset, c.resetValue);
        ASSERT_EQ(Lib().ZUReadMem(h.get(), c.count, 2, count, 2), 1);
        EXPECT_EQ(count[0] | count[1] << 8, 0);
    }
}

TEST_F(LibraryChip, ModeSelectAndAutoDelinkRegisters) {
    Init();
    Plug(1, 1, "led");
    Plug(1, 2, "vkl6720");
    Plug(1, 3);
    Handle led = Chip("r1");
    SetReg(led.get(), 0xFE60, 0x80);
    EXPECT_EQ(Reg(led.get(), 0xFE60), 0xC6);
    SetReg(led.get(), 0xFE60, 0x00);
    EXPECT_EQ(Reg(led.get(), 0xFE60), 0x00);
    EXPECT_EQ(Reg(led.get(), 0xFE47) & 0x03, 0x03);
    Handle xtal = Chip("r2");
    EXPECT_EQ(Reg(xtal.get(), 0xFE7B) & 0x80, 0);
    EXPECT_EQ(Reg(xtal.get(), 0xFE70) & 0x03, 0x03);
    SetReg(xtal.get(), 0xFE70, static_cast<uint8_t>(Reg(xtal.get(), 0xFE70) & 0xFC));
    EXPECT_EQ(Reg(xtal.get(), 0xFE70) & 0x03, 0);
    Handle plain = Chip("r3");
    EXPECT_EQ(Reg(plain.get(), 0xFE7B) & 0x80, 0x80);
    SetReg(plain.get(), 0xFE60, 0x80);
    EXPECT_EQ(Reg(plain.get(), 0xFE60), 0x80);  // no mode strap on this chip
    uint8_t b[4];
    EXPECT_EQ(Lib().ZUReadMem(plain.get(), 0xFFFF, 2, b, 4), 0);  // beyond the register space
}

TEST_F(LibraryChip, TheLedLightsByRegistersOrByCommand) {
    Init();
    Plug(1, 1, "led");
    Plug(1, 2, "led-b");
    Sim({"plug-pcie", world.Dir(), "--slot", "1"});
    struct Case {
        const char* id;
        uint16_t set[4];
    };
    for (const Case c : {Case{"r1", {0xD0B8, 0xD0BF, 0xD0B4, 0x0050}},
                         Case{"r2", {0xD175, 0xD17F, 0xD171, 0x0050}}}) {
        SCOPED_TRACE(c.id);
        Handle h = Chip(c.id);
        uint8_t saved[5];
        for (int i = 0; i < 4; ++i) {
            saved[i] = Reg(h.get(), c.set[i]);
            EXPECT_NE(saved[i], 0);
        }
        saved[4] = Reg(h.get(), 0xFD58);
        EXPECT_EQ(saved[4] & 1, 1);
        // Clearing bit 0 alone does not light it while the firmware owns the pin.
        SetReg(h.get(), 0xFD58, static_cast<uint8_t>(saved[4] & ~1));
        EXPECT_EQ(ShowReader(world, c.id)["led"].Str(), "off");
        for (const uint16_t a : c.set) {
            SetReg(h.get(), a, 0);
        }
        EXPECT_EQ(ShowReader(world, c.id)["led"].Str(), "on");
        for (int i = 0; i < 4; ++i) {
            SetReg(h.get(), c.set[i], saved[i]);
        }
        SetReg(h.get(), 0xFD58, saved[4]);
        EXPECT_EQ(ShowReader(world, c.id)["led"].Str(), "off");
    }
    Handle pcie = Open(Itf::PcieStor, 0);
    ASSERT_EQ(Lib().ZUSetLed(pcie.get(), 1, 1), 1);
    EXPECT_EQ(ShowReader(world, "r3")["led"].Str(), "on");
    EXPECT_EQ(Trimmed(Sim({"led", world.Dir(), "--slot", "1"})), "on");
    ASSERT_EQ(Lib().ZUSetLed(pcie.get(), 0, 0), 1);
    EXPECT_EQ(ShowReader(world, "r3")["led"].Str(), "off");
}

TEST_F(LibraryChip, TheHidButtonIsBitOneOfTheGpioRegister) {
    Init();
    Plug(1, 1, "hid");
    Handle h = Chip("r1");
    EXPECT_EQ(Status(h.get())[7], 0x01);
    EXPECT_EQ(Reg(h.get(), 0xFD58) & 0x02, 0x02);
    Sim({"button", world.Dir(), "--hub", "1", "--port", "1", "press"});
    EXPECT_EQ(Reg(h.get(), 0xFD58) & 0x02, 0);
    Sim({"button", world.Dir(), "--hub", "1", "--port", "1", "release"});
    EXPECT_EQ(Reg(h.get(), 0xFD58) & 0x02, 0x02);
}

}  // namespace
}  // namespace qmv::simtest
