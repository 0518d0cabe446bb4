// qmv-sim through its command line: every command, its effect on the world
// and on `show`, and errors that leave the world as it was.

#include <sys/stat.h>

#include "SimTestSupport.h"

namespace qmv::simtest {
namespace {

class QmvSimTool : public SimTest {};

std::string Attr(const TempWorld& w, const std::string& rel) {
    return Trimmed(ReadText(w.Sys() + "/" + rel));
}

TEST_F(QmvSimTool, InitBuildsRootHubsAndAnEmptyLine) {
    Init({"--hubs", "2", "--ports", "4"});
    for (const std::string hub : {"usb1", "usb2"}) {
        const std::string dev = "bus/usb/devices/" + hub;
        EXPECT_EQ(Attr(world, dev + "/bDeviceClass"), "09");
        EXPECT_EQ(Attr(world, dev + "/maxchild"), "4");
        EXPECT_EQ(Attr(world, dev + "/speed"), "480");
        EXPECT_EQ(Attr(world, dev + "/version"), " 2.00");
    }
    const JsonValue s = Show(world);
    ASSERT_EQ(s["hubs"].Size(), 2u);
    EXPECT_EQ(s["hubs"][1]["name"].Str(), "usb2");
    EXPECT_EQ(s["hubs"][1]["ports"].Num(), 4);
    EXPECT_EQ(s["hubs"][0]["port_list"][3]["holds"].Str(), "empty");
    EXPECT_EQ(s["readers"].Size(), 0u);
    EXPECT_EQ(s["settings"]["time_scale"].Num(), 1);
    EXPECT_EQ(s["settings"]["effective_time_scale"].Num(), 1000);  // the environment wins
    // The mount table holds only the machine's own root.
    const std::string mounts = ReadText(world.Path("mountinfo"));
    EXPECT_EQ(std::count(mounts.begin(), mounts.end(), '\n'), 1);
}

TEST_F(QmvSimTool, InitUsb11MakesFullSpeedHubs) {
    Init({"--usb11"});
    EXPECT_EQ(Attr(world, "bus/usb/devices/usb1/speed"), "12");
    EXPECT_EQ(Attr(world, "bus/usb/devices/usb1/version"), " 1.10");
    EXPECT_EQ(Attr(world, "bus/usb/devices/usb1/maxchild"), "7");
    EXPECT_EQ(Show(world)["hubs"][0]["usb"].Str(), "1.1");
}

TEST_F(QmvSimTool, InitRejectsBadArgumentsAndExistingWorlds) {
    struct Case {
        std::vector<std::string> extra;
        std::string message;
    };
    const Case cases[] = {
        {{"--hubs", "0"}, "--hubs"},
        {{"--hubs", "33"}, "--hubs"},
        {{"--ports", "16"}, "--ports"},
        {{"--ports", "x"}, "number"},
        {{"--time-scale", "0"}, "--time-scale"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"init", world.Dir()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const RunResult r = RunSim(args);
        EXPECT_EQ(r.status, 2) << c.message;  // a malformed command line
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(world.Path("world.conf")));
    }
    Init();
    const auto before = Snapshot(world.Dir());
    const RunResult again = RunSim({"init", world.Dir()});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("already a world"), std::string::npos) << again.err;
    EXPECT_EQ(Snapshot(world.Dir()), before);
}

TEST_F(QmvSimTool, PlugInsertRemoveUnplugRoundTrip) {
    Init({"--hubs", "2"});
    EXPECT_EQ(Plug(1, 3), "r1");
    JsonValue r = ShowReader(world, "r1");
    EXPECT_EQ(r["model"].Str(), "default");
    EXPECT_EQ(r["position_key"].Str(), "0x0103");
    EXPECT_EQ(r["vid"].Str(), "1a2b");
    EXPECT_EQ(r["pid"].Str(), "01c3");
    EXPECT_EQ(r["firmware"].Str(), "8e22");
    EXPECT_EQ(r["path"].Str(), "devices/pci0000:00/0000:00:14.0/usb1/1-3");
    EXPECT_EQ(
        r["instance"].Str(), "0x" + [] {
            char b[16];
            std::snprintf(b, sizeof(b), "%08x",
                          DevInstFromPath("devices/pci0000:00/0000:00:14.0/usb1/1-3"));
            return std::string(b);
        }());
    EXPECT_EQ(r["luns"].Size(), 4u);
    EXPECT_TRUE(std::filesystem::is_directory(world.Sys() + "/bus/usb/devices/1-3"));
    for (const char* f : {"efuse", "eeprom", "flash", "registers", "state"}) {
        EXPECT_TRUE(std::filesystem::exists(r["files"][f].Str())) << f;
    }
    EXPECT_EQ(std::filesystem::file_size(r["files"]["efuse"].Str()), 16u);

    Insert(1, 3, {"SD"});
    r = ShowReader(world, "r1");
    const JsonValue card = r["luns"][2]["card"];
    ASSERT_FALSE(card.IsNull());
    EXPECT_EQ(card["kind"].Str(), "SD");
    EXPECT_EQ(card["capacity_mb"].Num(), 1024);
    EXPECT_FALSE(card["wp"].Bool());
    const std::string image = card["image"].Str();
    const std::string volume = card["volume"].Str();
    struct stat st {};
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1024LL * 1024 * 1024);
    EXPECT_LT(st.st_blocks, 64);  // sparse
    EXPECT_TRUE(std::filesystem::is_directory(volume));
    const std::string dev = r["luns"][2]["dev"].Str();
    const std::string mounts = ReadText(world.Path("mountinfo"));
    EXPECT_NE(mounts.find(" " + dev + " / " + volume + " rw,"), std::string::npos) << mounts;
    EXPECT_EQ(Attr(world, "class/block/" + r["luns"][2]["block"].Str() + "/size"), "2097152");

