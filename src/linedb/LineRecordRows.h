#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "linedb/LineConnection.h"
#include "records/TestRecord.h"

namespace qmv::linedb {

// A test as the line database holds it: the record with its serial numbers,
// steps and cards, where the database put it (its id, the order it took the
// tests) and when it took it.
struct LineTestRow {
    int64_t id = 0;
    int64_t receivedMs = 0;  // received_at as Unix milliseconds
    TestRecord record;
};

// The columns of `tests` that ReadTestRows decodes, in its order, for the
// select list of a query on `tests` (without detail_log, which only some
// readers want).
extern const char* const kLineTestColumns;

// Runs `testsSql` (a SELECT of kLineTestColumns, then detail_log when
// `withDetail`, from `tests`) with `params` and appends the tests it gives,
// in its order, to `out` with their serial numbers, steps and cards (each in
// its own order). The child rows are looked up by the tests' record ids, so
// that they come through their tables' keys whatever selected the tests.
// False with why in `error` (the database named, never its password).
bool ReadTestRows(LineConnection& conn, const std::string& testsSql,
                  const std::vector<PgParam>& params, bool withDetail,
                  std::vector<LineTestRow>& out, std::string& error);

}  // namespace qmv::linedb
