#include "sim/VirtualCard.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/FileHelpers.h"
#include "sim/SimFiles.h"

namespace qmv::sim {

namespace {

constexpr int kSimKind = 22;
constexpr uint16_t kMasterFile = 0x3F00;
constexpr uint16_t kTelecomDf = 0x7F10;
constexpr uint16_t kAdnFile = 0x6F3A;

constexpr uint8_t kGsmClass = 0xA0;
constexpr uint8_t kIsoClass = 0x00;
constexpr uint8_t kSelect = 0xA4;
constexpr uint8_t kGetResponse = 0xC0;
constexpr uint8_t kStatus = 0xF2;
constexpr uint8_t kReadRecord = 0xB2;
constexpr uint8_t kUpdateRecord = 0xDC;

// Record modes of READ RECORD and UPDATE RECORD (P2).
constexpr uint8_t kNextRecord = 0x02;
constexpr uint8_t kPreviousRecord = 0x03;
constexpr uint8_t kAbsoluteRecord = 0x04;  // P1 0: the current record

using Bytes = std::vector<uint8_t>;

const Bytes kOk = {0x90, 0x00};
// GSM 11.11 status words.
const Bytes kNoEfSelected = {0x94, 0x00};
const Bytes kOutOfRange = {0x94, 0x02};
const Bytes kNotFound = {0x94, 0x04};
const Bytes kWrongLength = {0x67, 0x00};
const Bytes kWrongParameters = {0x6B, 0x00};
const Bytes kNoSuchInstruction = {0x6D, 0x00};
const Bytes kWrongClass = {0x6E, 0x00};
// ISO 7816-4 status words.
const Bytes kIsoNoFile = {0x6A, 0x82};
const Bytes kIsoWrongP1P2 = {0x6A, 0x86};
const Bytes kIsoNothingToGet = {0x69, 0x85};

bool IsDirectory(uint16_t id) {
    return id == kMasterFile || id == kTelecomDf;
}

// "67 XX": the length the command should have given.
Bytes WrongLength(size_t correct) {
    return {0x67, static_cast<uint8_t>(correct)};
}

// Data then a status word.
Bytes WithStatus(Bytes data, const Bytes& status) {
    data.insert(data.end(), status.begin(), status.end());
    return data;
}

// Loops because a stream socket may deliver a message in pieces. A connection that closes before
// `length` bytes have arrived counts as failure.
bool ReadFull(int fd, uint8_t* data, size_t length) {
    while (length > 0) {
        const ssize_t n = ::read(fd, data, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::optional<CardProtocol> CardProtocolFromName(const std::string& name) {
    if (name == "T=0") {
        return CardProtocol::T0;
    }
    if (name == "T=1") {
        return CardProtocol::T1;
    }
    return std::nullopt;
}

VirtualCard::VirtualCard(int kind, std::string recordsFile, CardProtocol protocol)
    : kind_(kind), recordsFile_(std::move(recordsFile)), protocol_(protocol) {}

Bytes VirtualCard::Atr() const {
    // Two historical bytes, the second naming the kind.
    const uint8_t named = kind_ == kSimKind ? 0x50 : 0x51;
    if (protocol_ == CardProtocol::T0) {
        // No interface bytes: T=0, the protocol a card without TD1 speaks.
        return {0x3B, 0x02, 0x14, named};
    }
    // TD1 offers T=1 alone; a card that offers more than T=0 ends its answer
    // with a check byte (TCK: T0 to TCK XOR to zero).
    Bytes atr = {0x3B, 0x82, 0x01, 0x14, named};
    uint8_t check = 0;
    for (size_t i = 1; i < atr.size(); ++i) {
        check ^= atr[i];
    }
    atr.push_back(check);
    return atr;
}

void VirtualCard::Reset() {
    directory_ = kMasterFile;
    elementary_ = 0;
    record_ = 0;
    pending_.clear();
}

Bytes VirtualCard::LoadRecords() const {
    std::string bytes;
    ReadWholeFile(recordsFile_, bytes);
    Bytes records(bytes.begin(), bytes.end());
    records.resize(size_t{kAdnRecords} * kAdnRecordLength, 0xFF);
    return records;
}

bool VirtualCard::SaveRecords(const Bytes& records) const {
    return WriteFileAtomic(recordsFile_, std::string(records.begin(), records.end()));
}

bool VirtualCard::Selectable(uint16_t id) const {
    if (id == kMasterFile) {
        return true;
    }
    if (kind_ != kSimKind) {
        return false;
    }
    // The telecom DF from anywhere (a child of the MF, or itself); its EF
    // only from within it.
    return id == kTelecomDf || (id == kAdnFile && directory_ == kTelecomDf);
}

Bytes VirtualCard::GsmFileResponse(uint16_t id) const {
    if (IsDirectory(id)) {
        // MF or DF: 13 bytes, then the length of the GSM data that follows
        // (bytes 14 to 22).
        Bytes r(22, 0);
        r[4] = static_cast<uint8_t>(id >> 8);
        r[5] = static_cast<uint8_t>(id & 0xFF);
        r[6] = id == kMasterFile ? 1 : 2;
        r[12] = static_cast<uint8_t>(r.size() - 13);
        r[13] = 0x80;  // file characteristics: CHV1 disabled, no PIN asked
        const bool sim = kind_ == kSimKind;
        r[14] = sim && id == kMasterFile ? 1 : 0;  // DFs below it
        r[15] = sim && id == kTelecomDf ? 1 : 0;   // EFs below it
        r[16] = 4;                                 // CHV1, UNBLOCK CHV1, CHV2, UNBLOCK CHV2
        r[18] = 0x83;                              // initialised, 3 attempts left
        r[19] = 0x8A;                              // initialised, 10 attempts left
        r[20] = 0x83;
        r[21] = 0x8A;
        return r;
    }
    // The linear-fixed EF of abbreviated dialling numbers.
    Bytes r(15, 0);
    const auto size = static_cast<uint16_t>(kAdnRecords * kAdnRecordLength);
    r[2] = static_cast<uint8_t>(size >> 8);
    r[3] = static_cast<uint8_t>(size & 0xFF);
    r[4] = static_cast<uint8_t>(id >> 8);
    r[5] = static_cast<uint8_t>(id & 0xFF);
    r[6] = 4;
    r[8] = 0x11;   // READ and UPDATE under CHV1 (disabled: granted)
    r[10] = 0x44;  // REHABILITATE and INVALIDATE for the administrator
    r[11] = 0x01;  // not invalidated
    r[12] = 2;     // bytes 14 and 15 follow
    r[13] = 1;     // linear fixed
    r[14] = kAdnRecordLength;
    return r;
}

Bytes VirtualCard::Answer(const Bytes& c) {
    if (c.size() < 4) {
        pending_.clear();
        return kWrongLength;
    }
    if (c[0] == kGsmClass) {
        return AnswerGsm(c);
    }
    if (c[0] == kIsoClass && kind_ != kSimKind) {
        return AnswerIso(c);
    }
    pending_.clear();
    return kWrongClass;
}

Bytes VirtualCard::AnswerGsm(const Bytes& c) {
    const uint8_t ins = c[1];
    const size_t p3 = c.size() >= 5 ? c[4] : 0;
    if (ins == kGetResponse) {
        Bytes pending = std::move(pending_);
        pending_.clear();
        if (p3 == 0 || p3 > pending.size()) {
            return WrongLength(pending.size());
        }
        pending.resize(p3);
        return WithStatus(std::move(pending), kOk);
    }
    pending_.clear();
    if (ins == kSelect) {
        if (p3 != 2 || c.size() != 7) {
            return WrongLength(2);
        }
        const auto id = static_cast<uint16_t>(c[5] << 8 | c[6]);
        if (!Selectable(id)) {
            return kNotFound;
        }
        if (IsDirectory(id)) {
            directory_ = id;
            elementary_ = 0;
        } else {
            elementary_ = id;
        }
        record_ = 0;
        pending_ = GsmFileResponse(id);
        return {0x9F, static_cast<uint8_t>(pending_.size())};
    }
    if (ins == kStatus) {
        // The answer to SELECT of the current directory, as long as asked.
        Bytes r = GsmFileResponse(directory_);
        if (p3 == 0 || p3 > r.size()) {
            return WrongLength(r.size());
        }
        r.resize(p3);
        return WithStatus(std::move(r), kOk);
    }
    if (ins == kReadRecord || ins == kUpdateRecord) {
        if (kind_ != kSimKind) {
            return kNoSuchInstruction;
        }
        return AnswerRecord(c);
    }
    return kNoSuchInstruction;
}

Bytes VirtualCard::AnswerRecord(const Bytes& c) {
    if (elementary_ != kAdnFile) {
        return kNoEfSelected;
    }
    const uint8_t ins = c[1];
    const uint8_t p1 = c[2];
    const uint8_t mode = c[3];
    if (c.size() < 5 || c[4] != kAdnRecordLength ||
        (ins == kUpdateRecord && c.size() != 5u + kAdnRecordLength)) {
        return WrongLength(kAdnRecordLength);
    }
    // The record addressed, and the pointer after the command: absolute
    // addressing leaves it, next and previous move it.
    uint8_t record = 0;
    uint8_t pointer = record_;
    if (mode == kAbsoluteRecord) {
        record = p1 == 0 ? record_ : p1;
    } else if (mode == kNextRecord || mode == kPreviousRecord) {
        if (p1 != 0) {
            return kWrongParameters;
        }
        if (mode == kNextRecord) {
            record = record_ == 0 ? 1 : static_cast<uint8_t>(record_ + 1);
        } else {
            record = record_ == 0 ? kAdnRecords : static_cast<uint8_t>(record_ - 1);
        }
        pointer = record;
    } else {
        return kWrongParameters;
    }
    if (record == 0 || record > kAdnRecords) {
        return kOutOfRange;
    }
    Bytes records = LoadRecords();
    const auto at = static_cast<std::ptrdiff_t>(size_t{record - 1u} * kAdnRecordLength);
    if (ins == kReadRecord) {
        record_ = pointer;
        return WithStatus(Bytes(records.begin() + at, records.begin() + at + kAdnRecordLength),
                          kOk);
    }
    std::copy(c.begin() + 5, c.end(), records.begin() + at);
    if (!SaveRecords(records)) {
        return {0x92, 0x40};  // memory problem
    }
    record_ = pointer;
    return kOk;
}

Bytes VirtualCard::AnswerIso(const Bytes& c) {
    const uint8_t ins = c[1];
    const uint8_t p1 = c[2];
    const uint8_t p2 = c[3];
    if (ins == kGetResponse) {
        // Le 0 asks for everything there is (up to 256 bytes).
        const size_t le = c.size() >= 5 ? c[4] : 0;
        if (pending_.empty()) {
            return kIsoNothingToGet;
        }
        if (le > pending_.size()) {
            const Bytes exact = {0x6C, static_cast<uint8_t>(pending_.size())};
            return exact;
        }
        const size_t n = le == 0 ? pending_.size() : le;
        Bytes data(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
        return WithStatus(
            std::move(data),
            pending_.empty() ? kOk : Bytes{0x61, static_cast<uint8_t>(pending_.size())});
    }
    pending_.clear();
    if (ins != kSelect) {
        return kNoSuchInstruction;
    }
    // Lc and its data, then Le when the command carries one.
    const size_t lc = c.size() >= 5 ? c[4] : 0;
    if (c.size() != 4 && c.size() != 5 + lc && c.size() != 6 + lc) {
        return kWrongLength;
    }
    const bool le = c.size() == 6 + lc;
    if (p1 == 0x04) {
        return kIsoNoFile;  // no application of that name
    }
    if (p1 != 0x00 || (p2 & 0xF3) != 0) {
        return kIsoWrongP1P2;  // only by file identifier, first occurrence
    }
    // No identifier, or 3F00: the master file.
    if (lc != 0 && (lc != 2 || c[5] != 0x3F || c[6] != 0x00)) {
        return kIsoNoFile;
    }
    const uint8_t returned = p2 & 0x0C;
    if (returned == 0x0C) {
        return kOk;  // no response data asked for
    }
    if (returned == 0x08) {
        return kIsoWrongP1P2;  // no management data
    }
    // File control information (P2 00) or the control parameters (P2 04):
    // a DF (descriptor 38), identifier 3F00, operational (life cycle 05).
    Bytes fci = {returned == 0x04 ? uint8_t{0x62} : uint8_t{0x6F},
                 11,
                 0x82,
                 0x01,
                 0x38,
                 0x83,
                 0x02,
                 0x3F,
                 0x00,
                 0x8A,
                 0x01,
                 0x05};
    fci[1] = static_cast<uint8_t>(fci.size() - 2);
    if (le) {
        const size_t want = c.back() == 0 ? fci.size() : std::min<size_t>(c.back(), fci.size());
        fci.resize(want);
        return WithStatus(std::move(fci), kOk);
    }
    pending_ = std::move(fci);
    return {0x61, static_cast<uint8_t>(pending_.size())};
}

std::vector<uint8_t> FrameMessage(const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> framed = {static_cast<uint8_t>(payload.size() >> 8),
                                   static_cast<uint8_t>(payload.size() & 0xFF)};
    framed.insert(framed.end(), payload.begin(), payload.end());
    return framed;
}

bool ReadMessage(int fd, std::vector<uint8_t>& payload) {
    uint8_t head[2];
    if (!ReadFull(fd, head, 2)) {
        return false;
    }
    // The length is big-endian: 01 02 means 258 bytes. A length of 0 is a valid empty message and
    // needs no further read.
    payload.assign(size_t{head[0]} << 8 | head[1], 0);
    return payload.empty() || ReadFull(fd, payload.data(), payload.size());
}

bool ServeVirtualCard(int fd, VirtualCard& card, const std::function<bool()>& keepGoing,
                      CardHang* hang) {
    while (keepGoing()) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            return false;
        }
        if (ready == 0) {
            continue;
        }
        std::vector<uint8_t> message;
        if (!ReadMessage(fd, message)) {
            return false;
        }
        std::vector<uint8_t> reply;
        if (message.size() == 1) {
            if (message[0] != 4) {
                // Power and reset need no answer; the card starts afresh.
                card.Reset();
                continue;
            }
            reply = card.Atr();
        } else {
            if (hang != nullptr && !hang->done && hang->answered >= hang->after) {
                // Silent, as long as the card stays served.
                const auto until =
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(hang->ms);
                while (hang->ms < 0 || std::chrono::steady_clock::now() < until) {
                    if (!keepGoing()) {
                        return true;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                hang->done = true;
            }
            reply = card.Answer(message);
            if (hang != nullptr) {
                ++hang->answered;
            }
        }
        const std::vector<uint8_t> framed = FrameMessage(reply);
        if (!WriteAll(fd, reinterpret_cast<const char*>(framed.data()), framed.size())) {
            return false;
        }
    }
    return true;
}

}  // namespace qmv::sim