    Sim({"remove", world.Dir(), "--hub", "1", "--port", "3", "--card", "SD"});
    r = ShowReader(world, "r1");
    EXPECT_TRUE(r["luns"][2]["card"].IsNull());
    EXPECT_FALSE(std::filesystem::exists(image));
    EXPECT_FALSE(std::filesystem::exists(volume));
    EXPECT_EQ(ReadText(world.Path("mountinfo")).find(volume), std::string::npos);
    EXPECT_EQ(Attr(world, "class/block/" + r["luns"][2]["block"].Str() + "/size"), "0");

    Sim({"unplug", world.Dir(), "--hub", "1", "--port", "3"});
    EXPECT_EQ(Show(world)["readers"].Size(), 0u);
    EXPECT_FALSE(std::filesystem::exists(world.Sys() + "/bus/usb/devices/1-3"));
    EXPECT_FALSE(
        std::filesystem::exists(world.Sys() + "/devices/pci0000:00/0000:00:14.0/usb1/1-3"));
    EXPECT_FALSE(std::filesystem::exists(world.Path("readers/r1")));
    // The next reader gets a new id.
    EXPECT_EQ(Plug(1, 3), "r2");
}

TEST_F(QmvSimTool, InsertPlacesCardsByKindAndOptions) {
    Init();
    Plug(1, 1);
    struct Case {
        std::vector<std::string> args;
        int lun;
        std::string kind;
        bool wp;
        int64_t sectors;
        int width;
    };
    const Case cases[] = {
        {{"xD"}, 1, "xD", false, 512 * 2048, 8},
        {{"SD WP"}, 2, "SD WP", true, 1024 * 2048, 4},
        {{"MSPRO", "--capacity-mb", "16", "--bus-width", "8"}, 3, "MSPRO", false, 16 * 2048, 8},
        {{"cf", "--sectors", "64", "--wp"}, 0, "CF", true, 64, 16},
    };
    for (const Case& c : cases) {
        Insert(1, 1, c.args);
        const JsonValue card = ShowReader(world, "r1")["luns"][static_cast<size_t>(c.lun)]["card"];
        EXPECT_EQ(card["kind"].Str(), c.kind);
        EXPECT_EQ(card["wp"].Bool(), c.wp) << c.kind;
        EXPECT_EQ(card["sectors"].Num(), static_cast<double>(c.sectors)) << c.kind;
        EXPECT_EQ(card["bus_width"].Num(), c.width) << c.kind;
    }
    // A protected card is mounted read-only.
    EXPECT_NE(ReadText(world.Path("mountinfo")).find("r1-lun0 ro,"), std::string::npos);
    Sim({"remove", world.Dir(), "--hub", "1", "--port", "1", "--lun", "1"});
    Insert(1, 1, {"SM", "--bad"});
    const JsonValue sm = ShowReader(world, "r1")["luns"][1]["card"];
    EXPECT_EQ(sm["kind"].Str(), "SM");
    EXPECT_TRUE(sm["bad"].Bool());
    Sim({"remove", world.Dir(), "--hub", "1", "--port", "1", "--all"});
    const JsonValue r = ShowReader(world, "r1");
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(r["luns"][i]["card"].IsNull());
    }
    EXPECT_EQ(ReadText(world.Path("mountinfo")).find("volumes"), std::string::npos);
}

