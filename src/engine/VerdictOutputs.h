#pragma once

#include <string>

#include "records/TestRecord.h"

namespace qmv {

class CUcrMpConfig;

// What a finished test leaves besides its record is made from the record,
// once it is committed (a verdict shown or signalled has its record): the
// detail log here, then the panel's verdict, the robot thread's simple log
// and the serial line's verdict, which the worker posts. Worker thread.

// The detail log of a pass or a fail with that verdict's log on in the
// snapshot: the record's text in a new file beside the verdict's simple log,
// named after it, the record's barcode and its end time (local). Returns the
// path written; empty when there is no log to write (a cancelled test, the
// log off or without a path) or the file could not be made (traced, and said
// once on the frame).
std::string WriteRecordDetailLog(const TestRecord& record, const CUcrMpConfig& config);

}  // namespace qmv
