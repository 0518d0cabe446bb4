#include "linedb/SerialLeases.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "linedb/LineConnection.h"
#include "log/StringTable.h"
#include "log/Trace.h"
#include "platform/CheckedLine.h"
#include "platform/FileHelpers.h"
#include "platform/StationClock.h"
#include "platform/TextEscape.h"

namespace qmv::linedb {

namespace {

constexpr const char* kTraceScope = "CSerialLeases::NextSerial";
// "%s: serial numbers are leased from the line database %s again"
constexpr uint32_t IDS_LEASED_AGAIN = 46230;
constexpr const char* kKindNames[] = {"flash", "eeprom", "sector"};
// Past this many lines the journal is rewritten with what it holds now.
constexpr size_t kCompactAfter = 4096;
// Counting digits a stream may have: the capacity must fit a bigint.
constexpr int kMaxDecimalDigits = 18;
constexpr int kMaxHexDigits = 15;

std::string Upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return s;
}

bool ParseInt(std::string_view text, int64_t& out) {
    if (text.empty() || text.size() > 19) {
        return false;
    }
    int64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

}  // namespace

// ---- streams ----

std::string SerialStream::Key() const {
    return kind + '\t' + prefix + '\t' + std::to_string(digits) + '\t' + std::to_string(radix);
}

std::string SerialStream::Name() const {
    return Upper(kind) + " " + prefix + std::string(static_cast<size_t>(digits), '#') +
           (radix == 16 ? " (hexadecimal)" : "");
}

int64_t SerialStream::Capacity() const {
    int64_t c = 1;
    for (int i = 0; i < digits; ++i) {
        c *= radix;
    }
    return c;
}

std::string SerialStream::Format(int64_t n) const {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string d(static_cast<size_t>(digits), '0');
    for (size_t i = d.size(); i-- > 0 && n > 0; n /= radix) {
        d[i] = kDigits[n % radix];
    }
    return prefix + d;
}

bool ParseSerial(SerialKind kind, const std::string& serial, int32_t mode, SerialStream& stream,
                 int64_t& value, std::string& error) {
    stream = SerialStream{};
    stream.kind = kKindNames[static_cast<size_t>(kind)];
    stream.radix = mode == 2 ? 16 : 10;
    size_t start = serial.size();
    while (start > 0) {
        const int d = HexDigitValue(serial[start - 1]);
        if (d < 0 || d >= stream.radix) {
            break;
        }
        --start;
    }
    stream.prefix = serial.substr(0, start);
    stream.digits = static_cast<int>(serial.size() - start);
    if (serial.find_first_of("\t\r\n") != std::string::npos) {
        error = Upper(stream.kind) + " serial number " + serial +
                ": a number with a tab or a line break cannot be recorded";
        return false;
    }
    const int most = stream.radix == 16 ? kMaxHexDigits : kMaxDecimalDigits;
    if (stream.digits > most) {
        error = Upper(stream.kind) + " serial number " + serial + " counts " +
                std::to_string(stream.digits) + " digits; a line stream counts at most " +
                std::to_string(most);
        return false;
    }
    value = 0;
    for (size_t i = start; i < serial.size(); ++i) {
        value = value * stream.radix + HexDigitValue(serial[i]);
    }
    return true;
}

// ---- the journal ----

// serials.leases: one line per lease and per number issued,
// "LEASE\t<kind>\t<prefix>\t<digits>\t<radix>\t<first>\t<end>\t<crc32>" and
// "USED\t<kind>\t<prefix>\t<digits>\t<radix>\t<n>\t<crc32>". A line cut short
// by a crash fails its check and is ignored: its lease was never used, or its
// number never left the station.
class SerialLeases::Journal {
public:
    explicit Journal(std::string path) : path_(std::move(path)) {}
    ~Journal() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    const std::string& Path() const { return path_; }

    void Load(std::map<std::string, Holding>& holdings,
              std::map<std::string, SerialStream>& streams) {
        std::string bytes;
        if (path_.empty() || !ReadWholeFile(path_, bytes)) {
            return;
        }
        size_t start = 0;
        for (size_t end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1) {
            Apply(std::string_view(bytes.data() + start, end - start), holdings, streams);
        }
    }

    bool AppendLease(const SerialStream& s, int64_t first, int64_t end) {
        return Append(Line("LEASE", s, {first, end}));
    }
    bool AppendUsed(const SerialStream& s, int64_t n) { return Append(Line("USED", s, {n})); }