TEST_F(QmvSimTool, SmartCardsGoIntoTheSmartCardSlot) {
    Init();
    Plug(1, 2, "smartcard");
    Insert(1, 2, {"SLE5542", "--psc", "123456"});
    JsonValue r = ShowReader(world, "r1");
    EXPECT_EQ(r["smart_card"]["kind"].Str(), "SLE5542");
    EXPECT_EQ(r["smart_card"]["psc_tries_left"].Num(), 3);
    Sim({"remove", world.Dir(), "--hub", "1", "--port", "2", "--card", "SLE5542"});
    EXPECT_TRUE(ShowReader(world, "r1")["smart_card"].IsNull());
    Insert(1, 2, {"Smart Card"});
    EXPECT_EQ(ShowReader(world, "r1")["smart_card"]["kind"].Str(), "Smart Card");
}

TEST_F(QmvSimTool, ButtonFaultSettingsAndLed) {
    Init();
    Plug(1, 1, "hid");
    EXPECT_EQ(ShowReader(world, "r1")["button"].Str(), "released");
    Sim({"button", world.Dir(), "--hub", "1", "--port", "1", "press"});
    EXPECT_EQ(ShowReader(world, "r1")["button"].Str(), "pressed");
    Sim({"button", world.Dir(), "--hub", "1", "--port", "1", "release"});
    EXPECT_EQ(ShowReader(world, "r1")["button"].Str(), "released");

    Sim({"fault", world.Dir(), "--hub", "1", "--port", "1", "--op", "ZURead10", "--fail", "3",
         "--delay-ms", "20"});
    Sim({"fault", world.Dir(), "--hub", "1", "--port", "1", "--op", "reset", "--vanish-after",
         "1"});
    JsonValue faults = ShowReader(world, "r1")["faults"];
    EXPECT_EQ(faults["ZURead10.fail"].Num(), 3);
    EXPECT_EQ(faults["ZURead10.delay_ms"].Num(), 20);
    EXPECT_EQ(faults["reset.vanish_after"].Num(), 1);
    Sim({"fault", world.Dir(), "--hub", "1", "--port", "1", "--clear"});
    EXPECT_EQ(ShowReader(world, "r1")["faults"].Size(), 0u);

    Sim({"settings", world.Dir(), "--time-scale", "2.5", "--ready-ms", "10", "--reset-ms", "20"});
    const JsonValue s = Show(world)["settings"];
    EXPECT_EQ(s["time_scale"].Num(), 2.5);
    EXPECT_EQ(s["ready_ms"].Num(), 10);
    EXPECT_EQ(s["reset_ms"].Num(), 20);

    EXPECT_EQ(Trimmed(Sim({"led", world.Dir(), "--hub", "1", "--port", "1"})), "off");
}

