#include "linedb/LineForwarder.h"

#include <pthread.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>
#include <vector>

#include "linedb/LineConnection.h"
#include "linedb/LineRecordSink.h"
#include "log/Trace.h"
#include "platform/StationClock.h"
#include "records/DatabaseFile.h"
#include "records/RecordStore.h"
#include "records/TestRecord.h"

namespace qmv::linedb {

namespace {

constexpr const char* kTraceScope = "CLineForwarder::Run";

// records.db as the forwarder sees it: the tests that wait for the line
// database, oldest first, and the mark of those it took.
class LocalQueue {
public:
    ~LocalQueue() { Close(); }

    // Creates or migrates the file as the record store does, then opens a
    // connection of its own.
    std::string Open(const std::string& path) {
        Close();
        path_ = path;
        {
            RecordStore store;
            std::string error = store.Open(path);
            if (!error.empty()) {
                return error;
            }
        }
        int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
        if (rc != SQLITE_OK) {
            std::string error = Error("opening", rc);
            Close();
            return error;
        }
        sqlite3_busy_timeout(db_, RecordStore::kDefaultBusyTimeoutMs);
        sqlite3_exec(db_, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
        identity_.Take(path);
        const std::array<std::pair<sqlite3_stmt**, const char*>, 8> statements{{
            {&waiting_,
             "SELECT id, record_id, station_id, operator_id, position, topology_key, vid, pid, "
             "firmware, mode, barcode, start_ms, end_ms, result_code, result_text, verdict, "
             "detail_log FROM tests WHERE forwarded = 0 ORDER BY id LIMIT ?1"},
            {&serials_, "SELECT kind, value FROM serials WHERE test_id = ?1 ORDER BY rowid"},
            {&steps_,
             "SELECT text_id, result, duration_ms FROM steps WHERE test_id = ?1 ORDER BY seq"},
            {&cards_,
             "SELECT kind, write_kbs, read_kbs FROM cards WHERE test_id = ?1 ORDER BY seq"},
            {&mark_, "UPDATE tests SET forwarded = ?2 WHERE id = ?1"},
            {&begin_, "BEGIN IMMEDIATE"},
            {&commit_, "COMMIT"},
            {&rollback_, "ROLLBACK"},
        }};
        for (const auto& [statement, sql] : statements) {
            rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr);
            if (rc != SQLITE_OK) {
                std::string error = Error("preparing its statements", rc);
                Close();
                return error;
            }
        }
        return {};
    }

    bool IsOpen() const { return db_ != nullptr; }
    // False when the file at the path is no longer the one open (the station
    // started a new records.db in place of one removed or damaged).
    bool StillAtPath() { return identity_.StillAt(path_); }

    void Close() {
        for (sqlite3_stmt** s :
             {&waiting_, &serials_, &steps_, &cards_, &mark_, &begin_, &commit_, &rollback_}) {
            sqlite3_finalize(*s);
            *s = nullptr;
        }
        if (db_ != nullptr) {
            CloseDatabase(db_, identity_, path_);
            db_ = nullptr;
        }
    }

    // The oldest `max` waiting tests with their rows; empty on success.
    std::string Waiting(size_t max, std::vector<int64_t>& ids, std::vector<TestRecord>& records) {
        ids.clear();
        records.clear();
        sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_bind_int64(waiting_, 1, static_cast<sqlite3_int64>(max));
        int rc;
        while ((rc = sqlite3_step(waiting_)) == SQLITE_ROW) {
            sqlite3_stmt* s = waiting_;
            TestRecord r;
            ids.push_back(sqlite3_column_int64(s, 0));
            r.recordId = Text(s, 1);
            r.stationId = Text(s, 2);
            r.operatorId = Text(s, 3);
            r.position = sqlite3_column_int(s, 4);
            r.topologyKey = static_cast<uint32_t>(sqlite3_column_int64(s, 5));
            r.vid = Optional<uint16_t>(s, 6);
            r.pid = Optional<uint16_t>(s, 7);
            r.firmware = Optional<uint16_t>(s, 8);
            r.mode = sqlite3_column_int(s, 9);
            r.barcode = Text(s, 10);
            r.startMs = sqlite3_column_int64(s, 11);
            r.endMs = sqlite3_column_int64(s, 12);
            r.resultCode = sqlite3_column_int(s, 13);
            r.resultText = Text(s, 14);
            const std::string verdict = Text(s, 15);
            r.verdict = verdict == "pass"     ? TestRecord::Verdict::Pass
                        : verdict == "cancel" ? TestRecord::Verdict::Cancel
                                              : TestRecord::Verdict::Fail;
            r.detailLog = Text(s, 16);
            records.push_back(std::move(r));
        }
        sqlite3_reset(waiting_);
        if (rc != SQLITE_DONE) {
            sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
            return Error("reading the waiting tests", rc);
        }
        for (size_t i = 0; i < ids.size() && rc == SQLITE_DONE; ++i) {
            TestRecord& r = records[i];
            rc = Rows(serials_, ids[i], [&](sqlite3_stmt* s) {
                r.serials.push_back({Text(s, 0), Text(s, 1)});
            });
            if (rc == SQLITE_DONE) {
                rc = Rows(steps_, ids[i], [&](sqlite3_stmt* s) {
                    r.steps.push_back({static_cast<uint32_t>(sqlite3_column_int64(s, 0)),
                                       sqlite3_column_int(s, 1) != 0, sqlite3_column_int64(s, 2)});
                });
            }
            if (rc == SQLITE_DONE) {
                rc = Rows(cards_, ids[i], [&](sqlite3_stmt* s) {
                    r.cards.push_back({sqlite3_column_int(s, 0), Optional<int32_t>(s, 1),
                                       Optional<int32_t>(s, 2)});
                });
            }
        }
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        if (rc != SQLITE_DONE) {
            ids.clear();
            records.clear();
            return Error("reading the waiting tests", rc);
        }
        return {};
    }

