#include "cardtests/ApduCmd.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "log/Trace.h"

namespace qmv {

namespace {

constexpr uint8_t kClass = 0xA0;
constexpr uint8_t kSelect = 0xA4;
constexpr uint8_t kReadRecord = 0xB2;
constexpr uint8_t kUpdateRecord = 0xDC;
constexpr uint8_t kGetResponse = 0xC0;
constexpr uint8_t kAbsoluteMode = 0x04;
constexpr size_t kResponseCapacity = 256;

constexpr uint16_t kMasterFile = 0x3F00;
constexpr uint16_t kTelecomDf = 0x7F10;
constexpr uint16_t kAdnFile = 0x6F3A;

// What a trace calls a command: its instruction's name.
const char* CommandName(const std::vector<uint8_t>& command) {
    switch (command.size() >= 2 ? command[1] : 0) {
        case kSelect:
            return "SELECT";
        case kReadRecord:
            return "READ RECORD";
        case kUpdateRecord:
            return "UPDATE RECORD";
        case kGetResponse:
            return "GET RESPONSE";
        default:
            return "command";
    }
}

}  // namespace

SimFileRecord DecodeSimFileRecord(const uint8_t* r, size_t length) {
    SimFileRecord f;
    if (r == nullptr || length <= 14) {
        return f;
    }
    std::copy_n(r, std::min(length, f.raw.size()), f.raw.begin());
    f.fileSize = static_cast<uint16_t>(r[2] << 8 | r[3]);
    f.fileId = static_cast<uint16_t>(r[4] << 8 | r[5]);
    f.fileType = r[6];
    if (f.fileType == 4) {  // an elementary file
        f.structure = r[13];
        f.recordLength = r[14];
    }
    return f;
}

bool CApduCmd::Transmit(const std::vector<uint8_t>& command) {
    const LONG sent = m_dev.Transmit(command, m_response, kResponseCapacity);
    return sent == SCARD_S_SUCCESS ||
           m_dev.Check(sent, std::string(CommandName(command)) + " (" + m_dev.ProtocolName() +
                                 ") on " + m_dev.ReaderName());
}

int32_t CApduCmd::Exchange(const std::vector<uint8_t>& command, bool getResponse) {
    LONG begun = m_dev.BeginTransaction();
    if (begun == static_cast<LONG>(SCARD_W_RESET_CARD) && m_dev.SC_Reconnect() != 0) {
        // Another program reset the card: the connection is made good again
        // (its protocol negotiated anew) before the command goes.
        begun = m_dev.BeginTransaction();
    }
    if (!m_dev.Check(begun, "SCardBeginTransaction")) {
        return 0;
    }
    bool ok = Transmit(command);
    if (ok && getResponse && m_response.size() >= 2 && m_response[m_response.size() - 2] == 0x9F &&
        m_response.back() != 0) {
        const uint8_t more = m_response.back();
        const std::vector<uint8_t> first = m_response;
        // A failed GET RESPONSE is recorded; the SELECT itself went through.
        if (!Transmit({kClass, kGetResponse, 0x00, 0x00, more})) {
            m_response = first;
        }
    }
    ok = m_dev.Check(m_dev.EndTransaction(), "SCardEndTransaction") && ok;
    return ok ? 1 : 0;
}

int32_t CApduCmd::APDU_Select(uint16_t fileId) {
    m_file = SimFileRecord{};
    const int32_t result =
        Exchange({kClass, kSelect, 0x00, 0x00, 0x02, static_cast<uint8_t>(fileId >> 8),
                  static_cast<uint8_t>(fileId & 0xFF)},
                 true);
    if (result != 0 && m_response.size() > 14) {
        m_file = DecodeSimFileRecord(m_response.data(), m_response.size());
    }
    return result;
}

int32_t CApduCmd::APDU_GetResponse(uint8_t length) {
    return Exchange({kClass, kGetResponse, 0x00, 0x00, length}, false);
}

int32_t CApduCmd::APDU_ReadRecord(uint8_t record, uint8_t length) {
    if (Exchange({kClass, kReadRecord, record, kAbsoluteMode, length}, false) == 0) {
        return 0;
    }
    const uint8_t sw1 = m_response.size() >= 2 ? m_response[m_response.size() - 2] : 0;
    if (sw1 == 0x90 || sw1 == 0x9F) {
        return 1;
    }
    m_dev.SetErrorText(sw1 == 0x98 ? "Security Status Fail!" : sw1 == 0x94 ? "Mem Fail!" : "Fail!");
    return 0;
}

int32_t CApduCmd::APDU_UpdateRecord(uint8_t record, uint8_t length, const uint8_t* data) {
    std::vector<uint8_t> command(size_t{5} + length);
    command[0] = kClass;
    command[1] = kUpdateRecord;
    command[2] = record;
    command[3] = kAbsoluteMode;
    command[4] = length;
    std::copy(data, data + length, command.begin() + 5);
    return Exchange(command, false);
}

int32_t SIM_TestRecord(CApduCmd& apdu, const std::function<int32_t()>& rand) {
    CTraceScope scope("CSimFlow::SIM_TestRecord", LOG_CAT_MP);
    for (const uint16_t file : {kMasterFile, kTelecomDf, kAdnFile}) {
        if (apdu.APDU_Select(file) == 0) {
            return 0;
        }
    }
    const uint16_t size = apdu.FileRecord().fileSize;
    const uint8_t length = apdu.FileRecord().recordLength;
    if (length == 0) {
        TracePrint(scope, "records of 0 bytes\n");
        return 0;
    }
    const auto count = static_cast<uint8_t>(size / length);
    const auto record = static_cast<uint8_t>(rand() * (count - 1) / 32767 + 1);
    TracePrint(scope, "file %u bytes, records of %u, record %u\n", size, length, record);
    // What the record holds: the answer less its status bytes.
    const auto readInto = [&](std::vector<uint8_t>& out) {
        if (apdu.APDU_ReadRecord(record, length) == 0 || apdu.Response().size() < 2u + length) {
            return false;
        }
        out.assign(apdu.Response().begin(), apdu.Response().begin() + length);
        return true;
    };
    std::vector<uint8_t> kept;
    if (!readInto(kept)) {
        return 0;
    }
    for (const uint8_t fill : {uint8_t{0x55}, uint8_t{0xAA}}) {
        const std::vector<uint8_t> pattern(length, fill);
        std::vector<uint8_t> back;
        if (apdu.APDU_UpdateRecord(record, length, pattern.data()) == 0 || !readInto(back) ||
            back != pattern) {
            return 0;
        }
    }
    return apdu.APDU_UpdateRecord(record, length, kept.data());
}

}  // namespace qmv