TEST_F(QmvSimTool, HubsForeignDevicesAndPcieSlots) {
    Init({"--ports", "4"});
    EXPECT_EQ(Trimmed(Sim({"add-hub", world.Dir(), "--hub", "1", "--port", "2", "--ports", "7"})),
              "2");
    EXPECT_EQ(Trimmed(Sim({"add-hub", world.Dir(), "--hub", "2", "--port", "7", "--usb11"})), "3");
    EXPECT_EQ(Attr(world, "bus/usb/devices/1-2/maxchild"), "7");
    EXPECT_EQ(Attr(world, "bus/usb/devices/1-2.7/speed"), "12");
    EXPECT_EQ(Plug(2, 1), "r1");
    EXPECT_EQ(ShowReader(world, "r1")["path"].Str(),
              "devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2.1");
    EXPECT_EQ(ShowReader(world, "r1")["position_key"].Str(), "0x0201");
    Plug(3, 2);
    EXPECT_EQ(Attr(world, "bus/usb/devices/1-2.7.2/speed"), "12");

    Sim({"plug", world.Dir(), "--hub", "1", "--port", "1", "--usb-device", "2C4E:0A01",
         "--usb-class", "video"});
    EXPECT_EQ(Attr(world, "bus/usb/devices/1-1/idVendor"), "2c4e");
    EXPECT_EQ(Attr(world, "bus/usb/devices/1-1:1.0/bInterfaceClass"), "0e");
    EXPECT_EQ(Show(world)["hubs"][0]["port_list"][0]["usb_device"]["class"].Str(), "video");
    Sim({"unplug", world.Dir(), "--hub", "1", "--port", "1"});
    EXPECT_FALSE(std::filesystem::exists(world.Sys() + "/bus/usb/devices/1-1"));

    // A reader inside a device with foreign IDs.
    Sim({"plug", world.Dir(), "--hub", "1", "--port", "3", "--model", "default", "--usb-device",
         "2c4e:0b02"});
    EXPECT_EQ(Attr(world, "bus/usb/devices/1-3/idProduct"), "0b02");

    EXPECT_EQ(Trimmed(Sim({"plug-pcie", world.Dir(), "--slot", "2"})), "r4");
    const JsonValue p = ShowReader(world, "r4");
    EXPECT_EQ(p["bus"].Str(), "pcie");
    EXPECT_EQ(p["model"].Str(), "pcie");
    EXPECT_EQ(Attr(world, "bus/pci/devices/0000:03:00.0/vendor"), "0x1a2b");
    Sim({"insert", world.Dir(), "--slot", "2", "--card", "MS"});
    EXPECT_EQ(ShowReader(world, "r4")["luns"][1]["card"]["kind"].Str(), "MS");
}

// One string entry of an information block: length of the whole entry,
// 0x03, the characters.
std::string Entry(const std::string& chars) {
    return std::string(1, static_cast<char>(chars.size() + 2)) + '\x03' + chars;
}

