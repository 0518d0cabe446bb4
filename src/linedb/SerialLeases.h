#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/SerialLeaseSource.h"

namespace qmv::linedb {

class LineConnection;

// A serial-number stream of the line: the kind and the number's template,
// the text before its counting digits, how many digits and their base.
struct SerialStream {
    std::string kind;  // "flash", "eeprom" or "sector"
    std::string prefix;
    int digits = 0;
    int radix = 10;  // 10 (mode 1) or 16 (mode 2)

    std::string Key() const;
    // For messages: "FLASH SN######" (hexadecimal streams say so).
    std::string Name() const;
    // How many numbers the digits hold: radix to the power of digits.
    int64_t Capacity() const;
    // The serial number of counter value `n`: the prefix and n in `digits`
    // digits (hexadecimal ones in upper case).
    std::string Format(int64_t n) const;
};

// The stream of `serial` in `mode` (1 decimal, 2 hexadecimal) and the value
// its digits hold; false with why in `error` for a number no stream can hold.
// A number without counting digits gives a stream of 0 digits.
bool ParseSerial(SerialKind kind, const std::string& serial, int32_t mode, SerialStream& stream,
                 int64_t& value, std::string& error);

// Serial numbers leased in blocks from the line database (docs/line-database.md).
// A block is taken in one transaction of the line database (the stream's row
// locked, moved on, the lease written down there), then journaled in
// `serials.leases` and synced to disk before any number of it is issued, and
// each number issued is journaled the same way. A number is only ever issued
// from a lease this station holds; a station that dies loses at most the
// rest of its blocks (skipped, never issued again). When a block runs low the
// next one is leased in the background; when none is left and the line
// database cannot give one, no number is issued.
class SerialLeases final : public CSerialLeaseSource {
public:
    struct Options {
        std::string conninfo;  // may hold a password: never shown
        std::string journalPath;
        std::string stationId;
        int64_t block = 100;
        int connectTimeoutSeconds = 5;
        // Station ms before a failed lease is tried again.
        uint32_t retryMs = 5000;
        // Lease the next block in the background once a quarter of the
        // current one is left.
        bool prefetch = true;
        // Shows a text to the operator (the frame); every text is traced too.
        std::function<bool(const std::string&)> announce;
    };
    // What this station holds of a stream.
    struct Holding {
        std::vector<std::pair<int64_t, int64_t>> leases;  // [first, end), in order
        int64_t next = 0;                                 // the next number to issue
        int64_t highest = 0;                              // the end of the last lease
    };

    explicit SerialLeases(Options options);
    ~SerialLeases() override;
    SerialLeases(const SerialLeases&) = delete;
    SerialLeases& operator=(const SerialLeases&) = delete;

    std::optional<std::string> NextSerial(SerialKind kind, const std::string& current, int32_t mode,
                                          std::string& error) override;

    std::optional<Holding> HoldingOf(const SerialStream& stream) const;
    // What the lease journal at `path` holds, stream by stream, read without
    // a line database (qmv --show-serials); empty when there is none.
    static std::vector<std::pair<SerialStream, Holding>> ReadJournal(const std::string& path);
    // How many numbers of the holding are left to issue.
    static int64_t Left(const Holding& holding);
    // The journal file, and whether it could be read at start.
    const std::string& JournalPath() const { return options_.journalPath; }

private:
    class Journal;
    // Leases a block for the stream from the line database and journals it;
    // empty on success. Call with leaseMutex_ held, mutex_ not.
    std::string LeaseBlock(const SerialStream& stream, int64_t floor);
    // Issues the next number of the stream's leases at or above `atLeast`;
    // nothing when none is left. Call with mutex_ held.
    std::optional<int64_t> TakeLocked(const SerialStream& stream, int64_t atLeast,
                                      std::string& error);
    void Prefetch();
    void Announce(const std::string& text);

    const Options options_;
    std::unique_ptr<Journal> journal_;
    mutable std::mutex mutex_;  // holdings_, journal_, wanted_, failure state
    std::map<std::string, Holding> holdings_;
    std::map<std::string, SerialStream> known_;   // the streams of holdings_
    std::map<std::string, SerialStream> wanted_;  // streams that run low
    std::string lastFailure_;
    std::chrono::steady_clock::time_point failedAt_{};
    bool failing_ = false;
    bool stopping_ = false;
    std::condition_variable wake_;
    std::mutex leaseMutex_;  // one lease at a time; guards conn_
    std::unique_ptr<LineConnection> conn_;
    std::thread thread_;
};

}  // namespace qmv::linedb
