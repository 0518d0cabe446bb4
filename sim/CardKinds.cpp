#include "sim/CardKinds.h"

#include <cctype>

#include "config/CardTypes.h"
#include "sim/SimFiles.h"

namespace qmv::sim {

namespace {

struct KindExtra {
    uint32_t mb;
    uint8_t width;
    uint8_t sd;
};

// Capacity, bus width and SD version per memory card type code 0-21.
constexpr KindExtra kExtras[] = {
    {1024, 16, 0},  // CF
    {128, 8, 0},    // SM
    {1024, 4, 2},   // SD
    {128, 1, 0},    // MS
    {512, 8, 0},    // xD
    {512, 8, 0},    // MMC
    {1024, 4, 0},   // MSPRO
    {4096, 16, 0},  // Micro Drive
    {1024, 4, 2},   // Mini SD
    {1024, 4, 2},   // Micro SD
    {8192, 4, 3},   // SDHC
    {65536, 4, 3},  // SDXC
    {1024, 8, 0},   // MMC Mobile
    {1024, 8, 0},   // MMC Plus
    {512, 4, 0},    // MMC Micro
    {512, 4, 0},    // RS-MMC
    {128, 1, 0},    // MS DUO
    {2048, 4, 0},   // MSPRO DUO
    {2048, 8, 0},   // MSPRO-HG DUO
    {2048, 4, 0},   // MSPRO Micro(M2)
    {1024, 4, 2},   // SD WP
    {1024, 4, 0},   // MSPRO WP
};

std::string Folded(std::string_view s) {
    std::string out;
    for (const char c : s) {
        if (c == ' ' || c == '-' || c == '_') {
            continue;
        }
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

}  // namespace

std::optional<CardKind> CardKindOf(int code) {
    if (code < 0 || code > CARD_SMART_CARD) {
        return std::nullopt;
    }
    const CardTestEntry e = MakeCardTestEntry(code);
    CardKind k;
    k.code = code;
    k.name = std::string(CardTypeName(code));
    k.memory = e.isMemoryCard != 0;
    if (k.memory) {
        const KindExtra& x = kExtras[code];
        k.group = e.socketGroup;
        k.media = e.mediaCode;
        k.defaultMb = x.mb;
        k.busWidth = x.width;
        k.sdVersion = x.sd;
        k.writeProtected = e.checkWp == 1;
    } else {
        k.sle4442 = code == CARD_SLE5542;
        k.sle4428 = code == CARD_SLE5528;
    }
    return k;
}

std::optional<CardKind> FindCardKind(std::string_view nameOrCode) {
    int64_t code = 0;
    if (ParseNumber(nameOrCode, code)) {
        return CardKindOf(static_cast<int>(code));
    }
    const std::string wanted = Folded(nameOrCode);
    for (int c = 0; c <= CARD_SMART_CARD; ++c) {
        if (Folded(CardTypeName(c)) == wanted) {
            return CardKindOf(c);
        }
    }
    return std::nullopt;
}

}  // namespace qmv::sim