    // Sets each test's mark in one transaction; empty on success.
    std::string Mark(const std::vector<std::pair<int64_t, int>>& marks) {
        int rc = Run(begin_);
        for (size_t i = 0; i < marks.size() && rc == SQLITE_OK; ++i) {
            sqlite3_bind_int64(mark_, 1, marks[i].first);
            sqlite3_bind_int(mark_, 2, marks[i].second);
            rc = Run(mark_);
        }
        if (rc == SQLITE_OK) {
            rc = Run(commit_);
        }
        if (rc != SQLITE_OK) {
            std::string error = Error("marking the tests sent", rc);
            if (sqlite3_get_autocommit(db_) == 0) {
                Run(rollback_);
            }
            return error;
        }
        return {};
    }

private:
    static std::string Text(sqlite3_stmt* s, int col) {
        const auto* p = sqlite3_column_text(s, col);
        return p == nullptr ? std::string()
                            : std::string(reinterpret_cast<const char*>(p),
                                          static_cast<size_t>(sqlite3_column_bytes(s, col)));
    }
    template <typename T>
    static std::optional<T> Optional(sqlite3_stmt* s, int col) {
        if (sqlite3_column_type(s, col) == SQLITE_NULL) {
            return std::nullopt;
        }
        return static_cast<T>(sqlite3_column_int64(s, col));
    }
    template <typename Row>
    static int Rows(sqlite3_stmt* s, int64_t testId, Row row) {
        sqlite3_bind_int64(s, 1, testId);
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            row(s);
        }
        sqlite3_reset(s);
        return rc;
    }
    static int Run(sqlite3_stmt* s) {
        int rc = sqlite3_step(s);
        sqlite3_reset(s);
        return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
    }
    std::string Error(const char* doing, int rc) const {
        return "records database " + path_ + ": " + doing + ": " +
               (db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    }

    std::string path_;
    sqlite3* db_ = nullptr;
    DatabaseFileIdentity identity_;
    sqlite3_stmt* waiting_ = nullptr;
    sqlite3_stmt* serials_ = nullptr;
    sqlite3_stmt* steps_ = nullptr;
    sqlite3_stmt* cards_ = nullptr;
    sqlite3_stmt* mark_ = nullptr;
    sqlite3_stmt* begin_ = nullptr;
    sqlite3_stmt* commit_ = nullptr;
    sqlite3_stmt* rollback_ = nullptr;
};

// The marks of records.db's `forwarded` column (docs/records.md).
constexpr int kMarkSent = 1;
constexpr int kMarkRefused = 2;

}  // namespace

LineForwarder::LineForwarder(Options options)
    : options_(std::move(options)), cut_(std::make_shared<WaitCut>()) {}

LineForwarder::~LineForwarder() {
    Stop();
}

void LineForwarder::Start() {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) {
        thread_ = std::thread([this] { Run(); });
    }
}

void LineForwarder::Stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cut_->Cut(std::chrono::milliseconds(options_.stopAnswerMs));
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void LineForwarder::Wake() {
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    wake_.notify_all();
}

LineForwarder::Status LineForwarder::GetStatus() const {
    std::lock_guard lock(mutex_);
    return status_;
}

