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

#include "records/RecordStore.h"
#include "records/TestRecord.h"

namespace qmv {

// One thread that writes test records to a sink (the records database), fed
// by any number of workers through a bounded queue. Records are written in
// the order they were queued, several to a transaction when they pile up.
class RecordWriter {
public:
    static constexpr size_t kDefaultCapacity = 256;

    enum class Outcome { Committed, Failed, TimedOut };
    struct CommitResult {
        Outcome outcome = Outcome::Failed;
        std::string error;          // why, when Failed
        bool firstFailure = false;  // the first record this writer failed to write
    };

    // Starts the thread; the writer owns the sink and closes it at Stop().
    explicit RecordWriter(std::unique_ptr<RecordSink> sink, size_t capacity = kDefaultCapacity);
    ~RecordWriter();
    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;

    // Queues the record and waits up to `wait` for it to be written. A full
    // queue is waited for within the same time; when the time runs out the
    // record is queued all the same (never dropped) and TimedOut comes back:
    // it is still written, in its turn. Failed: the sink refused the record,
    // or the writer was stopped before the record could be queued.
    CommitResult Commit(TestRecord record, std::chrono::milliseconds wait);

    // Writes everything still queued, closes the sink and ends the thread.
    // Later Commit calls fail. Safe to call more than once.
    void Stop();

    // Records the sink refused so far, and the reason for the first of them.
    uint64_t FailureCount() const;
    std::string FirstFailure() const;
    // Records queued and not yet written.
    size_t Pending() const;

private:
    enum class State { Queued, Committed, Failed };
    struct Entry {
        TestRecord record;
        State state = State::Queued;
        std::string error;
        bool first = false;
    };

    void Run();

    const size_t capacity_;
    std::unique_ptr<RecordSink> sink_;
    mutable std::mutex mutex_;
    std::condition_variable work_;     // the writer: records queued, or stop
    std::condition_variable space_;    // Commit: room in the queue
    std::condition_variable written_;  // Commit: a batch was written
    std::deque<std::shared_ptr<Entry>> queue_;
    size_t inFlight_ = 0;
    bool stopping_ = false;
    uint64_t failures_ = 0;
    std::string firstFailure_;
    std::mutex stopMutex_;
    std::thread thread_;
};

// What the frame shows when test records cannot be written, and showing it:
// once per run, however many records fail (the trace gets each of them).
std::string RecordsWarningText(const std::string& reason);
void WarnRecordsOnce(const std::string& reason);

}  // namespace qmv
