#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qmv {

// Everything one reader test leaves behind, as written to the records
// database (docs/records.md). Steps and cards are stored in vector order,
// numbered from 1.
struct TestRecord {
    std::string recordId, stationId, operatorId;
    int position = 0;  // worker index 0-7
    uint32_t topologyKey = 0;
    std::optional<uint16_t> vid, pid, firmware;
    int mode = 1;  // 0, 1 or 2
    std::string barcode;
    int64_t startMs = 0, endMs = 0;  // Unix time in milliseconds
    int32_t resultCode = 0;          // string-table id, 0 for none
    std::string resultText;
    enum class Verdict { Pass, Fail, Cancel } verdict = Verdict::Fail;
    std::string detailLog;
    struct Serial {
        std::string kind, value;  // kind: "flash", "eeprom" or "sector"
    };
    std::vector<Serial> serials;
    struct Step {
        uint32_t textId = 0;
        bool passed = false;
        int64_t durationMs = 0;
    };
    std::vector<Step> steps;
    struct Card {
        int kind = 0;
        std::optional<int32_t> writeKBs, readKBs;  // empty: not measured
    };
    std::vector<Card> cards;
};

// 128 bits from the system's random source as 32 lower-case hex characters.
std::string NewRecordId();

// "pass", "fail" or "cancel", as stored.
const char* VerdictName(TestRecord::Verdict verdict);

// The text with every byte that does not belong to a well-formed UTF-8
// sequence (overlong forms, surrogates and code points above U+10FFFF
// included) replaced by U+FFFD; valid text comes back unchanged.
std::string ToValidUtf8(std::string_view text);

}  // namespace qmv