void LineForwarder::Pause(uint32_t stationMs) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, StationClock::ToReal(stationMs), [&] { return stopping_ || woken_; });
    woken_ = false;
}

void LineForwarder::Announce(std::string text) {
    TraceLine(kTraceScope, LOG_CAT_STATION, "%s\n", text.c_str());
    if (options_.announce) {
        std::lock_guard lock(mutex_);
        announcements_.push_back(std::move(text));
    }
}

void LineForwarder::FlushAnnouncements() {
    std::unique_lock lock(mutex_);
    while (!announcements_.empty()) {
        std::string text = announcements_.front();
        lock.unlock();
        const bool shown = options_.announce(text);
        lock.lock();
        if (!shown) {
            // No frame yet: offered again at the next turn.
            break;
        }
        announcements_.pop_front();
    }
}

// One run of the sending thread: records.db and the line database as the
// thread has found them, and what the operator has been told.
class LineForwarder::Sender {
public:
    explicit Sender(LineForwarder& owner)
        : owner_(owner),
          options_(owner.options_),
          sink_(owner.options_.conninfo, owner.options_.connectTimeoutSeconds),
          where_(sink_.Description()),
          backoff_(owner.options_.backoffMinMs) {
        sink_.SetLimits(std::chrono::milliseconds(owner.options_.answerBoundMs), owner.cut_);
    }

    // Turns until the thread is to end: each takes the waiting tests from
    // records.db and sends them, or waits when there are none.
    void Loop() {
        if (!options_.startNotice.empty()) {
            owner_.Announce(options_.startNotice);
        }
        for (;;) {
            owner_.FlushAnnouncements();
            const bool draining = Stopping();
            Next next = TakeWaiting(draining);
            if (next == Next::Go) {
                next = records_.empty() ? WhenIdle(draining) : SendWaiting(draining);
            }
            if (next == Next::End) {
                return;
            }
        }
    }

    void CloseSink() { sink_.Close(); }

private:
    // What a step of a turn leads to: on with this turn, the next turn, or
    // the end of the thread.
    enum class Next { Go, Again, End };
    enum class State { Unknown, Up, Down };

    bool Stopping() const {
        std::lock_guard lock(owner_.mutex_);
        return owner_.stopping_;
    }

    // records.db opened (again) when it is not, and the oldest waiting tests
    // taken from it.
    Next TakeWaiting(bool draining) {
        if (local_.IsOpen() && !local_.StillAtPath()) {
            // Reading on would send from a file the station no longer writes.
            TraceLine(kTraceScope, LOG_CAT_STATION, "%s was replaced: opened anew\n",
                      options_.recordsPath.c_str());
            local_.Close();
        }
        if (!local_.IsOpen()) {
            const std::string error = local_.Open(options_.recordsPath);
            if (!error.empty()) {
                LocalFailed(error);
                return RetryLater(draining);
            }
        }
        const std::string error = local_.Waiting(options_.batch, ids_, records_);
        if (!error.empty()) {
            local_.Close();
            LocalFailed(error);
            return RetryLater(draining);
        }
        return Next::Go;
    }

    // Nothing waits: the thread ends when it is draining, else it looks
    // again after the poll interval.
    Next WhenIdle(bool draining) {
        if (draining) {
            return Next::End;
        }
        if (state_ == State::Unknown) {
            // Nothing to send yet: a first look tells the operator at once
            // whether the line database can be reached.
            const std::string error = sink_.Connect();
            if (!error.empty()) {
                Failed(error);
                WentDown(error);
            } else {
                TraceSending();
                state_ = State::Up;
            }
        }
        owner_.Pause(options_.pollMs);
        return Next::Again;
    }

    // The waiting tests in one transaction of the line database, then marked
    // in records.db as it answered.
    Next SendWaiting(bool draining) {
        std::vector<const TestRecord*> batch;
        batch.reserve(records_.size());
        for (const TestRecord& r : records_) {
            batch.push_back(&r);
        }
        const LineRecordSink::BatchResult result = sink_.Send(batch);
        if (!result.error.empty()) {
            Failed(result.error);
            TraceLine(kTraceScope, LOG_CAT_STATION, "%s\n", result.error.c_str());
            if (state_ != State::Down) {
                WentDown(result.error);
            }
            return RetryLater(draining);
        }
        if (state_ == State::Down) {
            owner_.Announce("Line database " + where_ +
                            " is back; the waiting test records are sent");
        } else if (state_ == State::Unknown) {
            TraceSending();
        }
        state_ = State::Up;
        backoff_ = options_.backoffMinMs;
        if (options_.afterRemoteCommit && !options_.afterRemoteCommit()) {
            return Next::End;
        }
        return MarkSent(draining, result);
    }

