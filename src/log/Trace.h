#pragma once

#include <cstdint>
#include <string>

namespace qmv {

// Categories of the developer trace (bits of `LogCategory`).
constexpr uint32_t LOG_CAT_APP = 0x1;      // application start
constexpr uint32_t LOG_CAT_STATION = 0x2;  // controller, discovery, dispatch, snapshots
constexpr uint32_t LOG_CAT_MP = 0x8;       // workers, phases, flows, reader waits

class CTraceScope;

// Opens the trace file in the station directory: "qmv.log" when the mask is
// 0 (the file then holds only its byte-order mark), else one file per start,
// "qmv_YYYYMMDDhhmmss.log". The file is UTF-16LE with a byte-order mark; an
// existing file of that name is replaced, a read-only one made writable.
void TraceOpen(uint32_t categoryMask);
// Flushes and closes the file; later trace calls write nothing.
void TraceClose();
// Path of the open trace file, empty when none is open.
std::string TraceFilePath();

// Writes one line "(<thread id hex>-<tick>):<scope>:> <message>" for the
// scope, if its category is in the mask. The message is a printf format on
// UTF-8 text; a line is cut at 511 UTF-16 code units, and a final line feed
// is written as CR LF. Each line reaches the file with one write, so a crash
// of the station loses nothing traced before it.
void TracePrint(const CTraceScope& scope, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// One line under a scope name without opening a scope (no START or EXIT),
// for functions that only report a finding.
void TraceLine(const char* scopeName, uint32_t category, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// A traced function: "START --->>>" when it is entered, "EXIT <<<---" when it
// is left, normally or by an exception.
class CTraceScope {
public:
    CTraceScope(const char* function, uint32_t category);
    ~CTraceScope();
    CTraceScope(const CTraceScope&) = delete;
    CTraceScope& operator=(const CTraceScope&) = delete;

    const char* Function() const { return m_pFunction; }
    uint32_t Category() const { return m_nCategory; }

private:
    const char* m_pFunction;
    int32_t m_bActive;
    uint32_t m_nCategory;
};

// Whether a category is traced, for callers that build costly messages.
bool TraceEnabled(uint32_t category);

}  // namespace qmv
