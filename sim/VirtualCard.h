#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qmv::sim {

// The processor cards of the simulated line's smart-card slots, as a PC/SC
// reader sees them: a SIM with the GSM 11.11 files the station's SIM test
// uses (MF 3F00, DF 7F10 and the linear-fixed file 6F3A of abbreviated
// dialling numbers), or a processor card that answers SELECT of its master
// file. The SIM's records live in a file of the world, so they outlast the
// card's power and the program that answers for it.
class VirtualCard {
public:
    static constexpr uint8_t kAdnRecords = 10;
    static constexpr uint8_t kAdnRecordLength = 28;

    // A card of kind 22 (SIM) or 25 (smart card); `recordsFile` keeps the
    // SIM's records (created with blank records when missing).
    VirtualCard(int kind, std::string recordsFile);

    // The answer to reset.
    std::vector<uint8_t> Atr() const;
    // The response APDU (data and the two status bytes) to a command APDU.
    std::vector<uint8_t> Answer(const std::vector<uint8_t>& command);

private:
    std::vector<uint8_t> FileResponse() const;
    std::vector<uint8_t> LoadRecords() const;
    bool SaveRecords(const std::vector<uint8_t>& records) const;

    int kind_;
    std::string recordsFile_;
    uint16_t selected_ = 0x3F00;
    uint8_t pendingResponse_ = 0;  // bytes GET RESPONSE may fetch
};

// One message of the virtual reader's socket: a two-byte big-endian length,
// then that many bytes. A one-byte message from the reader is a control
// code (0 power off, 1 power on, 2 reset, 4 the answer to reset); any longer
// one is a command APDU.
std::vector<uint8_t> FrameMessage(const std::vector<uint8_t>& payload);
// Reads one message from a socket; false at its end or on an error.
bool ReadMessage(int fd, std::vector<uint8_t>& payload);
// Answers the reader on the connected socket until it closes or `keepGoing`
// says stop (asked between messages, at least every 100 ms). False when the
// connection failed, true when `keepGoing` ended it.
bool ServeVirtualCard(int fd, VirtualCard& card, const std::function<bool()>& keepGoing);

}  // namespace qmv::sim
