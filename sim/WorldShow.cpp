// `qmv-sim show`: the whole line as JSON.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

#include "platform/FileHelpers.h"
#include "platform/TextEscape.h"
#include "sim/CardKinds.h"
#include "sim/InfoBlock.h"
#include "sim/SimClock.h"
#include "sim/SimFiles.h"
#include "sim/World.h"
#include "sim/WorldConf.h"
#include "sim/WorldInternal.h"
#include "sim/WorldLock.h"

namespace qmv::sim {

namespace {

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool IsUtf8(const std::string& s) {
    // The header has no increment because each branch moves i itself, by one for ASCII or by a
    // whole sequence at the end. An empty string passes.
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t n = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            // n counts the continuation bytes still to come and cp starts with the lead byte's own
            // bits: 0xC3 gives n = 1 and cp = 3.
            n = 1;
            cp = c & 0x1Fu;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0Fu;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07u;
        } else {
            // A continuation byte with no lead (0x80 to 0xBF) or a byte from 0xF8 up cannot start
            // a sequence.
            return false;
        }
        // The bytes left, lead included, must number at least n + 1, or the loop below would index
        // past the end. A string ending in 0xC3 has 1 left with n = 1 and fails.
        if (s.size() - i <= n) {
            return false;
        }
        for (size_t k = 1; k <= n; ++k) {
            const auto t = static_cast<unsigned char>(s[i + k]);
            if ((t & 0xC0) != 0x80) {
                return false;
            }
            // Each continuation byte adds six bits: C3 A9 gives 3 << 6 | 0x29 = 0xE9.
            cp = cp << 6 | (t & 0x3Fu);
        }
        // The smallest code point that needs n continuation bytes. C0 80 decodes to 0, below 0x80,
        // and is refused; F4 90 80 80 gives 0x110000, above the Unicode limit. Entry 0 is a
        // filler, as ASCII never gets here.
        static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += n + 1;
    }
    return true;
}

// Text from a chip's memory as valid JSON: UTF-8 as it is, anything else byte
// by byte as Latin-1, so a corrupt string still shows what is there.
std::string ChipText(const std::string& s) {
    // The choice is made for the whole string: one bad byte sends all of it through the Latin-1
    // path, where even a valid two-byte letter comes out as two characters.
    if (IsUtf8(s)) {
        return s;
    }
    std::string out;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            // Two UTF-8 bytes for 0x80 to 0xFF; the shift binds tighter than the OR. 0xE9 becomes
            // 0xC0 | 3 = C3 and 0x80 | 0x29 = A9.
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string HexBytes(const std::string& bytes) {
    std::string out;
    for (const char ch : bytes) {
        // char may be signed, so without the cast a byte such as 0xFF would widen to a negative
        // number before it is formatted.
        out += Hex(static_cast<uint8_t>(ch), 2);
    }
    return out;
}

// The bytes of HexBytes' text; "" when it is not such a text.
std::string FromHexBytes(const std::string& text) {
    std::string out;
    // Written as i + 1 < size so that an empty text does not wrap around; an odd last digit is
    // left over and caught by the return.
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        uint32_t b = 0;
        if (!ParseHex(text.substr(i, 2), b)) {
            return "";
        }
        out += static_cast<char>(b);
    }
    // An empty result stands both for empty input and for malformed text, so a caller cannot tell
    // them apart.
    return text.size() % 2 == 0 ? out : "";
}

// A JSON object or array written as it goes.
class Json {
public:
    // Keeps a reference, so the caller's string must outlive the writer; it holds complete JSON
    // only after the last Close.
    explicit Json(std::string& out) : out_(out) {}
    // The comma belongs to the enclosing container, so it is written before the flag is reset for
    // the new one. Brackets are not matched here: the caller must close what it opens, in order.
    void Open(char bracket) {
        Comma();
        out_ += bracket;
        first_ = true;
    }
    // Whatever was just closed is itself an element of its parent, so the next sibling needs a
    // comma. That is why one flag serves every depth: two empty objects in an array come out as
    // [{},{}].
    void Close(char bracket) {
        out_ += bracket;
        first_ = false;
    }
    void Key(const std::string& k) {
        Comma();
        out_ += JsonString(k) + ":";
        first_ = true;  // the value follows without a comma
    }
    // Writes the value as it stands, so it must already be valid JSON. It also serves for values
    // that follow a separate Key call.
    void Raw(const std::string& v) {
        Comma();
        out_ += v;
    }
    void Str(const std::string& k, const std::string& v) {
        Key(k);
        Raw(JsonString(v));
    }
    void Num(const std::string& k, int64_t v) {
        Key(k);
        Raw(std::to_string(v));
    }
    void Bool(const std::string& k, bool v) {
        Key(k);
        Raw(v ? "true" : "false");
    }
    void Null(const std::string& k) {
        Key(k);
        Raw("null");
    }

private:
    // Writes the separator unless a bracket or a key was just written, then clears the flag. For
    // Num("a", 1) and Num("b", 2) in a new object: no comma before "a", none after its colon, one
    // before "b".
    void Comma() {
        if (!first_) {
            out_ += ",";
        }
        first_ = false;
    }
    std::string& out_;
    bool first_ = true;
};

}  // namespace