    // Rewrites the journal with what it holds now, when it has grown long.
    void CompactIfLong(const std::map<std::string, Holding>& holdings,
                       const std::map<std::string, SerialStream>& streams) {
        if (lines_ < kCompactAfter) {
            return;
        }
        std::string text;
        for (const auto& [key, h] : holdings) {
            const SerialStream& s = streams.at(key);
            if (h.leases.empty()) {
                text += Line("LEASE", s, {h.highest - 1, h.highest});
            }
            for (const auto& [first, end] : h.leases) {
                text += Line("LEASE", s, {first, end});
            }
            if (h.next > 0) {
                text += Line("USED", s, {h.next - 1});
            }
        }
        if (!ReplaceFileAtomically(path_, text)) {
            return;  // the long journal is still right
        }
        ::close(fd_);
        fd_ = -1;
        lines_ = 0;
    }

private:
    static std::string Line(const char* tag, const SerialStream& s,
                            std::initializer_list<int64_t> numbers) {
        std::string line = std::string(tag) + '\t' + s.Key();
        for (const int64_t n : numbers) {
            line += '\t' + std::to_string(n);
        }
        return SealLine(line);
    }

    static void Apply(std::string_view line, std::map<std::string, Holding>& holdings,
                      std::map<std::string, SerialStream>& streams) {
        const std::optional<std::string_view> checked = CheckedBody(line);
        if (!checked) {
            return;
        }
        const size_t last = checked->size();
        std::vector<std::string_view> f;
        for (size_t at = 0; at <= last;) {
            const size_t tab = line.find('\t', at);
            f.push_back(line.substr(at, tab - at));
            at = tab + 1;
        }
        int64_t digits = 0, radix = 0, a = 0, b = 0;
        const bool lease = f.size() == 7 && f[0] == "LEASE";
        const bool used = f.size() == 6 && f[0] == "USED";
        if ((!lease && !used) || !ParseInt(f[3], digits) || !ParseInt(f[4], radix) ||
            !ParseInt(f[5], a) || (lease && !ParseInt(f[6], b))) {
            return;
        }
        SerialStream s{std::string(f[1]), std::string(f[2]), static_cast<int>(digits),
                       static_cast<int>(radix)};
        const std::string key = s.Key();
        streams[key] = s;
        Holding& h = holdings[key];
        if (lease) {
            h.leases.emplace_back(a, b);
            h.highest = std::max(h.highest, b);
            if (h.leases.size() == 1) {
                h.next = std::max(h.next, a);
            }
        } else {
            h.next = std::max(h.next, a + 1);
        }
        while (!h.leases.empty() && h.leases.front().second <= h.next) {
            h.leases.erase(h.leases.begin());
        }
    }

    bool Append(const std::string& line) {
        if (fd_ < 0) {
            if (path_.empty()) {
                return false;
            }
            fd_ =
                ::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, NewFileMode(path_));
            if (fd_ < 0) {
                return false;
            }
            const off_t size = ::lseek(fd_, 0, SEEK_END);
            char lastByte = '\n';
            if (size > 0 && ::pread(fd_, &lastByte, 1, size - 1) == 1 && lastByte != '\n') {
                torn_ = true;
            }
            SyncDirectoryOf(path_);
        }
        const std::string text = (torn_ ? "\n" : "") + line;
        const ssize_t n = ::write(fd_, text.data(), text.size());
        if (n != static_cast<ssize_t>(text.size()) || ::fdatasync(fd_) != 0) {
            torn_ = true;
            return false;
        }
        torn_ = false;
        ++lines_;
        return true;
    }

    std::string path_;
    int fd_ = -1;
    bool torn_ = false;
    size_t lines_ = 0;
};

// ---- the leases ----

namespace {

// The numbers of the holding at or above `from`.
int64_t LeftFrom(const SerialLeases::Holding& h, int64_t from) {
    int64_t left = 0;
    for (const auto& [first, end] : h.leases) {
        left += std::max<int64_t>(0, end - std::max(first, from));
    }
    return left;
}

}  // namespace

SerialLeases::SerialLeases(Options options)
    : options_(std::move(options)),
      where_(DescribeLineDb(options_.conninfo)),
      cut_(std::make_shared<WaitCut>()),
      journal_(std::make_unique<Journal>(options_.journalPath)),
      conn_(std::make_unique<LineConnection>()) {
    journal_->Load(holdings_, known_);
    conn_->SetAnswerBound(std::chrono::milliseconds(options_.answerBoundMs));
    conn_->SetWaitCut(cut_);
    conn_->SetHeardClock(&heard_);
    thread_ = std::thread([this] { Run(); });
}

