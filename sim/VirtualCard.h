#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qmv::sim {

// The transmission protocol a processor card offers in its answer to reset.
enum class CardProtocol { T0, T1 };
// "T=0" or "T=1"; none for any other text.
std::optional<CardProtocol> CardProtocolFromName(const std::string& name);

// The processor cards of the simulated line's smart-card slots, as a PC/SC
// reader sees them: a SIM with the GSM 11.11 files the station's SIM test
// uses (MF 3F00, DF 7F10 and the linear-fixed file 6F3A of abbreviated
// dialling numbers), or a processor card that knows only its master file,
// answering the GSM class (A0) and the ISO class (00). The SIM's records live
// in a file of the world, so they outlast the card's power and the program
// that answers for it; what is selected does not: power and reset start the
// card again from its master file.
class VirtualCard {
public:
    static constexpr uint8_t kAdnRecords = 10;
    static constexpr uint8_t kAdnRecordLength = 28;

    // A card of kind 22 (SIM) or 25 (smart card); `recordsFile` keeps the
    // SIM's records (created with blank records when missing).
    VirtualCard(int kind, std::string recordsFile, CardProtocol protocol = CardProtocol::T0);

    // The answer to reset: T=0 alone, or T=1 alone.
    std::vector<uint8_t> Atr() const;
    // The response APDU (data and the two status bytes) to a command APDU.
    std::vector<uint8_t> Answer(const std::vector<uint8_t>& command);
    // Power off, power on or a reset: the master file is selected again.
    void Reset();

private:
    std::vector<uint8_t> AnswerGsm(const std::vector<uint8_t>& command);
    std::vector<uint8_t> AnswerIso(const std::vector<uint8_t>& command);
    std::vector<uint8_t> AnswerRecord(const std::vector<uint8_t>& command);
    bool Selectable(uint16_t id) const;
    // The GSM 11.11 answer to SELECT (and STATUS) of a file.
    std::vector<uint8_t> GsmFileResponse(uint16_t id) const;
    std::vector<uint8_t> LoadRecords() const;
    bool SaveRecords(const std::vector<uint8_t>& records) const;

    int kind_;
    std::string recordsFile_;
    CardProtocol protocol_;
    uint16_t directory_ = 0x3F00;   // the current MF or DF
    uint16_t elementary_ = 0;       // the current EF; 0 none
    uint8_t record_ = 0;            // the record pointer; 0 not set
    std::vector<uint8_t> pending_;  // what GET RESPONSE may fetch
};

// One message of the virtual reader's socket: a two-byte big-endian length,
// then that many bytes. A one-byte message from the reader is a control
// code (0 power off, 1 power on, 2 reset, 4 the answer to reset); any longer
// one is a command APDU.
std::vector<uint8_t> FrameMessage(const std::vector<uint8_t>& payload);
// Reads one message from a socket; false at its end or on an error.
bool ReadMessage(int fd, std::vector<uint8_t>& payload);
// A card that stops answering, as a hung card or reader does: after
// `after` commands it leaves the next one unanswered for `ms` milliseconds
// (below 0: for as long as it is served), once. Counted over every
// connection of one card.
struct CardHang {
    uint64_t after = UINT64_MAX;
    int64_t ms = -1;
    uint64_t answered = 0;  // commands answered so far
    bool done = false;      // the hang is over
};

// Answers the reader on the connected socket until it closes or `keepGoing`
// says stop (asked between messages, at least every 100 ms). False when the
// connection failed, true when `keepGoing` ended it.
bool ServeVirtualCard(int fd, VirtualCard& card, const std::function<bool()>& keepGoing,
                      CardHang* hang = nullptr);

}  // namespace qmv::sim
