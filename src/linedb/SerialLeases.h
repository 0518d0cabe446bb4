#pragma once

#include <atomic>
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
class WaitCut;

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
// rest of its blocks (skipped, never issued again).
//
// Every lease is taken by a thread of its own, never by the caller of
// NextSerial (the controller's hand-over of a reader): the next block is
// leased ahead once a quarter of the current one is left, a block asked for
// is waited for only while the line database answers (waitMs), and while
// the line database fails no number is issued and the thread tries again
// every retryMs. A new stream starts at the number after the station's own
// last one.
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
        // Station ms (at least kLeastWait of real time: the line database
        // runs in real time) that NextSerial waits for a block it asks for
        // while the line database says nothing; a slow one that goes on
        // answering is waited for up to waitMostMs of real time.
        uint32_t waitMs = 3000;
        uint32_t waitMostMs = 10000;
        // Real ms an answer of the line database may take before it is taken
        // as gone.
        uint32_t answerBoundMs = 15000;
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
    static constexpr std::chrono::milliseconds kLeastWait{500};

    explicit SerialLeases(Options options);
    // Ends the lease thread at once, whatever the line database does.
    ~SerialLeases() override;
    SerialLeases(const SerialLeases&) = delete;
    SerialLeases& operator=(const SerialLeases&) = delete;

    std::optional<std::string> NextSerial(SerialKind kind, const std::string& current, int32_t mode,
                                          std::string& error) override;
    // Leases a block of the stream of `current` in the background before a
    // number of it is asked for (the station's images, as their settings
    // are read).
    void LeaseAhead(SerialKind kind, const std::string& current, int32_t mode) override;
    // Whether the number after `current` is not held yet but a lease of it
    // is asked for, with no failure known, and the line database answers
    // (within waitMs of station time since it last said anything, and
    // waitMostMs of real time since it was asked for). Never waits.
    bool Pending(SerialKind kind, const std::string& current, int32_t mode) override;

    std::optional<Holding> HoldingOf(const SerialStream& stream) const;
    // What the lease journal at `path` holds, stream by stream, read without
    // a line database (qmv --show-serials); empty when there is none.
    static std::vector<std::pair<SerialStream, Holding>> ReadJournal(const std::string& path);
    // How many numbers of the holding are left to issue.
    static int64_t Left(const Holding& holding);
    // The journal file, and whether it could be read at start.
    const std::string& JournalPath() const { return options_.journalPath; }

private:
    using Clock = std::chrono::steady_clock;
    class Journal;
    // A stream the lease thread is to lease for, from `floor` on at least.
    struct Want {
        SerialStream stream;
        int64_t floor = 0;
        Clock::time_point since;  // first asked for
    };
    // Why the last lease failed, and when.
    struct Failed {
        std::string why;
        Clock::time_point at;
    };

    void Run();
    // Leases a block for the stream from the line database and journals it;
    // empty on success, else why, and `down` when the line database could
    // not be reached or did not answer (rather than refused this stream).
    // Only the lease thread calls it, without mutex_.
    std::string LeaseBlock(const SerialStream& stream, int64_t floor, bool& down);
    // Issues the next number of the stream's leases at or above `atLeast`;
    // nothing when none is left. Call with mutex_ held.
    std::optional<int64_t> TakeLocked(const SerialStream& stream, int64_t atLeast,
                                      std::string& error);
    // The lease thread is to lease for the stream. Call with mutex_ held.
    void WantLocked(const SerialStream& stream, int64_t floor);
    // Until when a caller may wait for the stream's lease asked for at
    // `asked`: while the line database answers, at most waitMostMs; and
    // whether it is the silence that ends the wait. Call with mutex_ held.
    std::pair<Clock::time_point, bool> WaitEndLocked(Clock::time_point asked) const;
    // The failure that stands for the stream (its own, or the line
    // database's); nullptr when none. Call with mutex_ held.
    const Failed* FailureLocked(const std::string& key) const;
    // Shows `text` on the frame unless the same cause was shown for this
    // stream and `slot` since its last lease; traced either way.
    void TellOnce(const std::string& key, const char* slot, const std::string& cause,
                  const std::string& text);
    void Announce(const std::string& text);

    const Options options_;
    const std::string where_;  // the line database, for messages
    const std::shared_ptr<WaitCut> cut_;
    std::atomic<int64_t> heard_{0};  // when the lease thread last heard from the server
    std::unique_ptr<Journal> journal_;
    mutable std::mutex mutex_;  // everything below but conn_
    std::map<std::string, Holding> holdings_;
    std::map<std::string, SerialStream> known_;  // the streams of holdings_
    std::map<std::string, Want> wanted_;
    std::map<std::string, Failed> failed_;     // by stream
    std::optional<Failed> down_;               // the line database's own failure
    std::map<std::string, std::string> told_;  // stream and slot: the cause shown
    std::string traced_;                       // the last failure traced by the thread
    bool busy_ = false;                        // a lease is under way ...
    Clock::time_point busySince_{};            // ... since
    bool changed_ = false;                     // wanted_ grew
    bool stopping_ = false;
    std::condition_variable wake_;          // the lease thread
    std::condition_variable served_;        // callers waiting for a lease
    std::unique_ptr<LineConnection> conn_;  // the lease thread's
    std::thread thread_;
};

}  // namespace qmv::linedb
