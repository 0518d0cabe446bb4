#include "records/DatabaseFile.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <ctime>

namespace qmv {

std::optional<DatabaseFileIdentity::Id> DatabaseFileIdentity::Of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return Id{st.st_dev, st.st_ino};
}

void DatabaseFileIdentity::Take(const std::string& path) {
    db_ = Of(path);
    wal_ = Of(path + "-wal");
}

bool DatabaseFileIdentity::StillAt(const std::string& path) {
    const std::optional<Id> db = Of(path);
    if (!db || !db_ || *db != *db_) {
        return false;
    }
    const std::optional<Id> wal = Of(path + "-wal");
    if (!wal_) {
        wal_ = wal;  // made since the file was opened
        return true;
    }
    return wal && *wal == *wal_;
}

void CloseDatabase(sqlite3* db, bool keepFiles) {
    if (db == nullptr) {
        return;
    }
    if (keepFiles) {
        int persist = 1;
        sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    }
    sqlite3_close(db);
}

std::string AsideName(const std::string& path, const std::string& why) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
    const std::string base = path + "." + why + "-" + stamp;
    std::string name = base;
    struct stat st {};
    for (int n = 2; ::lstat(name.c_str(), &st) == 0; ++n) {
        name = base + "_" + std::to_string(n);
    }
    return name;
}

}  // namespace qmv
