#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "records/RecordNotices.h"
#include "records/RecordStore.h"
#include "records/SpillJournal.h"
#include "records/TestRecord.h"

namespace qmv {

// One thread that writes test records to a sink (the records database), fed
// by any number of workers through a bounded queue. Records are written in
// the order they were queued, several to a transaction when they pile up.
//
// With a spill journal, a record is never given up while the sink cannot
// take it now (locked, full disk, failing, damaged, not open): a worker
// whose record is not written within its wait appends it to the journal,
// synced, before it goes on, and the writer tries the sink again every
// retry pause until it takes the record; then the journal is emptied. A
// journal left by an earlier run is written first, and a record already in
// the sink (it has an id) is not written twice. Without a journal every
// failure is final and a record waits in memory only.
class RecordWriter {
public:
    static constexpr size_t kDefaultCapacity = 256;
    static constexpr std::chrono::milliseconds kDefaultRetryPause{500};

    enum class Outcome {
        Committed,  // written
        Kept,       // not written yet, and kept in the spill journal: written later
        TimedOut,   // not written yet, and kept in memory only: written later
        Failed,     // never written: the sink refused it, or the writer was stopped
    };
    struct CommitResult {
        Outcome outcome = Outcome::Failed;
        std::string error;          // Failed: why; Kept, TimedOut: why it waits, when known
        bool firstFailure = false;  // the first record this writer failed to write
    };

    struct Options {
        size_t capacity = kDefaultCapacity;
        // Empty: no spill journal.
        std::string spillPath;
        RecordNotices* notices = nullptr;
        std::chrono::milliseconds retryPause = kDefaultRetryPause;
    };

    // What the writer could not write by the time it stopped.
    struct Unwritten {
        size_t kept = 0;           // in the spill journal, for the next start
        size_t lost = 0;           // in memory only: gone with the process
        std::string reason;        // why the sink did not take them
        std::string journalError;  // why the journal did not take the lost ones
    };

    // Starts the thread; the writer owns the sink and closes it at Stop().
    explicit RecordWriter(std::unique_ptr<RecordSink> sink, size_t capacity = kDefaultCapacity);
    RecordWriter(std::unique_ptr<RecordSink> sink, Options options);
    ~RecordWriter();
    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;

    // Queues the record and waits up to `wait` for it to be written. A full
    // queue is waited for within the same time; when the time runs out the
    // record is queued all the same (never dropped). A record not written in
    // time is kept (in the journal, else in memory) and still written in its
    // turn. While the sink is known not to take records, the record goes to
    // the journal at once. Failed: the sink refused it for good, or the
    // writer was stopped before the record could be queued.
    CommitResult Commit(TestRecord record, std::chrono::milliseconds wait);

    // Writes everything still queued (one more try when the sink has been
    // failing), closes the sink and ends the thread; what it could not write
    // stays in the journal. Later Commit calls fail. Safe to call more than
    // once.
    void Stop();

    // Records the sink refused for good so far, and the reason for the first.
    uint64_t FailureCount() const;
    std::string FirstFailure() const;
    // Records queued and not yet written.
    size_t Pending() const;
    // After Stop: the records that were not written.
    Unwritten Left() const;
    const std::string& SpillPath() const { return spillPath_; }

private:
    enum class State { Queued, Committed, Failed };
    struct Entry {
        TestRecord record;
        // Under mutex_.
        State state = State::Queued;
        std::string error;
        bool first = false;
        bool tried = false;  // offered to the sink before (or taken from the journal)
        bool waits = false;  // its worker went on without it written
        // Under journalMutex_.
        bool inJournal = false;
        bool settled = false;  // written or refused: the journal need not keep it
    };
    using EntryPtr = std::shared_ptr<Entry>;

    void Run();
    // Appends the entry to the journal unless it is there or settled
    // (`settled` says which); empty when it is safe on disk (or settled),
    // else why not.
    std::string Keep(Entry& entry, bool& settled);
    void Settle(const std::vector<EntryPtr>& entries);

    const size_t capacity_;
    const std::chrono::milliseconds retryPause_;
    const std::string spillPath_;
    RecordNotices* const notices_;
    std::unique_ptr<RecordSink> sink_;

    mutable std::mutex mutex_;
    std::condition_variable work_;     // the writer: records queued, or stop
    std::condition_variable space_;    // Commit: room in the queue
    std::condition_variable written_;  // Commit: a batch was written
    std::deque<EntryPtr> queue_;
    size_t inFlight_ = 0;
    bool stopping_ = false;
    bool failing_ = false;  // the sink's last answer: it cannot take records now
    bool gaveUp_ = false;   // stopping, and the sink still cannot take them
    bool ended_ = false;    // the writer's thread has ended
    std::chrono::steady_clock::time_point retryAt_{};
    std::string lastError_;  // why the sink did not take the last records
    uint64_t failures_ = 0;
    std::string firstFailure_;
    // A spell of waiting: records went on without being written.
    size_t waiting_ = 0;       // entries that wait and are not settled
    size_t spellCount_ = 0;    // entries that waited in this spell
    size_t spellWritten_ = 0;  // and of them, those written
    bool toldWaiting_ = false;
    bool tellWritten_ = false;
    bool toldNotKept_ = false;

    std::mutex journalMutex_;
    std::unique_ptr<SpillJournal> journal_;
    size_t inJournal_ = 0;  // entries in the journal and not settled

    Unwritten left_;
    std::mutex stopMutex_;
    std::thread thread_;
};

// What the frame shows when a test record is refused for good, and showing
// it: once per run, however many records fail (the trace gets each of them).
std::string RecordsWarningText(const std::string& reason);
void WarnRecordsOnce(const std::string& reason);

}  // namespace qmv