SerialLeases::~SerialLeases() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // A lease under way is given up: none of its numbers was issued.
    cut_->Cut(std::chrono::milliseconds(0));
    wake_.notify_all();
    served_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void SerialLeases::Announce(const std::string& text) {
    TraceLine(kTraceScope, LOG_CAT_STATION, "%s\n", text.c_str());
    if (options_.announce) {
        options_.announce(text);
    }
}

void SerialLeases::TellOnce(const std::string& key, const char* slot, const std::string& cause,
                            const std::string& text) {
    {
        std::lock_guard lock(mutex_);
        std::string& told = told_[key + '\t' + slot];
        if (told == cause) {
            TraceLine(kTraceScope, LOG_CAT_STATION, "%s\n", text.c_str());
            return;
        }
        told = cause;
    }
    Announce(text);
}

std::vector<std::pair<SerialStream, SerialLeases::Holding>> SerialLeases::ReadJournal(
    const std::string& path) {
    std::map<std::string, Holding> holdings;
    std::map<std::string, SerialStream> streams;
    Journal(path).Load(holdings, streams);
    std::vector<std::pair<SerialStream, Holding>> out;
    for (const auto& [key, holding] : holdings) {
        out.emplace_back(streams.at(key), holding);
    }
    return out;
}

int64_t SerialLeases::Left(const Holding& holding) {
    return LeftFrom(holding, holding.next);
}

std::optional<SerialLeases::Holding> SerialLeases::HoldingOf(const SerialStream& stream) const {
    std::lock_guard lock(mutex_);
    const auto it = holdings_.find(stream.Key());
    if (it == holdings_.end()) {
        return std::nullopt;
    }
    return it->second;
}

void SerialLeases::WantLocked(const SerialStream& stream, int64_t floor) {
    const auto [it, added] = wanted_.try_emplace(stream.Key());
    Want& w = it->second;
    if (added) {
        w.since = Clock::now();
    }
    w.stream = stream;
    w.floor = std::max(w.floor, floor);
    changed_ = true;
    wake_.notify_all();
}

std::pair<SerialLeases::Clock::time_point, bool> SerialLeases::WaitEndLocked(
    Clock::time_point asked) const {
    const auto quiet = std::max<Clock::duration>(StationClock::ToReal(options_.waitMs), kLeastWait);
    const Clock::time_point most = asked + std::chrono::milliseconds(options_.waitMostMs);
    // Heard during the lease: counted from its start at the earliest.
    const Clock::time_point begun = busy_ ? std::min(busySince_, asked) : asked;
    const Clock::time_point heard =
        std::max(begun, Clock::time_point(Clock::duration(heard_.load())));
    return {std::min(most, heard + quiet), heard + quiet < most};
}

bool SerialLeases::Pending(SerialKind kind, const std::string& current, int32_t mode) {
    SerialStream stream;
    int64_t value = 0;
    std::string error;
    if (!ParseSerial(kind, current, mode, stream, value, error) || stream.digits == 0) {
        return false;
    }
    const std::string key = stream.Key();
    std::lock_guard lock(mutex_);
    const Holding& h = holdings_[key];
    if (LeftFrom(h, std::max(h.next, value + 1)) > 0 || FailureLocked(key) != nullptr) {
        return false;
    }
    known_[key] = stream;
    WantLocked(stream, value + 1);
    return Clock::now() < WaitEndLocked(wanted_.at(key).since).first;
}

const SerialLeases::Failed* SerialLeases::FailureLocked(const std::string& key) const {
    if (down_) {
        return &*down_;
    }
    const auto it = failed_.find(key);
    return it != failed_.end() ? &it->second : nullptr;
}

std::optional<int64_t> SerialLeases::TakeLocked(const SerialStream& stream, int64_t atLeast,
                                                std::string& error) {
    Holding& h = holdings_[stream.Key()];
    known_[stream.Key()] = stream;
    int64_t n = std::max(h.next, atLeast);
    while (!h.leases.empty() && h.leases.front().second <= n) {
        h.leases.erase(h.leases.begin());
    }
    if (h.leases.empty()) {
        return std::nullopt;
    }
    n = std::max(n, h.leases.front().first);
    if (!journal_->AppendUsed(stream, n)) {
        error = stream.Name() + ": serial number " + stream.Format(n) + " cannot be recorded in " +
                journal_->Path() + "; it is not issued";
        // Skipped: a part of its line may be on disk.
        h.next = n + 1;
        return std::nullopt;
    }
    h.next = n + 1;
    told_.erase(stream.Key() + "\tjournal");  // a failure of the journal is told again
    if (h.leases.front().second <= h.next) {
        h.leases.erase(h.leases.begin());
    }
    journal_->CompactIfLong(holdings_, known_);
    // Running low: the next block is leased in the background.
    if (options_.prefetch && LeftFrom(h, h.next) <= std::max<int64_t>(1, options_.block / 4)) {
        WantLocked(stream, h.next);
    }
    return n;
}

