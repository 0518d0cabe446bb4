// The world's files: world.conf and the readers' state files, read and
// written whole.

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <tuple>

#include "sim/SimClock.h"
#include "sim/SimFiles.h"
#include "sim/World.h"
#include "sim/WorldConf.h"
#include "sim/WorldLock.h"
#include "sim/WorldStamps.h"

namespace qmv::sim {

namespace {

constexpr const char* kFormat = "qmv-sim-world 1";

std::string Normalize(const std::string& dir) {
    std::error_code ec;
    std::string abs = std::filesystem::absolute(dir, ec).lexically_normal().string();
    while (abs.size() > 1 && abs.back() == '/') {
        abs.pop_back();
    }
    return abs;
}

std::string B(bool v) {
    return v ? "1" : "0";
}

void ReaderToKv(const ReaderRecord& r, KeyValues& kv) {
    kv.Set("id", r.id);
    kv.Set("model", r.model);
    kv.Set("bus", r.pcie ? "pcie" : "usb");
    kv.SetInt("hub", r.hub);
    kv.SetInt("port", r.port);
    kv.SetInt("slot", r.slot);
    kv.Set("usb_vid", Hex(r.usbVid, 4));
    kv.Set("usb_pid", Hex(r.usbPid, 4));
    kv.Set("eeprom_vid", Hex(r.eepromVid, 4));
    kv.Set("eeprom_pid", Hex(r.eepromPid, 4));
    kv.Set("present", B(r.present));
    kv.SetInt("return_at", r.returnAt);
    kv.Set("code", r.rom ? "rom" : "flash");
    kv.SetInt("gen", r.gen);
    kv.SetInt("busnum", r.bus);
    kv.SetInt("devnum", r.devnum);
    kv.SetInt("host", r.host);
    kv.Set("high_speed", B(r.highSpeed));
    kv.Set("path", r.path);
    kv.Set("instance", r.path.empty() ? "0" : "0x" + Hex(DevInstFromPath(r.path), 8));
    kv.SetInt("luns", static_cast<int64_t>(r.luns.size()));
    for (size_t i = 0; i < r.luns.size(); ++i) {
        const LunRecord& l = r.luns[i];
        const std::string p = "lun." + std::to_string(i) + ".";
        kv.Set(p + "disk", l.disk);
        kv.Set(p + "devt", std::to_string(l.major) + ":" + std::to_string(l.minor));
        kv.SetInt(p + "removals", l.removals);
        kv.SetInt(p + "card", l.card.kind);
        if (l.card.Present()) {
            kv.Set(p + "wp", B(l.card.wp));
            kv.Set(p + "bad", B(l.card.bad));
            kv.Set(p + "refuse_writes", B(l.card.refuseWrites));
            kv.SetInt(p + "sectors", static_cast<int64_t>(l.card.sectors));
            kv.SetInt(p + "bus_width", l.card.busWidth);
            kv.SetInt(p + "sd_version", l.card.sdVersion);
            kv.SetInt(p + "inserted_at", l.card.insertedAt);
            kv.SetInt(p + "drive", l.card.drive);
            kv.SetInt(p + "mount_id", l.card.mountId);
        }
    }
    kv.SetInt("sc.card", r.sc.kind);
    if (r.sc.Present()) {
        kv.Set("sc.psc",
               Hex(static_cast<uint32_t>(r.sc.psc[0] << 16 | r.sc.psc[1] << 8 | r.sc.psc[2]), 6));
        kv.SetInt("sc.errors_left", r.sc.errorsLeft);
        kv.Set("sc.powered", B(r.sc.powered));
        kv.Set("sc.verified", B(r.sc.verified));
        kv.SetInt("sc.inserted_at", r.sc.insertedAt);
    }
    kv.Set("button", B(r.button));
    kv.Set("led_command", B(r.ledCommand));
    kv.Set("led_register", B(r.ledRegister));
    kv.Set("led", r.LedOn() ? "on" : "off");
    kv.SetInt("ldo", r.ldo);
    kv.SetInt("errors", r.errors);
    kv.Set("efuse_busy", B(r.efuseBusy));
    kv.SetInt("dm.write_pos", r.dmWritePos);
    kv.SetInt("dm.write_seq", r.dmWriteSeq);
    kv.SetInt("dm.verify_pos", r.dmVerifyPos);
    kv.SetInt("dm.verify_seq", r.dmVerifySeq);
    kv.SetInt("resets", r.resets);
}

bool ReaderFromKv(const KeyValues& kv, ReaderRecord& r) {
    r = ReaderRecord{};
    r.id = kv.Get("id");
    r.model = kv.Get("model");
    if (r.id.empty() || FindModel(r.model) == nullptr) {
        return false;
    }
    r.pcie = kv.Get("bus") == "pcie";
    r.hub = static_cast<int>(kv.GetInt("hub"));
    r.port = static_cast<int>(kv.GetInt("port"));
    r.slot = static_cast<int>(kv.GetInt("slot"));
    uint32_t v = 0;
    r.usbVid = ParseHex(kv.Get("usb_vid"), v) ? static_cast<uint16_t>(v) : 0;
    r.usbPid = ParseHex(kv.Get("usb_pid"), v) ? static_cast<uint16_t>(v) : 0;
    r.eepromVid = ParseHex(kv.Get("eeprom_vid"), v) ? static_cast<uint16_t>(v) : 0;
    r.eepromPid = ParseHex(kv.Get("eeprom_pid"), v) ? static_cast<uint16_t>(v) : 0;
    r.present = kv.GetInt("present", 1) != 0;
    r.returnAt = kv.GetInt("return_at");
    r.rom = kv.Get("code") == "rom";
    r.gen = static_cast<uint32_t>(kv.GetInt("gen", 1));
    r.bus = static_cast<int>(kv.GetInt("busnum"));
    r.devnum = static_cast<int>(kv.GetInt("devnum"));
    r.host = static_cast<int>(kv.GetInt("host"));
    r.highSpeed = kv.GetInt("high_speed", 1) != 0;
    r.path = kv.Get("path");
    const auto n = static_cast<size_t>(std::clamp<int64_t>(kv.GetInt("luns"), 0, 8));
    r.luns.resize(n);
    for (size_t i = 0; i < n; ++i) {
        LunRecord& l = r.luns[i];
        const std::string p = "lun." + std::to_string(i) + ".";
        l.disk = kv.Get(p + "disk");
        const std::string devt = kv.Get(p + "devt");
        const auto colon = devt.find(':');
        if (colon != std::string::npos) {
            l.major = std::atoi(devt.substr(0, colon).c_str());
            l.minor = std::atoi(devt.substr(colon + 1).c_str());
        }
        l.removals = static_cast<uint32_t>(kv.GetInt(p + "removals"));
        l.card.kind = static_cast<int>(kv.GetInt(p + "card", -1));
        if (l.card.Present()) {
            l.card.wp = kv.GetInt(p + "wp") != 0;
            l.card.bad = kv.GetInt(p + "bad") != 0;
            l.card.refuseWrites = kv.GetInt(p + "refuse_writes") != 0;
            l.card.sectors = static_cast<uint64_t>(kv.GetInt(p + "sectors"));
            l.card.busWidth = static_cast<uint8_t>(kv.GetInt(p + "bus_width"));
            l.card.sdVersion = static_cast<uint8_t>(kv.GetInt(p + "sd_version"));
            l.card.insertedAt = kv.GetInt(p + "inserted_at");
            l.card.drive = static_cast<int>(kv.GetInt(p + "drive", 0xFF));
            l.card.mountId = static_cast<int>(kv.GetInt(p + "mount_id"));
        }
    }
    r.sc.kind = static_cast<int>(kv.GetInt("sc.card", -1));
    if (r.sc.Present()) {
        uint32_t psc = 0xFFFFFF;
        ParseHex(kv.Get("sc.psc", "ffffff"), psc);
        r.sc.psc = {static_cast<uint8_t>(psc >> 16), static_cast<uint8_t>(psc >> 8),
                    static_cast<uint8_t>(psc)};
        r.sc.errorsLeft = static_cast<int>(kv.GetInt("sc.errors_left"));
        r.sc.powered = kv.GetInt("sc.powered") != 0;
        r.sc.verified = kv.GetInt("sc.verified") != 0;
        r.sc.insertedAt = kv.GetInt("sc.inserted_at");
    }
    r.button = kv.GetInt("button") != 0;
    r.ledCommand = kv.GetInt("led_command") != 0;
    r.ledRegister = kv.GetInt("led_register") != 0;
    r.ldo = static_cast<uint8_t>(kv.GetInt("ldo", 0x0A));
    r.errors = static_cast<uint32_t>(kv.GetInt("errors"));
    r.efuseBusy = kv.GetInt("efuse_busy") != 0;
    r.dmWritePos = static_cast<int>(kv.GetInt("dm.write_pos", -1));
    r.dmWriteSeq = static_cast<int>(kv.GetInt("dm.write_seq", -1));
    r.dmVerifyPos = static_cast<int>(kv.GetInt("dm.verify_pos", -1));
    r.dmVerifySeq = static_cast<int>(kv.GetInt("dm.verify_seq", -1));
    r.resets = static_cast<uint32_t>(kv.GetInt("resets"));
    // A state that does not say sends the library to the faults file.
    r.faultKnobs = kv.GetInt("faults", 1) != 0;
    return true;
}

}  // namespace

World::World(const std::string& dir) : dir_(Normalize(dir)) {}

bool World::IsWorld() const {
    KeyValues kv;
    return kv.Load(dir_ + "/world.conf") && kv.Get("format") == kFormat;
}

std::string World::CardImagePath(const std::string& id, int lun) const {
    return ReaderDir(id) + "/cards/lun" + std::to_string(lun) + ".img";
}

std::string World::VolumeDir(const std::string& id, int lun) const {
    return dir_ + "/volumes/" + id + "-lun" + std::to_string(lun);
}

bool World::LoadConf(Conf& c) const {
    KeyValues kv;
    if (!kv.Load(dir_ + "/world.conf") || kv.Get("format") != kFormat) {
        return false;
    }
    c = Conf{};
    c.settings.timeScale = kv.GetDouble("time_scale", 1.0);
    c.settings.readyMs = static_cast<int>(kv.GetInt("ready_ms", 300));
    c.settings.resetMs = static_cast<int>(kv.GetInt("reset_ms", 1500));
    c.nextReader = static_cast<int>(kv.GetInt("next_reader", 1));
    c.nextHost = static_cast<int>(kv.GetInt("next_host", 2));
    c.nextMount = static_cast<int>(kv.GetInt("next_mount", 100));
    const int hubs = static_cast<int>(kv.GetInt("hubs"));
    for (int n = 1; n <= hubs; ++n) {
        const std::string p = "hub." + std::to_string(n) + ".";
        HubRecord h;
        h.number = n;
        h.parent = static_cast<int>(kv.GetInt(p + "parent"));
        h.parentPort = static_cast<int>(kv.GetInt(p + "parent_port"));
        h.ports = static_cast<int>(kv.GetInt(p + "ports"));
        h.usb11 = kv.GetInt(p + "usb11") != 0;
        h.bus = static_cast<int>(kv.GetInt(p + "bus"));
        h.devnum = static_cast<int>(kv.GetInt(p + "devnum", 1));
        h.name = kv.Get(p + "name");
        h.path = kv.Get(p + "path");
        c.hubs.push_back(h);
    }
    for (const auto& [key, value] : kv.All()) {
        if (key.rfind("bus.", 0) == 0 && key.size() > 12 &&
            key.compare(key.size() - 12, 12, ".next_devnum") == 0) {
            c.nextDevnum[std::atoi(key.c_str() + 4)] = std::atoi(value.c_str());
        }
        if (key.rfind("usbdev.", 0) == 0) {
            ForeignRecord f;
            if (std::sscanf(key.c_str(), "usbdev.%d.%d", &f.hub, &f.port) != 2) {
                continue;
            }
            std::string fields = value;
            std::replace(fields.begin(), fields.end(), ' ', '\n');
            const KeyValues fv = KeyValues::Parse(fields);
            uint32_t id = 0;
            f.vid = ParseHex(fv.Get("vid"), id) ? static_cast<uint16_t>(id) : 0;
            f.pid = ParseHex(fv.Get("pid"), id) ? static_cast<uint16_t>(id) : 0;
            f.cls = fv.Get("class", "vendor");
            f.devnum = static_cast<int>(fv.GetInt("devnum"));
            f.path = fv.Get("path");
            c.foreign.push_back(f);
        }
    }
    return true;
}

bool World::SaveConf(const Conf& c) const {
    KeyValues kv;
    kv.Set("format", kFormat);
    char scale[32];
    std::snprintf(scale, sizeof(scale), "%g", c.settings.timeScale);
    kv.Set("time_scale", scale);
    kv.SetInt("ready_ms", c.settings.readyMs);
    kv.SetInt("reset_ms", c.settings.resetMs);
    kv.SetInt("next_reader", c.nextReader);
    kv.SetInt("next_host", c.nextHost);
    kv.SetInt("next_mount", c.nextMount);
    kv.SetInt("hubs", static_cast<int64_t>(c.hubs.size()));
    for (const HubRecord& h : c.hubs) {
        const std::string p = "hub." + std::to_string(h.number) + ".";
        kv.SetInt(p + "parent", h.parent);
        kv.SetInt(p + "parent_port", h.parentPort);
        kv.SetInt(p + "ports", h.ports);
        kv.Set(p + "usb11", B(h.usb11));
        kv.SetInt(p + "bus", h.bus);
        kv.SetInt(p + "devnum", h.devnum);
        kv.Set(p + "name", h.name);
        kv.Set(p + "path", h.path);
    }
    for (const auto& [bus, next] : c.nextDevnum) {
        kv.SetInt("bus." + std::to_string(bus) + ".next_devnum", next);
    }
    for (const ForeignRecord& f : c.foreign) {
        kv.Set("usbdev." + std::to_string(f.hub) + "." + std::to_string(f.port),
               "vid=" + Hex(f.vid, 4) + " pid=" + Hex(f.pid, 4) + " class=" + f.cls +
                   " devnum=" + std::to_string(f.devnum) + " path=" + f.path);
    }
    return kv.Save(dir_ + "/world.conf");
}

WorldSettings World::Settings() const {
    Conf c;
    if (!LoadConf(c)) {
        return WorldSettings{};
    }
    return c.settings;
}

double World::TimeScale() const {
    return EffectiveTimeScale(Settings().timeScale);
}

bool World::LoadReader(const std::string& id, ReaderRecord& out) const {
    KeyValues kv;
    if (!kv.Load(StatePath(id))) {
        return false;
    }
    return ReaderFromKv(kv, out);
}

bool World::ParseReader(std::string_view text, ReaderRecord& out) {
    return ReaderFromKv(KeyValues::Parse(text), out);
}

bool World::SaveReaderLocked(const ReaderRecord& r) const {
    return SaveReaderInLocked(r, ReaderDir(r.id));
}

bool World::SaveReaderInLocked(const ReaderRecord& r, const std::string& folder) const {
    KeyValues kv;
    ReaderToKv(r, kv);
    // Taken from the file itself under the lock, so the state never
    // disagrees with the knobs for longer than a change takes.
    kv.Set("faults", B(Exists(folder + "/faults")));
    const bool saved = kv.Save(folder + "/state");
    StampReaderLocked(r.id);
    return saved;
}

void World::StampReaderLocked(const std::string& id) const {
    if (const auto stamps = WorldStamps(dir_)) {
        stamps->Bump(ReaderStampSlot(id));
    }
}

void World::ResaveReaderLocked(const std::string& id) const {
    ReaderRecord r;
    if (LoadReader(id, r)) {
        SaveReaderLocked(r);
    }
}

std::vector<ReaderRecord> World::ReadersUnlocked() const {
    std::vector<ReaderRecord> out;
    DIR* d = ::opendir((dir_ + "/readers").c_str());
    if (d == nullptr) {
        return out;
    }
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        ReaderRecord r;
        if (LoadReader(e->d_name, r)) {
            out.push_back(std::move(r));
        }
    }
    ::closedir(d);
    std::sort(out.begin(), out.end(), [](const ReaderRecord& a, const ReaderRecord& b) {
        return std::tuple(a.pcie, a.hub, a.port, a.slot) <
               std::tuple(b.pcie, b.hub, b.port, b.slot);
    });
    return out;
}

std::vector<ReaderRecord> World::Readers() {
    WorldLock lock(dir_, WorldLock::Mode::Shared);
    if (!lock.Held()) {
        return {};
    }
    return ReadersUnlocked();
}

}  // namespace qmv::sim
