#include "linedb/LineMigration.h"

#include "linedb/LineConnection.h"
#include "linedb/LineSchema.h"

namespace qmv::linedb {

std::string MigrateLineSchema(const std::string& conninfo, int& from) {
    from = 0;
    LineConnection conn;
    if (std::string error = conn.Connect(conninfo, 10); !error.empty()) {
        return error;
    }
    const auto fail = [&](const PgResult& r) {
        std::string why = conn.ErrorOf(r);
        conn.Exec("ROLLBACK");
        return "line database " + conn.Description() + " cannot be migrated: " + why;
    };
    // A second migration at the same moment waits for the first and then
    // finds the new version.
    for (const char* sql : {"BEGIN", "LOCK TABLE line_schema IN EXCLUSIVE MODE"}) {
        if (PgResult r = conn.Exec(sql); !r.Ok()) {
            return fail(r);
        }
    }
    PgResult version = conn.Exec("SELECT max(version) FROM line_schema");
    if (!version.Ok()) {
        return fail(version);
    }
    from = static_cast<int>(version.Int(0, 0));
    if (from < kLineSchemaVersion) {
        for (const char* const* sql = kLineSchemaMigrationTo2; *sql != nullptr; ++sql) {
            if (PgResult r = conn.Exec(*sql); !r.Ok()) {
                return fail(r);
            }
        }
    }
    if (PgResult r = conn.Exec("COMMIT"); !r.Ok()) {
        return fail(r);
    }
    return {};
}

}  // namespace qmv::linedb
