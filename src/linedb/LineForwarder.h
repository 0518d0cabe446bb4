#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qmv::linedb {

// Sends the station's test records to the line database. A record is first
// committed to records.db; this thread takes the waiting ones in the order
// they were committed, writes each batch in one transaction of the line
// database (the record keyed by its record id, so a second sending adds
// nothing), and only then marks them sent in records.db. While the line
// database cannot be reached the records wait there and go when it is back,
// tried again after 1, 2, 4 ... seconds of station time (at most a minute).
// The operator is told once when the line database becomes unreachable and
// once when it is back.
class WaitCut;

class LineForwarder {
public:
    struct Options {
        std::string conninfo;     // may hold a password: never shown
        std::string recordsPath;  // records.db
        size_t batch = 64;        // records in one transaction at most
        uint32_t pollMs = 500;    // station ms between looks at records.db when idle
        uint32_t backoffMinMs = 1000;
        uint32_t backoffMaxMs = 60000;
        int connectTimeoutSeconds = 5;
        // Real ms an answer of the line database may take before it is
        // taken as gone (the records wait and go later).
        uint32_t answerBoundMs = 15000;
        // Real ms an answer may take once the station stops: what the line
        // database takes at once still goes, a silent one is not waited for.
        uint32_t stopAnswerMs = 2000;
        // Shows a text to the operator (the frame); false when it cannot be
        // shown yet, so that it is offered again. Every text is traced too.
        std::function<bool(const std::string&)> announce;
        // Shown to the operator once the thread runs (a word on the setting).
        std::string startNotice;
        // Called after a batch is committed in the line database and before
        // records.db marks it; false ends the thread there, as a crash would.
        std::function<bool()> afterRemoteCommit;
    };
    struct Status {
        uint64_t sent = 0;          // records written into the line database
        uint64_t alreadyThere = 0;  // records it had from an earlier sending
        uint64_t refused = 0;       // records it refused (they stay in records.db)
        bool reachable = false;     // the last attempt got through
        uint64_t failures = 0;      // attempts that did not get through
        std::string lastError;
        bool ended = false;  // the thread has ended
    };

    explicit LineForwarder(Options options);
    ~LineForwarder();
    LineForwarder(const LineForwarder&) = delete;
    LineForwarder& operator=(const LineForwarder&) = delete;

    void Start();
    // Sends what waits while the line database takes it (each answer
    // within stopAnswerMs), then ends the thread; what cannot be sent stays
    // in records.db for the next start.
    void Stop();
    // New records were committed: look now rather than at the next poll.
    void Wake();
    Status GetStatus() const;

private:
    // What the sending thread knows during one run (LineForwarder.cpp).
    class Sender;

    void Run();
    void Announce(std::string text);
    void FlushAnnouncements();
    // Waits `stationMs` of station time, or less when woken or stopped.
    void Pause(uint32_t stationMs);

    const Options options_;
    const std::shared_ptr<WaitCut> cut_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool woken_ = false;
    bool stopping_ = false;
    Status status_;
    std::deque<std::string> announcements_;
    std::thread thread_;
};

}  // namespace qmv::linedb
