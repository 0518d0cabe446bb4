// qmv-sim: creates and changes simulated production lines (worlds).
// docs/simulation.md describes every command.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/CardKinds.h"
#include "sim/ChipImages.h"
#include "sim/SimFiles.h"
#include "sim/VirtualCard.h"
#include "sim/World.h"

namespace {

using namespace qmv::sim;

struct Args {
    std::string command;
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;
    std::vector<std::string> flags;
};

const std::vector<std::string> kValueOptions = {
    "--hubs",     "--ports",        "--time-scale", "--hub",      "--port",        "--slot",
    "--model",    "--usb-device",   "--usb-class",  "--card",     "--capacity-mb", "--sectors",
    "--lun",      "--bus-width",    "--sd-version", "--psc",      "--op",          "--fail",
    "--delay-ms", "--vanish-after", "--ready-ms",   "--reset-ms", "--flash-size",  "--vpcd-port",
    "--protocol", "--hang-after",   "--hang-ms"};
const std::vector<std::string> kFlagOptions = {"--usb11", "--wp",    "--bad", "--refuse-writes",
                                               "--all",   "--clear", "--help"};

bool Contains(const std::vector<std::string>& v, const std::string& s) {
    for (const auto& x : v) {
        if (x == s) {
            return true;
        }
    }
    return false;
}

int Usage(const std::string& message) {
    std::fprintf(stderr, "qmv-sim: %s\n(qmv-sim --help lists the commands)\n", message.c_str());
    return 2;
}

int Fail(const std::string& message) {
    std::fprintf(stderr, "qmv-sim: %s\n", message.c_str());
    return 1;
}

bool Has(const Args& a, const std::string& flag) {
    return Contains(a.flags, flag);
}

// Reads an integer option; false (with a message) if it is malformed.
bool IntOption(const Args& a, const std::string& name, int64_t& value, std::string& error) {
    const auto it = a.options.find(name);
    if (it == a.options.end()) {
        return true;
    }
    if (!ParseNumber(it->second, value)) {
        error = name + " takes a number, not '" + it->second + "'";
        return false;
    }
    return true;
}

bool ParseAddress(const Args& a, Address& at, std::string& error) {
    int64_t hub = 0, port = 0, slot = 0;
    if (!IntOption(a, "--hub", hub, error) || !IntOption(a, "--port", port, error) ||
        !IntOption(a, "--slot", slot, error)) {
        return false;
    }
    const bool usb = a.options.count("--hub") != 0 || a.options.count("--port") != 0;
    const bool pcie = a.options.count("--slot") != 0;
    if (usb == pcie) {
        error = "give --hub H --port P, or --slot S";
        return false;
    }
    if (usb && (a.options.count("--hub") == 0 || a.options.count("--port") == 0)) {
        error = "give both --hub and --port";
        return false;
    }
    if (pcie && slot < 1) {
        error = "--slot must be 1 or more";
        return false;
    }
    at.hub = static_cast<int>(hub);
    at.port = static_cast<int>(port);
    at.slot = static_cast<int>(slot);
    return true;
}

bool ParseVidPid(const std::string& text, uint16_t& vid, uint16_t& pid) {
    const auto colon = text.find(':');
    uint32_t v = 0, p = 0;
    if (colon == std::string::npos || !ParseHex(text.substr(0, colon), v) ||
        !ParseHex(text.substr(colon + 1), p) || v > 0xFFFF || p > 0xFFFF || v == 0) {
        return false;
    }
    vid = static_cast<uint16_t>(v);
    pid = static_cast<uint16_t>(p);
    return true;
}

// What the dispatch has established for a command before its handler runs.
struct Call {
    const Args& args;
    std::string worldDir{};  // Needs::WorldDir and after
    World* world = nullptr;  // Needs::World and after
    Address at{};            // Needs::Reader and Needs::Slot
};

// The status of a change the world made or refused.
int Outcome(const std::string& error) {
    return error.empty() ? 0 : Fail(error);
}

// A change that names what it made (a reader's id, a hub's number): the name
// on a line of its own, or the world's refusal.
int Printed(const std::string& error, const std::string& name) {
    if (!error.empty()) {
        return Fail(error);
    }
    std::printf("%s\n", name.c_str());
    return 0;
}

// The --time-scale value, if given; false when it is not a number.
bool TimeScaleOption(const Args& a, std::optional<double>& scale) {
    const auto it = a.options.find("--time-scale");
    if (it == a.options.end()) {
        return true;
    }
    char* end = nullptr;
    scale = std::strtod(it->second.c_str(), &end);
    return end != nullptr && *end == '\0';
}

// ------------------------------------------------------------ without a world

int CmdModels(Call&) {
    for (const ReaderModel& m : AllModels()) {
        std::printf("%-10s %04x:%04x fw %04x family %d %s, %zu LUN%s: ", m.name, m.vid, m.pid,
                    m.firmware, m.flashFamily, m.pcie ? "PCIe" : "USB", m.luns.size(),
                    m.luns.size() == 1 ? "" : "s");
        for (size_t i = 0; i < m.luns.size(); ++i) {
            std::printf("%s%s", i ? "; " : "", m.luns[i].Label());
        }
        std::printf("%s%s%s\n    %s\n", m.storage ? "" : " (no storage interface)",
                    m.ccid ? " + smart card" : "", m.hid ? " + button" : "", m.description);
    }
    return 0;
}

int CmdKinds(Call&) {
    for (int code = 0; code <= 25; ++code) {
        const auto k = CardKindOf(code);
        if (k->memory) {
            std::printf("%2d %-16s type %u detail 0x%02x, %u MB, %u-bit%s%s\n", code,
                        k->name.c_str(), k->group, k->media, k->defaultMb, k->busWidth,
                        k->sdVersion ? (k->sdVersion == 3 ? ", SD 3.0" : ", SD 2.0") : "",
                        k->writeProtected ? ", write-protected" : "");
        } else {
            std::printf("%2d %-16s smart-card slot%s\n", code, k->name.c_str(),
                        k->sle4442   ? " (SLE4442 memory card, PSC, 3 tries)"
                        : k->sle4428 ? " (SLE4428 memory card, PSC, 8 tries)"
                                     : " (processor card, reached through PC/SC)");
        }
    }
    return 0;
}

int CmdMakeImages(Call& call) {
    const Args& a = call.args;
    if (a.positional.empty()) {
        return Usage("make-images needs a directory");
    }
    int64_t size = kExampleFlashSize;
    std::string error;
    if (!IntOption(a, "--flash-size", size, error)) {
        return Usage(error);
    }
    if (error = ExampleFlashSizeError(size); !error.empty()) {
        return Usage(error);
    }
    ExampleImages images;
    error = MakeExampleImages(static_cast<uint32_t>(size), images);
    const std::string& dir = a.positional[0];
    if (error.empty()) {
        error = WriteExampleImages(dir, images);
    }
    if (!error.empty()) {
        return Fail(error);
    }
    for (const char* name : {kExampleFlashFile, kExampleEepromFile, kExampleConfigFile}) {
        std::printf("%s/%s\n", dir.c_str(), name);
    }
    return 0;
}

// ------------------------------------------------------------ a world's directory

int CmdInit(Call& call) {
    const Args& a = call.args;
    std::string error;
    int64_t hubs = 1, ports = 7;
    if (!IntOption(a, "--hubs", hubs, error) || !IntOption(a, "--ports", ports, error)) {
        return Usage(error);
    }
    std::optional<double> scale;
    if (!TimeScaleOption(a, scale)) {
        return Usage("--time-scale takes a number");
    }
    return Outcome(World::Create(call.worldDir, static_cast<int>(hubs), static_cast<int>(ports),
                                 Has(a, "--usb11"), scale.value_or(1.0)));
}

// The kind of processor card in the reader's smart-card slot (22 or 25), or
// -1 when there is none or the reader is gone.
int ProcessorCardAt(World& world, const Address& at, std::string& records) {
    std::string id;
    ReaderRecord r;
    if (!world.FindReaderId(at, &id).empty() || !world.LoadReader(id, r) || !r.sc.Present()) {
        return -1;
    }
    records = world.SmartCardPath(id) + ".sim-records";
    return r.sc.kind == 22 || r.sc.kind == 25 ? r.sc.kind : -1;
}

int CmdVicc(Call& call) {
    const Args& a = call.args;
    const std::string& worldDir = call.worldDir;
    Address at;
    std::string error;
    int64_t port = 0;
    if (!ParseAddress(a, at, error)) {
        return Usage(error);
    }
    if (!IntOption(a, "--vpcd-port", port, error) || port < 1 || port > 65535) {
        return Usage(error.empty() ? "vicc needs --vpcd-port N (1 to 65535)" : error);
    }
    CardProtocol protocol = CardProtocol::T0;
    if (const auto it = a.options.find("--protocol"); it != a.options.end()) {
        protocol = *CardProtocolFromName(it->second);  // CheckArguments took only known names
    }
    CardHang hang;
    if (a.options.count("--hang-after") != 0) {
        int64_t after = 0;
        int64_t ms = -1;
        IntOption(a, "--hang-after", after, error);  // CheckArguments took only numbers
        IntOption(a, "--hang-ms", ms, error);
        hang.after = static_cast<uint64_t>(after);
        hang.ms = ms;
    }
    World world(worldDir);
    if (!world.IsWorld()) {
        return Fail("no world at " + worldDir);
    }
    for (;;) {
        std::string records;
        const int kind = ProcessorCardAt(world, at, records);
        if (kind < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
            if (fd >= 0) {
                ::close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;  // the reader is not listening yet
        }
        VirtualCard card(kind, records, protocol);
        // Connected is inserted: the card stays while the world holds it.
        ServeVirtualCard(
            fd, card,
            [&] {
                std::string now;
                return ProcessorCardAt(world, at, now) == kind;
            },
            &hang);
        ::close(fd);
    }
}

// ------------------------------------------------------------ the world

int CmdShow(Call& call) {
    std::string json;
    const std::string error = call.world->ShowJson(&json);
    if (!error.empty()) {
        return Fail(error);
    }
    std::fputs(json.c_str(), stdout);
    return 0;
}

int CmdSettings(Call& call) {
    const Args& a = call.args;
    std::string error;
    std::optional<double> scale;
    std::optional<int> ready, reset;
    if (!TimeScaleOption(a, scale)) {
        return Usage("--time-scale takes a number");
    }
    int64_t v = 0;
    if (a.options.count("--ready-ms")) {
        if (!IntOption(a, "--ready-ms", v, error)) {
            return Usage(error);
        }
        ready = static_cast<int>(v);
    }
    if (a.options.count("--reset-ms")) {
        if (!IntOption(a, "--reset-ms", v, error)) {
            return Usage(error);
        }
        reset = static_cast<int>(v);
    }
    return Outcome(call.world->ChangeSettings(scale, ready, reset));
}

int CmdAddHub(Call& call) {
    const Args& a = call.args;
    std::string error;
    int64_t hub = 0, port = 0, ports = 4;
    if (!IntOption(a, "--hub", hub, error) || !IntOption(a, "--port", port, error) ||
        !IntOption(a, "--ports", ports, error)) {
        return Usage(error);
    }
    if (!a.options.count("--hub") || !a.options.count("--port")) {
        return Usage("add-hub needs --hub H --port P");
    }
    int number = 0;
    error = call.world->AddHub(static_cast<int>(hub), static_cast<int>(port),
                               static_cast<int>(ports), Has(a, "--usb11"), &number);
    return Printed(error, std::to_string(number));
}

// ------------------------------------------------------------ a reader's place

// plug and plug-pcie: a reader, or a foreign USB device.
int CmdPlug(Call& call) {
    const Args& a = call.args;
    const Address& at = call.at;
    if (a.command == "plug" && at.slot > 0) {
        return Usage("plug takes --hub and --port; use plug-pcie for a PCIe slot");
    }
    uint16_t vid = 0, pid = 0;
    const auto dev = a.options.find("--usb-device");
    if (dev != a.options.end() && !ParseVidPid(dev->second, vid, pid)) {
        return Usage("--usb-device takes VID:PID in hexadecimal, such as 046d:0825");
    }
    if (dev != a.options.end() && a.options.count("--model") == 0) {
        const auto cls = a.options.find("--usb-class");
        return Outcome(call.world->PlugForeign(at.hub, at.port, vid, pid,
                                               cls == a.options.end() ? "vendor" : cls->second));
    }
    if (a.options.count("--usb-class")) {
        return Usage("--usb-class is for foreign USB devices (--usb-device without --model)");
    }
    const auto model = a.options.find("--model");
    const std::string name = model != a.options.end()
                                 ? model->second
                                 : (at.slot > 0 ? kDefaultPcieModel : kDefaultModel);
    std::string id;
    const std::string error = call.world->PlugReader(at, name, vid, pid, &id);
    return Printed(error, id);
}

int CmdSwap(Call& call) {
    const Args& a = call.args;
    if (call.at.slot > 0) {
        return Usage("swap takes --hub and --port");
    }
    const auto model = a.options.find("--model");
    std::string id;
    const std::string error = call.world->SwapReader(
        call.at, model != a.options.end() ? model->second : kDefaultModel, &id);
    return Printed(error, id);
}

int CmdUnplug(Call& call) {
    return Outcome(call.world->Unplug(call.at));
}

int CmdInsert(Call& call) {
    const Args& a = call.args;
    std::string error;
    const auto card = a.options.find("--card");
    if (card == a.options.end()) {
        return Usage("insert needs --card KIND");
    }
    InsertSpec spec;
    spec.kind = card->second;
    spec.wp = Has(a, "--wp");
    spec.bad = Has(a, "--bad");
    spec.refuseWrites = Has(a, "--refuse-writes");
    int64_t lun = -1, width = 0, sd = 0;
    if (!IntOption(a, "--capacity-mb", spec.capacityMb, error) ||
        !IntOption(a, "--sectors", spec.sectors, error) || !IntOption(a, "--lun", lun, error) ||
        !IntOption(a, "--bus-width", width, error) || !IntOption(a, "--sd-version", sd, error)) {
        return Usage(error);
    }
    if (a.options.count("--capacity-mb") && spec.capacityMb < 1) {
        return Usage("--capacity-mb must be 1 or more");
    }
    if (a.options.count("--sectors") && spec.sectors < 1) {
        return Usage("--sectors must be 1 or more");
    }
    if (a.options.count("--lun") && lun < 0) {
        return Usage("--lun must be 0 or more");
    }
    spec.lun = static_cast<int>(lun);
    spec.busWidth = static_cast<int>(width);
    spec.sdVersion = static_cast<int>(sd);
    if (const auto psc = a.options.find("--psc"); psc != a.options.end()) {
        spec.psc = psc->second;
    }
    return Outcome(call.world->Insert(call.at, spec));
}

int CmdRemove(Call& call) {
    const Args& a = call.args;
    std::string error;
    RemoveSpec spec;
    spec.all = Has(a, "--all");
    int64_t lun = -1;
    if (!IntOption(a, "--lun", lun, error)) {
        return Usage(error);
    }
    spec.lun = static_cast<int>(lun);
    const auto card = a.options.find("--card");
    if (card != a.options.end()) {
        spec.kind = card->second;
    }
    const int given =
        (spec.all ? 1 : 0) + (card != a.options.end() ? 1 : 0) + (a.options.count("--lun") ? 1 : 0);
    if (given != 1) {
        return Usage("remove needs one of --card KIND, --all or --lun L");
    }
    if (a.options.count("--lun") && lun < 0) {
        return Usage("--lun must be 0 or more");
    }
    return Outcome(call.world->Remove(call.at, spec));
}

int CmdButton(Call& call) {
    const Args& a = call.args;
    if (a.positional.size() != 2 || (a.positional[1] != "press" && a.positional[1] != "release")) {
        return Usage("button needs press or release");
    }
    return Outcome(call.world->Button(call.at, a.positional[1] == "press"));
}

int CmdFault(Call& call) {
    const Args& a = call.args;
    std::string error;
    if (Has(a, "--clear")) {
        return Outcome(call.world->ClearFaults(call.at));
    }
    const auto op = a.options.find("--op");
    if (op == a.options.end()) {
        return Usage("fault needs --op NAME (or --clear)");
    }
    int64_t fail = 0, delay = 0, vanish = 0;
    if (!IntOption(a, "--fail", fail, error) || !IntOption(a, "--delay-ms", delay, error) ||
        !IntOption(a, "--vanish-after", vanish, error)) {
        return Usage(error);
    }
    FaultSpec spec{static_cast<int>(fail), static_cast<int>(delay), static_cast<int>(vanish)};
    return Outcome(call.world->SetFault(call.at, op->second, spec));
}

int CmdLed(Call& call) {
    std::string id;
    const std::string error = call.world->FindReaderId(call.at, &id);
    if (!error.empty()) {
        return Fail(error);
    }
    ReaderRecord r;
    if (!call.world->LoadReader(id, r)) {
        return Fail("reader " + id + " is gone");
    }
    std::printf("%s\n", r.LedOn() ? "on" : "off");
    return 0;
}

// ------------------------------------------------------------ the commands

// What a command needs before its handler runs, established in this order;
// Reader and Slot are the two ways of taking ADDR.
enum class Needs {
    Nothing,   // the command line alone
    WorldDir,  // WORLD, and options that pass CheckArguments
    World,     // an existing world, with what a killed run left half done finished
    Reader,    // and ADDR: a USB port or a PCIe slot
    Slot,      // and ADDR as a PCIe slot only (--slot S)
};

struct Command {
    const char* name;
    // What follows the name in the usage. A line break continues it on a
    // line of its own, written as it stands.
    const char* arguments;
    // What the command does. A single line beside a short synopsis, or lines
    // of their own under it.
    const char* help;
    Needs needs;
    int (*run)(Call& call);
};

// In the order of the usage text.
constexpr Command kCommands[] = {
    {"init", "WORLD [--hubs N] [--ports P] [--usb11] [--time-scale F]",
     "create a world with N root hubs (default 1) of P ports (default 7);\n"
     "--usb11 makes them USB 1.1 hubs",
     Needs::WorldDir, CmdInit},
    {"add-hub", "WORLD --hub H --port P [--ports N] [--usb11]",
     "plug an external hub into a port; prints its hub number", Needs::World, CmdAddHub},
    {"plug",
     "WORLD --hub H --port P [--model NAME] [--usb-device VID:PID]\n"
     "        [--usb-class vendor|video|hid|storage]",
     "plug a reader (default model \"default\"); prints its id. With\n"
     "--usb-device alone, plug a foreign USB device instead; with --model\n"
     "too, the reader shows that vendor and product ID",
     Needs::Reader, CmdPlug},
    {"plug-pcie", "WORLD --slot S [--model NAME]",
     "put a PCIe reader into slot S (default model \"pcie\")", Needs::Slot, CmdPlug},
    {"unplug", "WORLD ADDR", "", Needs::Reader, CmdUnplug},
    {"swap", "WORLD --hub H --port P [--model NAME]",
     "take the reader out and plug a new one into the same port in one\n"
     "step, faster than the station polls (an operator swapping readers);\n"
     "prints the new reader's id",
     Needs::Reader, CmdSwap},
    {"insert",
     "WORLD ADDR --card KIND [--wp] [--capacity-mb N] [--sectors N] [--bad]\n"
     "        [--refuse-writes] [--lun L] [--bus-width N] [--sd-version 2|3]\n"
     "        [--psc HEX6]",
     "insert a card; KIND is a card type name (SD, SDHC, xD, MSPRO, CF,\n"
     "SIM, SLE5542, \"Smart Card\", ...) or code. --bad: the card returns\n"
     "corrupted data; --refuse-writes: it refuses every write",
     Needs::Reader, CmdInsert},
    {"remove", "WORLD ADDR (--card KIND | --all | --lun L)", "", Needs::Reader, CmdRemove},
    {"button", "WORLD ADDR (press|release)", "", Needs::Reader, CmdButton},
    {"fault",
     "WORLD ADDR --op NAME [--fail N] [--delay-ms N] [--vanish-after N]\n"
     "  fault WORLD ADDR --clear",
     "NAME: an export (ZURead10), a group (open, status, read, write, mem,\n"
     "efuse, eeprom, flash, reset, sle, misc) or *",
     Needs::Reader, CmdFault},
    {"settings", "WORLD [--time-scale F] [--ready-ms N] [--reset-ms N]", "", Needs::World,
     CmdSettings},
    {"led", "WORLD ADDR", "print \"on\" or \"off\"", Needs::Reader, CmdLed},
    {"show", "WORLD", "the whole line as JSON", Needs::World, CmdShow},
    {"make-images", "DIR [--flash-size N]",
     "write example images for chip programming into DIR: flash.bin (N\n"
     "bytes, default 16384, a multiple of 256), eeprom.bin (128 bytes) and\n"
     "config-program.ini, the [QMV EFFFEE] keys that program them",
     Needs::Nothing, CmdMakeImages},
    {"vicc",
     "WORLD ADDR --vpcd-port N [--protocol T=0|T=1]\n"
     "       [--hang-after N [--hang-ms MS]]",
     "be the processor card (SIM or \"Smart Card\") in the smart-card slot of\n"
     "the reader at ADDR for a virtual PC/SC reader listening on local port\n"
     "N: connected while such a card is inserted, answering its commands,\n"
     "disconnected when it is removed; runs until it is killed. The card's\n"
     "answer to reset offers T=0 (default) or T=1 alone. --hang-after N:\n"
     "after N commands the card answers nothing, as a hung card does, for\n"
     "MS milliseconds (default: while it stays inserted), then goes on",
     Needs::WorldDir, CmdVicc},
    {"models", "", "the reader models", Needs::Nothing, CmdModels},
    {"kinds", "", "the card kinds", Needs::Nothing, CmdKinds},
};

const Command* FindCommand(const std::string& name) {
    for (const Command& c : kCommands) {
        if (name == c.name) {
            return &c;
        }
    }
    return nullptr;
}

// The usage text, every command from the table: the synopsis, then the help
// beside it when both fit on one line, else under it.
std::string UsageText() {
    constexpr size_t kHelpColumn = 24;  // after the two spaces of indent
    constexpr const char* kHelpIndent = "        ";
    std::string text =
        "usage: qmv-sim COMMAND WORLD [options]\n"
        "\n"
        "Builds and changes a simulated production line. A reader is addressed by\n"
        "ADDR = --hub H --port P (USB) or --slot S (PCIe).\n"
        "\n";
    for (const Command& c : kCommands) {
        std::string synopsis = c.name;
        if (*c.arguments != '\0') {
            synopsis += std::string(" ") + c.arguments;
        }
        const std::string help = c.help;
        text += "  " + synopsis;
        if (help.empty()) {
            text += "\n";
        } else if (help.find('\n') == std::string::npos && synopsis.size() + 2 <= kHelpColumn) {
            // At least two spaces between the synopsis and the help.
            text += std::string(kHelpColumn - synopsis.size(), ' ') + help + "\n";
        } else {
            text += "\n";
            for (size_t at = 0; at < help.size();) {
                const size_t end = std::min(help.find('\n', at), help.size());
                text += kHelpIndent + help.substr(at, end - at) + "\n";
                at = end + 1;
            }
        }
    }
    text += "\nEnvironment: QMV_SIM_TIME_SCALE overrides the world's time scale.\n";
    return text;
}

// What can be judged from the command line alone, before the world is
// looked at: malformed numbers, values out of range, unknown names. Such a
// command line is refused with status 2 (Usage), whatever the world holds;
// what the world refuses (a taken port, a missing reader) is status 1.
std::string CheckArguments(const Args& a) {
    static const std::vector<std::string> kIntegerOptions = {
        "--hubs",        "--ports",     "--hub",          "--port",      "--slot",
        "--capacity-mb", "--sectors",   "--lun",          "--bus-width", "--sd-version",
        "--fail",        "--delay-ms",  "--vanish-after", "--ready-ms",  "--reset-ms",
        "--flash-size",  "--vpcd-port", "--hang-after",   "--hang-ms"};
    std::string error;
    int64_t v = 0;
    for (const std::string& name : kIntegerOptions) {
        if (!IntOption(a, name, v, error)) {
            return error;
        }
    }
    const auto number = [&a](const std::string& name) {
        int64_t n = 0;
        std::string ignored;
        IntOption(a, name, n, ignored);
        return n;
    };
    const auto given = [&a](const std::string& name) { return a.options.count(name) != 0; };
    if (const auto it = a.options.find("--time-scale"); it != a.options.end()) {
        char* end = nullptr;
        const double scale = std::strtod(it->second.c_str(), &end);
        if (it->second.empty() || end == nullptr || *end != '\0') {
            return "--time-scale takes a number";
        }
        if (!(scale > 0)) {
            return "--time-scale must be above 0";
        }
    }
    if (given("--hubs") && (number("--hubs") < 1 || number("--hubs") > kMaxHubs)) {
        return "--hubs must be 1 to " + std::to_string(kMaxHubs);
    }
    if (given("--ports") && (number("--ports") < 1 || number("--ports") > kMaxPorts)) {
        return "--ports must be 1 to " + std::to_string(kMaxPorts);
    }
    if (given("--slot") && (number("--slot") < 1 || number("--slot") > kMaxPcieSlots)) {
        return "no PCIe slot " + a.options.at("--slot") + " (slots 1 to " +
               std::to_string(kMaxPcieSlots) + ")";
    }
    if ((given("--ready-ms") && number("--ready-ms") < 0) ||
        (given("--reset-ms") && number("--reset-ms") < 0)) {
        return "times cannot be negative";
    }
    if (const auto it = a.options.find("--model"); it != a.options.end()) {
        const ReaderModel* m = FindModel(it->second);
        if (m == nullptr) {
            std::string names;
            for (const auto& mm : AllModels()) {
                names += names.empty() ? "" : ", ";
                names += mm.name;
            }
            return "unknown model '" + it->second + "' (models: " + names + ")";
        }
        if (a.command == "plug" && m->pcie) {
            return "model '" + it->second + "' is a PCIe reader; use plug-pcie";
        }
        if (a.command == "plug-pcie" && !m->pcie) {
            return "model '" + it->second + "' is a USB reader; a PCIe slot takes a PCIe model";
        }
    }
    if (const auto it = a.options.find("--usb-class"); it != a.options.end()) {
        const std::string& cls = it->second;
        if (cls != "vendor" && cls != "video" && cls != "hid" && cls != "storage") {
            return "unknown USB device class '" + cls + "' (vendor, video, hid, storage)";
        }
    }
    if (const auto it = a.options.find("--card"); it != a.options.end()) {
        const auto kind = FindCardKind(it->second);
        if (!kind) {
            return "unknown card kind '" + it->second +
                   "' (a memory-card or smart-card name of the card type table, such as SD, "
                   "SDHC, xD, MSPRO, CF, SIM, SLE5542)";
        }
        if (const auto psc = a.options.find("--psc"); psc != a.options.end()) {
            uint32_t code = 0;
            if (kind->memory) {
                return "--psc is for SLE cards only";
            }
            if (psc->second.size() != 6 || !ParseHex(psc->second, code)) {
                return "--psc takes six hexadecimal digits, such as FFFFFF";
            }
        }
    }
    for (const char* name : {"--hang-after", "--hang-ms"}) {
        if (given(name) && a.command != "vicc") {
            return std::string(name) + " is for vicc only";
        }
        if (given(name) && number(name) < 0) {
            return std::string(name) + " must be 0 or more";
        }
    }
    if (given("--hang-ms") && !given("--hang-after")) {
        return "--hang-ms needs --hang-after";
    }
    if (const auto it = a.options.find("--protocol"); it != a.options.end()) {
        if (a.command != "vicc") {
            return "--protocol is for vicc only";
        }
        if (!CardProtocolFromName(it->second)) {
            return "--protocol takes T=0 or T=1, not '" + it->second + "'";
        }
    }
    if (given("--bus-width")) {
        const int64_t w = number("--bus-width");
        if (w != 1 && w != 4 && w != 8 && w != 16) {
            return "--bus-width must be 1, 4, 8 or 16";
        }
    }
    if (given("--sd-version") && number("--sd-version") != 2 && number("--sd-version") != 3) {
        return "--sd-version must be 2 or 3";
    }
    if (a.command == "fault" && !Has(a, "--clear")) {
        if (const auto op = a.options.find("--op");
            op != a.options.end() && !IsFaultOpName(op->second)) {
            return "unknown operation '" + op->second +
                   "' (an export name such as ZURead10, a group: open, status, read, write, mem, "
                   "efuse, eeprom, flash, reset, sle, misc, or *)";
        }
        const int64_t fail = number("--fail"), delay = number("--delay-ms"),
                      vanish = number("--vanish-after");
        if (fail < 0 || delay < 0 || vanish < 0) {
            return "fault counts and delays cannot be negative";
        }
        if (a.options.count("--op") != 0 && fail == 0 && delay == 0 && vanish == 0) {
            return "give --fail N, --delay-ms N or --vanish-after N (or --clear)";
        }
    }
    return "";
}

// Establishes what the command needs (Needs), in order, then runs it.
int Run(const Args& a) {
    const Command* command = FindCommand(a.command);
    if (command == nullptr) {
        return Usage("unknown command '" + a.command + "'");
    }
    Call call{a};
    if (command->needs == Needs::Nothing) {
        return command->run(call);
    }
    if (a.positional.empty()) {
        return Usage(a.command + " needs a WORLD directory");
    }
    if (std::string error = CheckArguments(a); !error.empty()) {
        return Usage(error);
    }
    call.worldDir = a.positional[0];
    if (command->needs == Needs::WorldDir) {
        return command->run(call);
    }
    World world(call.worldDir);
    if (!world.IsWorld()) {
        return Fail("no such world: " + world.Dir() + " (create it with qmv-sim init)");
    }
    // What a killed qmv-sim or station left half done is finished first.
    world.Repair();
    world.ApplyDueReturns();
    call.world = &world;
    if (command->needs == Needs::World) {
        return command->run(call);
    }
    if (command->needs == Needs::Slot && (a.options.count("--hub") || a.options.count("--port"))) {
        return Usage(std::string(command->name) + " takes --slot S");
    }
    std::string error;
    if (!ParseAddress(a, call.at, error)) {
        return Usage(error);
    }
    return command->run(call);
}

}  // namespace

int main(int argc, char** argv) {
    Args a;
    if (argc < 2) {
        std::fputs(UsageText().c_str(), stderr);
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h" || arg == "help") {
            std::fputs(UsageText().c_str(), stdout);
            return 0;
        }
        if (a.command.empty()) {
            a.command = arg;
            continue;
        }
        if (arg.rfind("--", 0) == 0) {
            std::string name = arg;
            std::string value;
            const auto eq = arg.find('=');
            bool inlineValue = false;
            if (eq != std::string::npos) {
                name = arg.substr(0, eq);
                value = arg.substr(eq + 1);
                inlineValue = true;
            }
            if (Contains(kFlagOptions, name) && !inlineValue) {
                a.flags.push_back(name);
            } else if (Contains(kValueOptions, name)) {
                if (!inlineValue) {
                    if (i + 1 >= argc) {
                        return Usage(name + " needs a value");
                    }
                    value = argv[++i];
                }
                if (a.options.count(name)) {
                    return Usage(name + " given twice");
                }
                a.options[name] = value;
            } else {
                return Usage("unknown option " + arg);
            }
        } else {
            a.positional.push_back(arg);
        }
    }
    if (a.command != "button" && a.positional.size() > 1) {
        return Usage("unexpected argument '" + a.positional[1] + "'");
    }
    return Run(a);
}
