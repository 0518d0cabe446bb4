#pragma once

#include <string>

#include "lineserve/LineLookup.h"
#include "lineserve/LineSnapshot.h"
#include "log/StringTable.h"

namespace qmv::lineserve {

// What the page polls (/api/live): the line's figures of today and of this
// hour in the report's own JSON form, the charts' 24 hours, every station's
// state and figures, the serial-number streams, whether the line database
// can be read, and the texts of every result code and step the figures name
// in both languages.
std::string LiveJson(const LineSnapshot& snapshot);

// /api/serial/SN: every record that carries the number, newest first, and
// the leases that hold it.
std::string SerialJson(const SerialFound& found);

// An error as JSON: {"error": "..."}.
std::string ErrorJson(const std::string& message);

// JSON text made safe inside an HTML <script> element: no "<" can end it.
std::string ScriptSafe(std::string json);

// The text of a result code in `lang` from the string tables; the stored
// text when the tables have none.
std::string ResultTextIn(Language lang, int64_t code, const std::string& stored);
// The text of a step (its string-table id) in `lang`.
std::string StepTextIn(Language lang, int64_t textId);

// "pass", "fail" or "cancel".
const char* VerdictKey(TestRecord::Verdict verdict);

}  // namespace qmv::lineserve
