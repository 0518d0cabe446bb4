#include "records/DatabaseFile.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <utility>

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
    shm_ = Of(path + "-shm");
}

bool DatabaseFileIdentity::StillAt(const std::string& path) {
    const std::optional<Id> db = Of(path);
    if (!db || !db_ || *db != *db_) {
        return false;
    }
    if (!shm_) {
        shm_ = Of(path + "-shm");
    }
    const std::optional<Id> wal = Of(path + "-wal");
    if (!wal_) {
        wal_ = wal;  // made since the file was opened
        return true;
    }
    return wal && *wal == *wal_;
}

void DatabaseFileIdentity::SetOwnCompanionsAside(const std::string& path) {
    std::string aside;
    for (const auto& [suffix, id] : {std::pair{"-wal", wal_}, std::pair{"-shm", shm_}}) {
        const std::string at = path + suffix;
        if (!id || Of(at) != id) {
            continue;
        }
        if (aside.empty()) {
            aside = AsideName(path, "replaced");
        }
        if (std::rename(at.c_str(), (aside + suffix).c_str()) != 0) {
            ::unlink(at.c_str());
        }
    }
}

void CloseDatabase(sqlite3* db, DatabaseFileIdentity& identity, const std::string& path,
                   bool keepFiles) {
    if (db == nullptr) {
        return;
    }
    const bool replaced = !identity.StillAt(path);
    if (keepFiles || replaced) {
        int persist = 1;
        sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    }
    sqlite3_close(db);
    if (replaced && !keepFiles) {
        identity.SetOwnCompanionsAside(path);
    }
    identity.Forget();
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