// An information block: 0x55 0xAA, IDs 1A2B/01C3, L = 37 + area, the entries.
std::string InfoBlock(const std::string& serial, size_t area = 64) {
    std::string b(256, '\xFF');
    b.replace(0, 6, "\x55\xAA\x1A\x2B\x01\xC3", 6);
    b[8] = static_cast<char>(37 + area);
    std::string a = Entry("QMV Demo") + Entry("Card Reader") + Entry(serial);
    a.resize(area, '\0');
    b.replace(9, area, a);
    return b;
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// `show` reads what each chip holds: the serial numbers of the FLASH block
// (the last one in the FLASH) and of the EEPROM block, and the EFUSE bytes;
// once a reader is unplugged, the list of unplugged readers keeps them. The
// chip files are written directly here, as a programmed reader leaves them.
TEST_F(QmvSimTool, ShowReportsTheSerialNumbersAndEfuseOfEachChip) {
    struct Case {
        const char* name;
        std::optional<std::string> flash, eeprom, efuse;  // unset: as plugged
        const char* flashSerial;
        const char* eepromSerial;
        const char* efuseHex;
    };
    std::string programmed(0x10000, '\xFF');
    programmed.replace(0, 8, "QMVSIMFW");
    programmed.replace(0x1000, 256, InfoBlock("OLD00001"));
    programmed.replace(0x3F00, 256, InfoBlock("SN000123"));
    std::string eeprom = InfoBlock("EE000042").substr(0, 128);
    eeprom.resize(512, '\xFF');
    std::string efuse;
    for (int i = 0; i < 16; ++i) {
        efuse += static_cast<char>(i * 0x11);
    }
    std::string shortArea(0x10000, '\xFF');
    shortArea.replace(0xFF00, 256, InfoBlock("SN000124", 10 + 13 + 9));
    std::string oddBytes(0x10000, '\xFF');
    oddBytes.replace(0xFF00, 256, InfoBlock("SN\xE9"));
    const Case cases[] = {
        {"as plugged", {}, {}, {}, "", "", "ffffffffffffffffffffffffffffffff"},
        {"valid blocks", programmed, eeprom, efuse, "SN000123", "EE000042",
         "00112233445566778899aabbccddeeff"},
        {"no block",
         std::string(0x10000, '\xFF'),
         std::string(512, '\xFF'),
         {},
         "",
         "",
         "ffffffffffffffffffffffffffffffff"},
        {"truncated string area", shortArea, InfoBlock("EE000043").substr(0, 9 + 10 + 13 + 9),
         std::string(16, '\0'), "", "", "00000000000000000000000000000000"},
        {"bytes outside ASCII and control bytes",
         oddBytes,
         InfoBlock("EE\x01"),
         {},
         "SN\xC3\xA9",
         "EE\x01",
         "ffffffffffffffffffffffffffffffff"},
    };
    Init();
    int port = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = Plug(1, port++);
        const JsonValue files = ShowReader(world, id)["files"];
        if (c.flash) {
            WriteFile(files["flash"].Str(), *c.flash);
        }
        if (c.eeprom) {
            WriteFile(files["eeprom"].Str(), *c.eeprom);
        }
        if (c.efuse) {
            WriteFile(files["efuse"].Str(), *c.efuse);
        }
        const JsonValue r = ShowReader(world, id);
        EXPECT_EQ(r["flash_serial"].Str(), c.flashSerial);
        EXPECT_EQ(r["eeprom_serial"].Str(), c.eepromSerial);
        EXPECT_EQ(r["efuse"].Str(), c.efuseHex);
    }
    EXPECT_EQ(Show(world)["unplugged"].Size(), 0u);
    // Unplugged from the last port to the first: the list keeps that order.
    const size_t n = std::size(cases);
    for (size_t i = n; i-- > 0;) {
        Sim({"unplug", world.Dir(), "--hub", "1", "--port", std::to_string(i + 1)});
    }
    const JsonValue gone = Show(world)["unplugged"];
    ASSERT_EQ(gone.Size(), n);
    for (size_t i = 0; i < n; ++i) {
        const Case& c = cases[n - 1 - i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gone[i]["id"].Str(), "r" + std::to_string(n - i));
        EXPECT_EQ(gone[i]["port"].Num(), static_cast<double>(n - i));
        EXPECT_EQ(gone[i]["vid"].Str() + ":" + gone[i]["pid"].Str(), "1a2b:01c3");
        EXPECT_EQ(gone[i]["flash_serial"].Str(), c.flashSerial);
        EXPECT_EQ(gone[i]["eeprom_serial"].Str(), c.eepromSerial);
        EXPECT_EQ(gone[i]["efuse"].Str(), c.efuseHex);
    }
}

