/*
 * Seals journal lines with a CRC-32 at the end, and gives a body back only if the CRC computed
 * anew from it has the same text.
 */
#include "platform/CheckedLine.h"

#include <cstdint>
#include <cstdio>

namespace qmv {

namespace {

uint32_t Crc32(std::string_view data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (const char ch : data) {
        crc ^= static_cast<unsigned char>(ch);
        for (int i = 0; i < 8; ++i) {
            // The mask is all ones when the low bit is set and zero otherwise, so the polynomial
            // is applied without a branch.
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

}  // namespace

std::string SealLine(std::string_view body) {
    std::string line(body);
    char crc[16];
    std::snprintf(crc, sizeof crc, "\t%08x\n", Crc32(body));
    line += crc;
    return line;
}

std::optional<std::string_view> CheckedBody(std::string_view line) {
    const size_t last = line.rfind('\t');
    // The last tab counts, so a body may contain tabs itself. Tab and eight digits make 9
    // characters; with its line feed still on, a line has 10 and is refused.
    if (last == std::string_view::npos || line.size() - last != 9) {
        return std::nullopt;
    }
    const std::string_view body = line.substr(0, last);
    char want[16];
    std::snprintf(want, sizeof want, "%08x", Crc32(body));
    if (line.substr(last + 1) != want) {
        return std::nullopt;
    }
    return body;
}

}  // namespace qmv
