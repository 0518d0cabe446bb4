#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qmv::sim {

// What a card of one card type is like in the simulation. Memory cards sit in
// a logical unit; the others (SIM, SLE4442, SLE4428, processor smart cards) in
// the smart-card slot.
struct CardKind {
    int code = -1;     // card type code (CardTypes.h)
    std::string name;  // card type name, as CardTypeName gives it
    bool memory = false;
    uint8_t group = 0xFF;  // type code the reader reports (socket family)
    uint8_t media = 0xFF;  // detail code the reader reports
    uint32_t defaultMb = 0;
    uint8_t busWidth = 0;
    uint8_t sdVersion = 0;  // SD cards: 2 (SD 2.0) or 3 (SD 3.0); else 0
    bool writeProtected = false;
    bool sle4442 = false;
    bool sle4428 = false;
};

// Finds a kind by card type name (case, spaces and '-' ignored, so "microsd"
// finds "Micro SD") or by its code; memory cards and smart cards only.
std::optional<CardKind> FindCardKind(std::string_view nameOrCode);
std::optional<CardKind> CardKindOf(int code);

// The identity ZUSleGetCardType reports: the answer-to-reset header as a
// 32-bit number.
inline constexpr uint32_t kSle4442Identity = 0xA2131091;
inline constexpr uint32_t kSle4428Identity = 0x92231091;
// Main memory sizes.
inline constexpr uint32_t kSle4442Size = 256;
inline constexpr uint32_t kSle4428Size = 1024;

}  // namespace qmv::sim