    struct Tally {
        std::vector<std::pair<int64_t, int>> marks;  // records.db's mark of each test
        uint64_t sent = 0, already = 0, refused = 0;
    };

    // The marks of a batch the line database answered; the operator hears of
    // the first record it refused, the trace of every later one.
    Tally TallyAnswers(const LineRecordSink::BatchResult& result) {
        Tally t;
        for (size_t i = 0; i < ids_.size(); ++i) {
            switch (result.outcomes[i]) {
                case LineRecordSink::Outcome::Sent:
                    ++t.sent;
                    t.marks.emplace_back(ids_[i], kMarkSent);
                    break;
                case LineRecordSink::Outcome::AlreadyThere:
                    ++t.already;
                    t.marks.emplace_back(ids_[i], kMarkSent);
                    break;
                case LineRecordSink::Outcome::Refused:
                    ++t.refused;
                    t.marks.emplace_back(ids_[i], kMarkRefused);
                    if (toldRefused_) {
                        TraceLine(kTraceScope, LOG_CAT_STATION,
                                  "test record %s stays in records.db only: %s\n",
                                  records_[i].recordId.c_str(), result.errors[i].c_str());
                    } else {
                        owner_.Announce("Test record " + records_[i].recordId +
                                        " stays in records.db only: " + result.errors[i]);
                        toldRefused_ = true;
                    }
                    break;
                case LineRecordSink::Outcome::NotSent:
                    break;
            }
        }
        return t;
    }

    Next MarkSent(bool draining, const LineRecordSink::BatchResult& result) {
        const Tally t = TallyAnswers(result);
        if (t.already > 0) {
            TraceLine(kTraceScope, LOG_CAT_STATION,
                      "%llu test record(s) were in the line database already (sent before the "
                      "station stopped)\n",
                      static_cast<unsigned long long>(t.already));
        }
        const std::string error = local_.Mark(t.marks);
        {
            std::lock_guard lock(owner_.mutex_);
            owner_.status_.reachable = true;
            owner_.status_.lastError.clear();
            owner_.status_.sent += t.sent;
            owner_.status_.alreadyThere += t.already;
            owner_.status_.refused += t.refused;
        }
        if (error.empty()) {
            return Next::Again;
        }
        // The records go again later; the line database keeps them once.
        local_.Close();
        LocalFailed(error);
        if (draining) {
            return Next::End;
        }
        owner_.Pause(backoff_);
        return Next::Again;
    }

    // An attempt on the line database that did not get through.
    void Failed(const std::string& error) {
        std::lock_guard lock(owner_.mutex_);
        owner_.status_.reachable = false;
        ++owner_.status_.failures;
        owner_.status_.lastError = error;
    }

    // The line database cannot be reached: the operator is told once.
    void WentDown(const std::string& error) {
        owner_.Announce(error + "; the test records wait in records.db and are sent when " +
                        "the line database is back");
        state_ = State::Down;
    }

    void TraceSending() {
        TraceLine(kTraceScope, LOG_CAT_STATION, "sending the test records to %s\n", where_.c_str());
    }

    // A records.db failure, told once until it changes.
    void LocalFailed(const std::string& error) {
        if (error != localError_) {
            owner_.Announce("The test records cannot go to the line database: " + error);
            localError_ = error;
        }
    }

    // After a failure: the end when the thread is draining, else the next
    // turn once the back-off has passed (each failure in a row doubles it).
    Next RetryLater(bool draining) {
        if (draining) {
            return Next::End;
        }
        owner_.Pause(backoff_);
        backoff_ = std::min(backoff_ * 2, options_.backoffMaxMs);
        return Next::Again;
    }

    LineForwarder& owner_;
    const LineForwarder::Options& options_;
    LocalQueue local_;
    LineRecordSink sink_;
    const std::string& where_;  // the line database, as it may be shown
    State state_ = State::Unknown;
    std::string localError_;    // the last records.db failure told
    bool toldRefused_ = false;  // the operator hears of the first refused record
    uint32_t backoff_;
    std::vector<int64_t> ids_;
    std::vector<TestRecord> records_;
};

void LineForwarder::Run() {
    pthread_setname_np(pthread_self(), "linedb");
    Sender sender(*this);
    sender.Loop();
    FlushAnnouncements();
    sender.CloseSink();
    std::lock_guard lock(mutex_);
    status_.ended = true;
}

}  // namespace qmv::linedb