TEST_F(QmvSimTool, ModelsKindsAndHelp) {
    const std::string models = Sim({"models"});
    for (const char* m : {"default", "vkl6720", "flash0", "flash1", "flash2", "disk-only",
                          "smartcard", "led", "led-b", "hid", "pcie", "composite", "combo"}) {
        EXPECT_NE(models.find(std::string(m) + " "), std::string::npos) << m;
    }
    const std::string kinds = Sim({"kinds"});
    for (const char* k : {"SDHC", "MSPRO", "SLE5528", "Smart Card"}) {
        EXPECT_NE(kinds.find(k), std::string::npos) << k;
    }
    const RunResult help = RunSim({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("fault WORLD ADDR --op NAME"), std::string::npos);
}

TEST_F(QmvSimTool, ErrorsLeaveTheWorldUnchanged) {
    Init({"--hubs", "2", "--ports", "4"});
    Plug(1, 1);
    Plug(1, 2, "hid");
    Insert(1, 1, {"SD"});
    const std::string w = world.Dir();
    struct Case {
        std::vector<std::string> args;
        std::string message;
        int status;  // 2: malformed command line; 1: refused by the world
    };
    const Case cases[] = {
        {{"plug", w, "--hub", "1", "--port", "1"}, "taken by reader r1", 1},
        {{"plug", w, "--hub", "1", "--port", "3", "--model", "nosuch"}, "unknown model", 2},
        {{"plug", w, "--hub", "9", "--port", "1"}, "no hub 9", 1},
        {{"plug", w, "--hub", "1", "--port", "5"}, "has no port 5", 1},
        {{"plug", w, "--hub", "1", "--port", "3", "--model", "pcie"}, "plug-pcie", 2},
        {{"plug", w, "--hub", "1", "--port", "3", "--usb-device", "zz:1"}, "VID:PID", 2},
        {{"plug", w, "--hub", "1", "--port", "3", "--usb-device", "1:2", "--usb-class", "x"},
         "unknown USB device class",
         2},
        {{"plug-pcie", w, "--slot", "1", "--model", "default"}, "USB reader", 2},
        {{"plug-pcie", w, "--slot", "9"}, "no PCIe slot 9", 2},
        {{"unplug", w, "--hub", "2", "--port", "1"}, "no reader on hub 2 port 1", 1},
        {{"insert", w, "--hub", "1", "--port", "1", "--card", "Floppy"}, "unknown card kind", 2},
        {{"insert", w, "--hub", "1", "--port", "1", "--card", "SIM"}, "no smart-card slot", 1},
        {{"insert", w, "--hub", "1", "--port", "1", "--card", "SDHC"}, "is full", 1},
        {{"insert", w, "--hub", "1", "--port", "1", "--card", "xD", "--lun", "0"},
         "does not take",
         1},
        {{"insert", w, "--hub", "1", "--port", "1", "--card", "xD", "--lun", "7"}, "no LUN 7", 1},
        {{"insert", w, "--hub", "1", "--port", "1", "--card", "xD", "--bus-width", "3"},
         "--bus-width",
         2},
        {{"insert", w, "--hub", "1", "--port", "4", "--card", "SD"}, "no reader on", 1},
        {{"insert", w, "--hub", "1", "--port", "1"}, "--card", 2},
        {{"remove", w, "--hub", "1", "--port", "1", "--card", "xD"}, "holds no xD card", 1},
        {{"remove", w, "--hub", "1", "--port", "1"}, "one of --card", 2},
        {{"remove", w, "--hub", "1", "--port", "2", "--all"}, "holds no card", 1},
        {{"button", w, "--hub", "1", "--port", "1", "press"}, "no HID button", 1},
        {{"button", w, "--hub", "1", "--port", "2", "push"}, "press or release", 2},
        {{"fault", w, "--hub", "1", "--port", "1", "--op", "ZUFoo", "--fail", "1"},
         "unknown operation",
         2},
        {{"fault", w, "--hub", "1", "--port", "1", "--op", "read"}, "--fail N", 2},
        {{"settings", w, "--time-scale", "-1"}, "--time-scale", 2},
        {{"add-hub", w, "--hub", "1", "--port", "1"}, "taken by reader r1", 1},
        {{"show", w, "--hub", "1"}, "", 0},  // extra options are harmless for show
        {{"frobnicate", w}, "unknown command", 2},
        {{"plug", w, "--hub", "1"}, "both --hub and --port", 2},
        {{"plug", w, "--hub", "1", "--port", "3", "--bogus"}, "unknown option", 2},
        {{"vicc", w, "--hub", "1", "--port", "1", "--vpcd-port", "35963", "--protocol", "T1"},
         "--protocol takes T=0 or T=1",
         2},
        {{"insert", w, "--hub", "1", "--port", "1", "--card", "SIM", "--protocol", "T=1"},
         "--protocol is for vicc only",
         2},
    };
    const auto before = Snapshot(w);
    for (const Case& c : cases) {
        const RunResult r = RunSim(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.message << " / " << r.err;
        if (c.message.empty()) {
            continue;
        }
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << " / " << r.err;
        EXPECT_EQ(Snapshot(w), before) << c.args[0] << " changed the world: " << c.message;
    }
    const RunResult missing = RunSim({"show", w + "-nosuch"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("no such world"), std::string::npos);
    // The command line is judged before the world is looked for.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"plug", w + "-nosuch", "--hub", "x", "--port", "1"},
          {"insert", w + "-nosuch", "--hub", "1", "--port", "1", "--card", "Floppy"},
          {"fault", w + "-nosuch", "--hub", "1", "--port", "1", "--op", "read"},
          {"settings", w + "-nosuch", "--ready-ms", "-5"},
          {"plug", w + "-nosuch", "--hub", "1", "--port", "1", "--model", "nosuch"}}) {
        const RunResult r = RunSim(args);
        EXPECT_EQ(r.status, 2) << args[0] << " / " << r.err;
        EXPECT_EQ(r.err.find("no such world"), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace qmv::simtest
