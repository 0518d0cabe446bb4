#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

struct sqlite3;

namespace qmv {

// Which files a database connection works on. A connection keeps the files
// it opened even when they are removed or replaced under it: it would go on
// writing into a file nobody can find, so its owner checks, before it writes,
// that the files at the path are still the ones it opened.
class DatabaseFileIdentity {
public:
    // Notes the database file, its write-ahead log and its shared memory file
    // as they are now at the path (right after opening). Those that do not
    // exist yet are noted when they are first seen.
    void Take(const std::string& path);
    // True when the database file at the path is the one noted and its log
    // is the one noted (or has not been seen yet).
    bool StillAt(const std::string& path);
    // After the database file was removed or replaced: moves the log and
    // shared memory file at the path, if they are the noted ones, out of the
    // way ("<path>.replaced-<time>-wal"). Beside another database file they
    // would be taken for its own, and the pages in the log for its pages.
    void SetOwnCompanionsAside(const std::string& path);
    void Forget() { *this = {}; }

private:
    struct Id {
        dev_t dev = 0;
        ino_t ino = 0;
        bool operator==(const Id&) const = default;
    };
    static std::optional<Id> Of(const std::string& path);

    std::optional<Id> db_, wal_, shm_;
};

// Closes the connection opened at `path`. SQLite removes the write-ahead log
// and the shared memory file by their names when the last connection closes;
// when the connection's own files are no longer at the path (removed or
// replaced under it), those names may belong to another database: they are
// left alone, and the connection's own companions that are still there are
// moved out of the way. `keepFiles` leaves them in place whatever the path
// holds (a damaged file going aside with them).
void CloseDatabase(sqlite3* db, DatabaseFileIdentity& identity, const std::string& path,
                   bool keepFiles = false);

// A free name beside `path` for a file to be kept under, out of the way:
// "<path>.<why>-YYYYMMDDhhmmss" (local time; `why` such as "damaged"), with
// "_2", "_3", ... when that is taken.
std::string AsideName(const std::string& path, const std::string& why);

}  // namespace qmv