void SerialLeases::LeaseAhead(SerialKind kind, const std::string& current, int32_t mode) {
    SerialStream stream;
    int64_t value = 0;
    std::string error;
    if (!ParseSerial(kind, current, mode, stream, value, error) || stream.digits == 0) {
        return;  // said when a number of it is asked for
    }
    std::lock_guard lock(mutex_);
    known_[stream.Key()] = stream;
    const Holding& h = holdings_[stream.Key()];
    if (LeftFrom(h, std::max(h.next, value + 1)) == 0) {
        WantLocked(stream, value + 1);
    }
}

std::optional<std::string> SerialLeases::NextSerial(SerialKind kind, const std::string& current,
                                                    int32_t mode, std::string& error) {
    SerialStream stream;
    int64_t value = 0;
    if (!ParseSerial(kind, current, mode, stream, value, error)) {
        TellOnce(stream.kind, "number", error, error + "; no number is issued");
        return std::nullopt;
    }
    if (stream.digits == 0) {
        return current;  // nothing counts in it: the same number, as mode 0
    }
    const std::string key = stream.Key();
    // The number after the current one, never one the station has issued.
    const int64_t atLeast = value + 1;
    std::string why;
    {
        std::unique_lock lock(mutex_);
        std::string journalError;
        std::optional<int64_t> n = TakeLocked(stream, atLeast, journalError);
        if (!n && journalError.empty()) {
            // None left: the lease thread leases a block, from this number on.
            WantLocked(stream, atLeast);
            if (const Failed* f = FailureLocked(key)) {
                // It failed a moment ago and tries again in the background;
                // this reader does not wait for it.
                why = f->why;
            } else {
                // Only while the line database answers, counted from the
                // start of a lease already under way: the caller hands
                // readers over.
                const Clock::time_point asked = Clock::now();
                const auto served = [&] {
                    const Holding& h = holdings_[key];
                    return stopping_ || FailureLocked(key) != nullptr ||
                           LeftFrom(h, std::max(h.next, atLeast)) > 0;
                };
                bool silent = false;
                while (!served()) {
                    const auto [until, quiet] = WaitEndLocked(asked);
                    if (Clock::now() >= until) {
                        silent = quiet;
                        break;
                    }
                    served_.wait_until(lock, until, served);
                }
                n = TakeLocked(stream, atLeast, journalError);
                if (n || !journalError.empty()) {
                    // issued, or told below
                } else if (const Failed* now = FailureLocked(key)) {
                    why = now->why;
                } else if (stopping_) {
                    why = "the station is stopping";
                } else {
                    why = silent ? LineConnection::NoAnswer(where_)
                                 : "line database " + where_ + " answers too slowly";
                    TraceLine(kTraceScope, LOG_CAT_STATION,
                              "%s: no lease %lld ms after it was asked for\n",
                              stream.Name().c_str(),
                              static_cast<long long>(
                                  std::chrono::duration_cast<std::chrono::milliseconds>(
                                      Clock::now() - asked)
                                      .count()));
                }
            }
        }
        if (n) {
            return stream.Format(*n);
        }
        if (!journalError.empty()) {
            error = journalError;
            lock.unlock();
            TellOnce(key, "journal", journal_->Path(), error);
            return std::nullopt;
        }
    }
    error = stream.Name() + ": no serial number is left in this station's lease and no new one " +
            "is leased (" + why + "); no number is issued";
    TellOnce(key, "none", why, error);
    return std::nullopt;
}

