#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "records/RecordStore.h"
#include "records/TestRecord.h"

namespace qmv::linedb {

class LineConnection;
class WaitCut;

// Writes test records into the line database. A batch goes in one
// transaction, sent at once (one round trip, libpq's pipeline); every row is
// inserted with ON CONFLICT DO NOTHING, keyed by the record id, so a record
// sent a second time (after a crash between the line database's commit and
// the station's own mark) adds nothing. A record the database refuses for its
// data does not keep the others of its batch out.
class LineRecordSink final : public RecordSink {
public:
    enum class Outcome {
        Sent,          // written now
        AlreadyThere,  // the line database had it from an earlier sending
        Refused,       // its data breaks a rule of the line database
        NotSent,       // the batch did not get through (see BatchResult::error)
    };
    struct BatchResult {
        std::vector<Outcome> outcomes;    // one per record
        std::vector<std::string> errors;  // why, for Refused and NotSent
        std::string error;                // why the batch did not get through
        bool connectionLost = false;      // ... because the connection is gone
    };

    explicit LineRecordSink(std::string conninfo, int connectTimeoutSeconds = 5);
    ~LineRecordSink() override;
    LineRecordSink(const LineRecordSink&) = delete;
    LineRecordSink& operator=(const LineRecordSink&) = delete;

    // How long an answer may take (LineConnection::SetAnswerBound), and what
    // cuts the waits short; from the next connection on.
    void SetLimits(std::chrono::milliseconds answerBound, std::shared_ptr<const WaitCut> cut);
    // Connects if not connected; empty on success, otherwise why.
    std::string Connect();
    bool IsConnected() const;
    const std::string& Description() const { return description_; }

    BatchResult Send(std::span<const TestRecord* const> records);

    // As a record writer's sink: every record committed or not, with why.
    std::vector<std::string> InsertBatch(std::span<const TestRecord* const> records) override;
    void Close() override;

private:
    enum class Attempt { Committed, RecordRefused, Failed };
    Attempt SendOnce(std::span<const TestRecord* const> records, std::vector<Outcome>& outcomes,
                     size_t& refusedIndex, std::string& error);

    std::string conninfo_;
    std::string description_;
    int timeout_;
    std::unique_ptr<LineConnection> conn_;
};

}  // namespace qmv::linedb