namespace detail {

// Reads the chip files as they are at the moment of the call and takes no lock itself; ShowJson
// calls it under its shared lock.
ChipContents ReadChipContents(const World& w, const std::string& id) {
    ChipContents out;
    std::string flash, eeprom;
    ReadWholeFile(w.FlashPath(id), flash);
    ReadWholeFile(w.EepromPath(id), eeprom);
    out.flashSerial = FlashSerial(flash);
    out.eepromSerial = EepromSerial(eeprom);
    std::array<uint8_t, kEfuseSize> efuse;
    // Filled beforehand so the array has defined bytes whatever the read does; the hex text always
    // covers kEfuseSize bytes.
    efuse.fill(0xFF);
    ReadAt(w.EfusePath(id), 0, efuse.data(), efuse.size(), 0xFF);
    out.efuseHex = HexBytes(std::string(efuse.begin(), efuse.end()));
    return out;
}

// Fields separated by spaces; the serial numbers in hex, so any bytes fit.
std::string UnpluggedLine(const World& w, const ReaderRecord& r) {
    // ShowJson splits such a line at its spaces and looks the fields up by these names, so no
    // value may contain a space or newline and a renamed key must change there too. The chip files
    // must still exist when this runs.
    const ChipContents chip = ReadChipContents(w, r.id);
    return "id=" + r.id + " model=" + r.model + " bus=" + (r.pcie ? "pcie" : "usb") +
           " hub=" + std::to_string(r.hub) + " port=" + std::to_string(r.port) +
           " slot=" + std::to_string(r.slot) + " vid=" + Hex(r.Vid(), 4) +
           " pid=" + Hex(r.Pid(), 4) + " flash_serial=" + HexBytes(chip.flashSerial) +
           " eeprom_serial=" + HexBytes(chip.eepromSerial) + " efuse=" + chip.efuseHex + "\n";
}

}  // namespace detail

