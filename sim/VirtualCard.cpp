/*
 * Plays a smart card at the far end of a socket. ServeVirtualCard reads length-prefixed messages,
 * answers control codes itself and passes the others to VirtualCard::Answer, which returns data
 * followed by two status bytes. The card remembers the selected file and how many response bytes
 * are waiting, so a command's result depends on those before it: SELECT comes first, then GET
 * RESPONSE or the record commands. Records are loaded from their file for each record command and
 * written back on update.
 */
#include "sim/VirtualCard.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/FileHelpers.h"
#include "sim/SimFiles.h"

namespace qmv::sim {

namespace {

constexpr int kSimKind = 22;
constexpr uint16_t kMasterFile = 0x3F00;
constexpr uint16_t kTelecomDf = 0x7F10;
constexpr uint16_t kAdnFile = 0x6F3A;

const std::vector<uint8_t> kOk = {0x90, 0x00};
const std::vector<uint8_t> kNotFound = {0x94, 0x04};
const std::vector<uint8_t> kOutOfRange = {0x94, 0x02};
const std::vector<uint8_t> kWrongLength = {0x67, 0x00};
const std::vector<uint8_t> kNoSuchInstruction = {0x6D, 0x00};
const std::vector<uint8_t> kWrongClass = {0x6E, 0x00};

// The master file exists on either kind of card, the other two only on a SIM. Lookup ignores the
// current directory, so 6F3A can be selected without 7F10 first.
bool KnownFile(int kind, uint16_t id) {
    return id == kMasterFile || (kind == kSimKind && (id == kTelecomDf || id == kAdnFile));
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

VirtualCard::VirtualCard(int kind, std::string recordsFile)
    : kind_(kind), recordsFile_(std::move(recordsFile)) {}

std::vector<uint8_t> VirtualCard::Atr() const {
    // T=0, no interface bytes beyond TD1; historical bytes name the kind.
    return {0x3B, 0x02, 0x14, static_cast<uint8_t>(kind_ == kSimKind ? 0x50 : 0x51)};
}

std::vector<uint8_t> VirtualCard::LoadRecords() const {
    std::string bytes;
    ReadWholeFile(recordsFile_, bytes);
    std::vector<uint8_t> records(bytes.begin(), bytes.end());
    // Brings the data to exactly 10 * 28 = 280 bytes whatever the file held. Missing bytes become
    // 0xFF, the blank value, so a new card needs no prepared file.
    records.resize(size_t{kAdnRecords} * kAdnRecordLength, 0xFF);
    return records;
}

bool VirtualCard::SaveRecords(const std::vector<uint8_t>& records) const {
    return WriteFileAtomic(recordsFile_, std::string(records.begin(), records.end()));
}

std::vector<uint8_t> VirtualCard::FileResponse() const {
    std::vector<uint8_t> r(15, 0);
    // For the number file the size is 280 = 0x0118, so bytes 2 and 3 become 01 18; directories
    // report 0.
    const uint16_t size =
        selected_ == kAdnFile ? static_cast<uint16_t>(kAdnRecords * kAdnRecordLength) : 0;
    r[2] = static_cast<uint8_t>(size >> 8);
    r[3] = static_cast<uint8_t>(size & 0xFF);
    r[4] = static_cast<uint8_t>(selected_ >> 8);
    r[5] = static_cast<uint8_t>(selected_ & 0xFF);
    // File type as GSM 11.11 codes it: 1 master file, 2 directory, 4 elementary file.
    r[6] = selected_ == kMasterFile ? 1 : selected_ == kTelecomDf ? 2 : 4;
    r[13] = selected_ == kAdnFile ? 1 : 0;  // linear fixed
    r[14] = selected_ == kAdnFile ? kAdnRecordLength : 0;
    return r;
}

std::vector<uint8_t> VirtualCard::Answer(const std::vector<uint8_t>& c) {
    if (c.size() < 4) {
        return kWrongLength;
    }
    // Class 0xA0 is accepted by either kind of card, class 0x00 only by one that is not a SIM.
    if (c[0] != 0xA0 && !(kind_ != kSimKind && c[0] == 0x00)) {
        return kWrongClass;
    }
    const uint8_t ins = c[1];
    if (ins == 0xA4) {  // SELECT
        if (c.size() < 7 || c[4] != 2) {
            return kWrongLength;
        }
        const auto id = static_cast<uint16_t>(c[5] << 8 | c[6]);
        if (!KnownFile(kind_, id)) {
            // A failed SELECT discards the waiting response but keeps the previously selected
            // file.
            pendingResponse_ = 0;
            return kNotFound;
        }
        selected_ = id;
        pendingResponse_ = 15;
        // Status 9F 0F says that 15 bytes are waiting, the size FileResponse builds.
        return {0x9F, pendingResponse_};
    }
    if (ins == 0xC0) {  // GET RESPONSE
        const uint8_t want = c.size() >= 5 ? c[4] : 0;
        // Asking for too much leaves the response waiting, so the reader can repeat the command
        // with a smaller length.
        if (pendingResponse_ == 0 || want == 0 || want > pendingResponse_) {
            return kWrongLength;
        }
        std::vector<uint8_t> r = FileResponse();
        r.resize(want);
        r.insert(r.end(), kOk.begin(), kOk.end());
        // A response can be fetched once; even a shortened fetch uses it up.
        pendingResponse_ = 0;
        return r;
    }
    // From here on there are only record commands, which need a SIM with the number file selected.
    if (kind_ != kSimKind || selected_ != kAdnFile || c.size() < 5) {
        return kNoSuchInstruction;
    }
    const uint8_t record = c[2];
    const uint8_t length = c[4];
    // Records count from 1, and 0x04 in the fourth byte is the absolute mode, the only one
    // supported.
    if (record == 0 || record > kAdnRecords || c[3] != 0x04) {
        return kOutOfRange;
    }
    if (length != kAdnRecordLength) {
        return kWrongLength;
    }
    std::vector<uint8_t> records = LoadRecords();
    // Record 3 starts at (3 - 1) * 28 = 56. The range check above keeps the subtraction from
    // wrapping.
    const size_t at = size_t{record - 1u} * kAdnRecordLength;
    if (ins == 0xB2) {  // READ RECORD
        std::vector<uint8_t> r(records.begin() + static_cast<std::ptrdiff_t>(at),
                               records.begin() + static_cast<std::ptrdiff_t>(at + length));
        r.insert(r.end(), kOk.begin(), kOk.end());
        return r;
    }
    if (ins == 0xDC) {  // UPDATE RECORD
        // The command must be the 5 header bytes plus exactly one record, 33 in total; the copy
        // below relies on it to stay inside the record.
        if (c.size() != 5u + length) {
            return kWrongLength;
        }
        std::copy(c.begin() + 5, c.end(), records.begin() + static_cast<std::ptrdiff_t>(at));
        // 92 40 is the GSM status for a memory problem, returned when the file could not be
        // written.
        return SaveRecords(records) ? kOk : std::vector<uint8_t>{0x92, 0x40};
    }
    return kNoSuchInstruction;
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

bool ServeVirtualCard(int fd, VirtualCard& card, const std::function<bool()>& keepGoing) {
    while (keepGoing()) {
        pollfd p{fd, POLLIN, 0};
        // The 100 ms timeout lets `keepGoing` be asked again while the line is idle. Once a
        // message has begun, ReadMessage blocks until it is complete.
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
                continue;  // power and reset need no answer
            }
            reply = card.Atr();
        } else {
            // An empty message lands here too, and Answer rejects it with 67 00 as shorter than
            // four bytes.
            reply = card.Answer(message);
        }
        const std::vector<uint8_t> framed = FrameMessage(reply);
        if (!WriteAll(fd, reinterpret_cast<const char*>(framed.data()), framed.size())) {
            return false;
        }
    }
    return true;
}

}  // namespace qmv::sim