std::string SerialLeases::LeaseBlock(const SerialStream& stream, int64_t atLeast, bool& down) {
    int64_t floor = atLeast;
    {
        std::lock_guard lock(mutex_);
        const Holding& h = holdings_[stream.Key()];
        floor = std::max({floor, h.highest, h.next});
    }
    down = false;
    const std::string& where = where_;
    // Why a statement failed; a line database that did not answer, or a
    // connection that is gone, stands for every stream.
    const auto fail = [&](std::string why) {
        if (conn_->IsOpen() && PQtransactionStatus(conn_->Handle()) != PQTRANS_IDLE) {
            conn_->Exec("ROLLBACK");
        }
        if (conn_->TimedOut()) {
            why = LineConnection::NoAnswer(where);
        }
        down = !conn_->IsOpen();
        return why;
    };
    const auto failed = [&](const PgResult& r) {
        conn_->Classify(r);
        return fail("line database " + where + ": " + conn_->ErrorOf(r));
    };
    // The first failure of a pipeline's results (the later ones were not
    // run); nullptr when every one succeeded.
    const auto firstFailure = [](const std::vector<PgResult>& results) -> const PgResult* {
        for (const PgResult& r : results) {
            if (!r.Ok()) {
                return &r;
            }
        }
        return nullptr;
    };
    // A connection kept from before may have been closed by the server
    // meanwhile (a restart): it is replaced by a new one.
    if (conn_->IsOpen() && !conn_->Exec("SELECT 1").Ok()) {
        if (conn_->TimedOut()) {
            return fail({});
        }
        conn_->Close();
    }
    if (!conn_->IsOpen()) {
        std::string error = conn_->Connect(options_.conninfo, options_.connectTimeoutSeconds);
        if (!error.empty()) {
            down = true;
            return error;
        }
    }
    const PgParam kindP = stream.kind, prefixP = LineText(stream.prefix),
                  digitsP = std::to_string(stream.digits), radixP = std::to_string(stream.radix),
                  stationP = LineText(options_.stationId);
    // One round trip: the row made if it is new, at this station's next
    // number (never below a number it issued), locked, and the end of every
    // lease it gave.
    const std::vector<PgResult> taken = conn_->ExecPipeline({
        {"BEGIN", nullptr, {}},
        {"INSERT INTO serial_streams(kind, prefix, digits, radix, next_value, updated_by) "
         "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT DO NOTHING",
         nullptr,
         {kindP, prefixP, digitsP, radixP, std::to_string(floor), stationP}},
        {"SELECT next_value FROM serial_streams "
         "WHERE kind = $1 AND prefix = $2 AND digits = $3 AND radix = $4 FOR UPDATE",
         nullptr,
         {kindP, prefixP, digitsP, radixP}},
        {"SELECT coalesce(max(end_value), 0) FROM serial_leases "
         "WHERE kind = $1 AND prefix = $2 AND digits = $3 AND radix = $4",
         nullptr,
         {kindP, prefixP, digitsP, radixP}},
    });
    if (taken.empty()) {
        return fail("line database " + where + ": " + conn_->ErrorOf(PgResult()));
    }
    if (const PgResult* r = firstFailure(taken)) {
        return failed(*r);
    }
    if (taken[2].Rows() != 1) {
        return fail("line database " + where + ": the stream " + stream.Name() +
                    " cannot be read (the role may not read serial_streams)");
    }
    const int64_t next = taken[2].Int(0, 0);
    const int64_t leased = taken[3].Int(0, 0);
    // A row set back by hand would hand out numbers that were issued. The
    // row must stand above both what this station holds and every lease
    // given: the larger of the two is named at once, so that one correction
    // does it.
    if (next < floor || next < leased) {
        std::string below;
        if (next < floor) {
            below =
                "below " + stream.Format(floor) + " that this station has already leased or issued";
        }
        if (next < leased) {
            below += (below.empty() ? "" : " and ") +
                     std::string("below the leases it gave (up to ") + stream.Format(leased - 1) +
                     ")";
        }
        return fail("line database " + where + ": the stream " + stream.Name() + " stands at " +
                    stream.Format(next) + ", " + below +
                    "; the row was set back and is refused: set next_value to at least " +
                    std::to_string(std::max(floor, leased)));
    }
    const int64_t capacity = stream.Capacity();
    if (next >= capacity) {
        return fail("line database " + where + ": the stream " + stream.Name() +
                    " is used up (all " + std::to_string(capacity) +
                    " numbers are leased); a stream never starts again at 0");
    }
    const int64_t end = std::min(capacity, next + std::max<int64_t>(1, options_.block));
    // The second round trip: the row moved on, the lease written down.
    const std::vector<PgResult> given = conn_->ExecPipeline({
        {"UPDATE serial_streams SET next_value = $5, updated_by = $6, updated_at = now() "
         "WHERE kind = $1 AND prefix = $2 AND digits = $3 AND radix = $4",
         nullptr,
         {kindP, prefixP, digitsP, radixP, std::to_string(end), stationP}},
        {"INSERT INTO serial_leases(kind, prefix, digits, radix, first_value, end_value, "
         "station_id) VALUES ($1, $2, $3, $4, $5, $6, $7)",
         nullptr,
         {kindP, prefixP, digitsP, radixP, std::to_string(next), std::to_string(end), stationP}},
        {"COMMIT", nullptr, {}},
    });
    if (given.empty()) {
        return fail("line database " + where + ": " + conn_->ErrorOf(PgResult()));
    }
    if (const PgResult* r = firstFailure(given)) {
        return failed(*r);
    }
    // Journaled before any of its numbers is issued; a lease that cannot be
    // journaled is never used (its numbers are skipped).
    std::lock_guard lock(mutex_);
    if (!journal_->AppendLease(stream, next, end)) {
        return "the lease " + stream.Format(next) + " to " + stream.Format(end - 1) +
               " cannot be recorded in " + journal_->Path() + "; its numbers are skipped";
    }
    Holding& h = holdings_[stream.Key()];
    h.leases.emplace_back(next, end);
    h.highest = std::max(h.highest, end);
    if (h.leases.size() == 1) {
        h.next = std::max(h.next, next);
    }
    TraceLine(kTraceScope, LOG_CAT_STATION, "%s: leased %s to %s from %s\n", stream.Name().c_str(),
              stream.Format(next).c_str(), stream.Format(end - 1).c_str(), where.c_str());
    return {};
}