namespace {

// "settings": the world's timings, and the time scale in effect.
void ShowSettings(Json& j, const WorldSettings& settings) {
    j.Key("settings");
    j.Open('{');
    char scale[32];
    std::snprintf(scale, sizeof(scale), "%g", settings.timeScale);
    j.Key("time_scale");
    j.Raw(scale);
    std::snprintf(scale, sizeof(scale), "%g", EffectiveTimeScale(settings.timeScale));
    j.Key("effective_time_scale");
    j.Raw(scale);
    j.Num("ready_ms", settings.readyMs);
    j.Num("reset_ms", settings.resetMs);
    j.Close('}');
}

// One port of a hub and what it holds: a reader, a foreign USB device, a hub
// or nothing.
void ShowPort(Json& j, const HubRecord& h, int p, const std::vector<HubRecord>& hubs,
              const std::vector<ForeignRecord>& foreign, const std::vector<ReaderRecord>& readers) {
    j.Open('{');
    j.Num("port", p);
    std::string holds = "empty";
    for (const ReaderRecord& r : readers) {
        if (!r.pcie && r.hub == h.number && r.port == p) {
            holds = "reader";
            j.Str("reader", r.id);
        }
    }
    for (const ForeignRecord& f : foreign) {
        if (f.hub == h.number && f.port == p) {
            holds = "usb_device";
            j.Key("usb_device");
            j.Open('{');
            j.Str("vid", Hex(f.vid, 4));
            j.Str("pid", Hex(f.pid, 4));
            j.Str("class", f.cls);
            j.Str("path", f.path);
            j.Close('}');
        }
    }
    for (const HubRecord& child : hubs) {
        if (child.parent == h.number && child.parentPort == p) {
            holds = "hub";
            j.Num("hub", child.number);
        }
    }
    j.Str("holds", holds);
    j.Close('}');
}

// "hubs": every hub, where it is plugged, and its ports.
void ShowHubs(Json& j, const std::vector<HubRecord>& hubs,
              const std::vector<ForeignRecord>& foreign, const std::vector<ReaderRecord>& readers) {
    j.Key("hubs");
    j.Open('[');
    for (const HubRecord& h : hubs) {
        j.Open('{');
        j.Num("hub", h.number);
        j.Str("name", h.name);
        j.Str("path", h.path);
        j.Str("usb", h.usb11 ? "1.1" : "2.0");
        j.Num("bus", h.bus);
        if (h.parent != 0) {
            j.Num("parent_hub", h.parent);
            j.Num("parent_port", h.parentPort);
        } else {
            j.Null("parent_hub");
        }
        j.Num("ports", h.ports);
        j.Key("port_list");
        j.Open('[');
        for (int p = 1; p <= h.ports; ++p) {
            ShowPort(j, h, p, hubs, foreign, readers);
        }
        j.Close(']');
        j.Close('}');
    }
    j.Close(']');
}

// One LUN of a reader: its socket, block device and node, and its card.
void ShowLun(Json& j, const World& w, const ReaderRecord& r, size_t i) {
    const LunRecord& l = r.luns[i];
    j.Open('{');
    j.Num("lun", static_cast<int64_t>(i));
    j.Str("socket", r.Model().luns[i].Label());
    j.Str("block", l.disk);
    j.Str("dev", std::to_string(l.major) + ":" + std::to_string(l.minor));
    j.Str("node", r.LunNode(static_cast<int>(i)));
    if (l.card.Present()) {
        j.Key("card");
        j.Open('{');
        j.Str("kind", CardKindOf(l.card.kind)->name);
        j.Num("code", l.card.kind);
        j.Bool("wp", l.card.wp);
        j.Bool("bad", l.card.bad);
        j.Bool("refuse_writes", l.card.refuseWrites);
        j.Num("sectors", static_cast<int64_t>(l.card.sectors));
        j.Num("capacity_mb", static_cast<int64_t>(l.card.sectors / 2048));
        j.Num("bus_width", l.card.busWidth);
        if (l.card.sdVersion != 0) {
            j.Num("sd_version", l.card.sdVersion);
        }
        j.Str("image", w.CardImagePath(r.id, static_cast<int>(i)));
        if (l.card.mountId != 0) {
            j.Str("volume", w.VolumeDir(r.id, static_cast<int>(i)));
            j.Num("drive_index", l.card.drive);
        } else {
            j.Null("volume");
        }
        j.Close('}');
    } else {
        j.Null("card");
    }
    j.Close('}');
}

// "smart_card" of a reader with a smart-card slot: the card in it, or null.
void ShowSmartCard(Json& j, const ReaderRecord& r) {
    j.Key("smart_card");
    if (r.sc.Present()) {
        j.Open('{');
        j.Str("kind", CardKindOf(r.sc.kind)->name);
        j.Num("code", r.sc.kind);
        j.Num("psc_tries_left", r.sc.errorsLeft);
        j.Close('}');
    } else {
        j.Raw("null");
    }
}

// "files" and "faults": where the reader's state lies, and its fault knobs.
void ShowFiles(Json& j, const World& w, const ReaderRecord& r) {
    j.Key("files");
    j.Open('{');
    j.Str("folder", w.ReaderDir(r.id));
    j.Str("state", w.StatePath(r.id));
    j.Str("efuse", w.EfusePath(r.id));
    j.Str("eeprom", w.EepromPath(r.id));
    j.Str("flash", w.FlashPath(r.id));
    j.Str("registers", w.RegistersPath(r.id));
    j.Str("faults", w.FaultsPath(r.id));
    j.Close('}');
    KeyValues faults;
    faults.Load(w.FaultsPath(r.id));
    j.Key("faults");
    j.Open('{');
    for (const auto& [k, v] : faults.All()) {
        j.Key(k);
        j.Raw(v);
    }
    j.Close('}');
}

// One reader on the line: where it is, what its chips hold, its LUNs and
// cards, LED, button and files.
void ShowReader(Json& j, const World& w, const ReaderRecord& r,
                const std::vector<HubRecord>& hubs) {
    const ReaderModel& m = r.Model();
    j.Open('{');
    j.Str("id", r.id);
    j.Str("model", r.model);
    j.Str("bus", r.pcie ? "pcie" : "usb");
    if (r.pcie) {
        j.Num("slot", r.slot);
    } else {
        j.Num("hub", r.hub);
        j.Num("port", r.port);
    }
    j.Str("position_key", "0x" + Hex(r.PositionKey(hubs), r.pcie ? 8 : 4));
    j.Bool("present", r.present);
    if (!r.present) {
        j.Num("returns_in_ms", std::max<int64_t>(0, r.returnAt - NowMs()));
    }
    j.Str("code", r.rom ? "rom" : "flash");
    j.Str("vid", Hex(r.Vid(), 4));
    j.Str("pid", Hex(r.Pid(), 4));
    j.Str("firmware", Hex(r.Firmware(), 4));
    j.Num("flash_family", m.flashFamily);
    const detail::ChipContents chip = detail::ReadChipContents(w, r.id);
    j.Str("flash_serial", ChipText(chip.flashSerial));
    j.Str("eeprom_serial", ChipText(chip.eepromSerial));
    j.Str("efuse", chip.efuseHex);
    j.Str("path", r.path);
    j.Str("instance", r.path.empty() ? "" : "0x" + Hex(DevInstFromPath(r.path), 8));
    j.Str("storage_node", r.StorageNode());
    j.Num("generation", r.gen);
    j.Num("resets", r.resets);
    j.Key("luns");
    j.Open('[');
    for (size_t i = 0; i < r.luns.size(); ++i) {
        ShowLun(j, w, r, i);
    }
    j.Close(']');
    if (m.ccid) {
        ShowSmartCard(j, r);
    }
    j.Str("led", r.LedOn() ? "on" : "off");
    if (m.hid) {
        j.Str("button", r.button ? "pressed" : "released");
    }
    j.Num("error_count", r.errors);
    ShowFiles(j, w, r);
    j.Close('}');
}

// "unplugged": readers taken off the line, in the order they went, with what
// their chips held then (the lines of detail::UnpluggedLine).
void ShowUnplugged(Json& j, const std::string& unplugged) {
    j.Key("unplugged");
    j.Open('[');
    for (size_t at = 0; at < unplugged.size();) {
        const size_t end = std::min(unplugged.find('\n', at), unplugged.size());
        std::string fields = unplugged.substr(at, end - at);
        at = end + 1;
        std::replace(fields.begin(), fields.end(), ' ', '\n');
        const KeyValues kv = KeyValues::Parse(fields);
        if (kv.Get("id").empty()) {
            continue;
        }
        j.Open('{');
        j.Str("id", kv.Get("id"));
        j.Str("model", kv.Get("model"));
        j.Str("bus", kv.Get("bus"));
        if (kv.Get("bus") == "pcie") {
            j.Num("slot", kv.GetInt("slot"));
        } else {
            j.Num("hub", kv.GetInt("hub"));
            j.Num("port", kv.GetInt("port"));
        }
        j.Str("vid", kv.Get("vid"));
        j.Str("pid", kv.Get("pid"));
        j.Str("flash_serial", ChipText(FromHexBytes(kv.Get("flash_serial"))));
        j.Str("eeprom_serial", ChipText(FromHexBytes(kv.Get("eeprom_serial"))));
        j.Str("efuse", kv.Get("efuse"));
        j.Close('}');
    }
    j.Close(']');
}

}  // namespace

std::string World::ShowJson(std::string* json) {
    ApplyDueReturns();
    WorldLock lock(dir_, WorldLock::Mode::Shared);
    Conf c;
    if (!lock.Held() || !LoadConf(c)) {
        return "not a world: " + dir_;
    }
    const auto readers = ReadersUnlocked();
    std::string out;
    Json j(out);
    j.Open('{');
    j.Str("world", dir_);
    j.Str("sysfs", SysRoot());
    j.Str("mountinfo", dir_ + "/mountinfo");
    ShowSettings(j, c.settings);
    ShowHubs(j, c.hubs, c.foreign, readers);
    j.Key("readers");
    j.Open('[');
    for (const ReaderRecord& r : readers) {
        ShowReader(j, *this, r, c.hubs);
    }
    j.Close(']');
    std::string unplugged;
    ReadWholeFile(dir_ + "/" + detail::kUnpluggedFile, unplugged);
    ShowUnplugged(j, unplugged);
    j.Close('}');
    out += "\n";
    *json = out;
    return "";
}

}  // namespace qmv::sim
