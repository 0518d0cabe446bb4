#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "cardtests/ScDev.h"

namespace qmv {

// A SIM's answer to SELECT, decoded (GSM 11.11): the file's size and id, its
// type and, for an elementary file, its structure and record length.
struct SimFileRecord {
    uint16_t fileSize = 0;          // bytes 2-3
    uint16_t fileId = 0;            // bytes 4-5
    uint8_t fileType = 0;           // byte 6: 1 MF, 2 DF, 4 EF
    uint8_t structure = 0;          // byte 13 of an EF: 0 transparent, 1 linear fixed, 3 cyclic
    uint8_t recordLength = 0;       // byte 14 of an EF
    std::array<uint8_t, 26> raw{};  // the record as the station keeps it
};

// Decodes a SELECT (or GET RESPONSE) answer longer than 14 bytes.
SimFileRecord DecodeSimFileRecord(const uint8_t* response, size_t length);

// The GSM 11.11 commands (class A0) on the connected card, each inside a
// PC/SC transaction, sent with the protocol the connection uses (T=0 or
// T=1). Non-zero on success.
class CApduCmd {
public:
    explicit CApduCmd(CSCDev& dev) : m_dev(dev) {}

    // SELECT of a file; an answer "9F xx" fetches the xx bytes of the
    // response with GET RESPONSE in the same transaction.
    int32_t APDU_Select(uint16_t fileId);
    // READ RECORD (absolute mode); the status must be 90 or 9F.
    int32_t APDU_ReadRecord(uint8_t record, uint8_t length);
    // UPDATE RECORD (absolute mode); the transmission decides.
    int32_t APDU_UpdateRecord(uint8_t record, uint8_t length, const uint8_t* data);
    int32_t APDU_GetResponse(uint8_t length);

    // The last answer (data and the two status bytes) and the file record of
    // the last SELECT.
    const std::vector<uint8_t>& Response() const { return m_response; }
    const SimFileRecord& FileRecord() const { return m_file; }
    CSCDev& Dev() { return m_dev; }

private:
    // One command inside its own transaction; `getResponse` follows a "9F xx"
    // answer with GET RESPONSE before the transaction ends.
    int32_t Exchange(const std::vector<uint8_t>& command, bool getResponse);
    bool Transmit(const std::vector<uint8_t>& command);

    CSCDev& m_dev;
    std::vector<uint8_t> m_response;
    SimFileRecord m_file;
};

// The SIM test: the abbreviated-dialling-number file (3F00/7F10/6F3A), one
// record chosen at random, written with 0x55 and 0xAA and read back each
// time, then given its bytes back. `rand` answers 0 to 32767.
int32_t SIM_TestRecord(CApduCmd& apdu, const std::function<int32_t()>& rand);

}  // namespace qmv