void SerialLeases::Run() {
    pthread_setname_np(pthread_self(), "leases");
    const auto retry = StationClock::ToReal(options_.retryMs);
    const int64_t low = std::max<int64_t>(1, options_.block / 4);
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopping_) {
            return;
        }
        changed_ = false;
        // The first stream still wanted whose failure is not too recent.
        const Clock::time_point now = Clock::now();
        std::optional<Clock::time_point> wakeAt;
        std::string pick;
        for (auto it = wanted_.begin(); it != wanted_.end();) {
            const Holding& h = holdings_[it->first];
            const int64_t left = LeftFrom(h, std::max(h.next, it->second.floor));
            if (left > 0 && (!options_.prefetch || left > low || h.leases.size() >= 2)) {
                it = wanted_.erase(it);
                continue;
            }
            const Failed* f = FailureLocked(it->first);
            const Clock::time_point due = f != nullptr ? f->at + retry : now;
            if (due <= now) {
                pick = it->first;
                break;
            }
            wakeAt = wakeAt ? std::min(*wakeAt, due) : due;
            ++it;
        }
        if (pick.empty()) {
            const auto woken = [&] { return stopping_ || changed_; };
            if (wakeAt) {
                wake_.wait_until(lock, *wakeAt, woken);
            } else {
                wake_.wait(lock, woken);
            }
            continue;
        }
        const Want want = wanted_.at(pick);
        busy_ = true;
        busySince_ = now;
        lock.unlock();
        bool down = false;
        const std::string why = LeaseBlock(want.stream, want.floor, down);
        lock.lock();
        busy_ = false;
        const std::string name = want.stream.Name();
        if (why.empty()) {
            failed_.erase(pick);
            down_.reset();
            traced_.clear();
            // What was said of this stream is said to be over.
            const bool told = told_.erase(pick + "\tnone") + told_.erase(pick + "\tlow") > 0;
            if (told) {
                lock.unlock();
                Announce(FormatText(IDS_LEASED_AGAIN, name.c_str(), where_.c_str()));
                lock.lock();
            }
        } else {
            const Failed failure{why, Clock::now()};
            if (down) {
                down_ = failure;
            } else {
                failed_[pick] = failure;
            }
            if (why != traced_) {
                traced_ = why;
                TraceLine(kTraceScope, LOG_CAT_STATION, "%s: cannot lease the next block: %s\n",
                          name.c_str(), why.c_str());
            }
            const Holding& h = holdings_[pick];
            const int64_t left = LeftFrom(h, std::max(h.next, want.floor));
            if (left > 0) {
                lock.unlock();
                TellOnce(pick, "low", why,
                         name + ": " + std::to_string(left) +
                             " serial number(s) left in this station's lease; the next block "
                             "cannot be leased (" +
                             why + ")");
                lock.lock();
            }
        }
        served_.notify_all();
    }
}

}  // namespace qmv::linedb
