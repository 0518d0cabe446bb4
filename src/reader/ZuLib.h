#pragma once

// The binding of the reader library: one table of the library's entry points,
// loaded once for the process and read by discovery and every worker.

#include <cstddef>
#include <span>
#include <string>
#include <type_traits>

#include "reader/ZuCRLib.h"

namespace qmv {

// The 64 entries in record order: X(field, export). ZUSwReset and
// ZURst2FlashCode are bound twice; the station calls ZUSwReset through entry
// 28 and ZURst2FlashCode through entry 37 (`ZURst2FlashCode_37`).
#define QMV_ZULIB_ENTRIES(X)                                       \
    X(ZUOpenVklUsbDisk, ZUOpenVklUsbDisk)                 /* 1 */  \
    X(ZUOpenVklUsbStor, ZUOpenVklUsbStor)                 /* 2 */  \
    X(ZUOpenSCReader, ZUOpenSCReader)                     /* 3 */  \
    X(ZUOpenVklPcieDisk, ZUOpenVklPcieDisk)               /* 4 */  \
    X(ZUOpenVklPcieStor, ZUOpenVklPcieStor)               /* 5 */  \
    X(ZUGetHandleInst, ZUGetHandleInst)                   /* 6 */  \
    X(ZUGetInstHandle, ZUGetInstHandle)                   /* 7 */  \
    X(ZUClose, ZUClose)                                   /* 8 */  \
    X(ZUInquiry, ZUInquiry)                               /* 9 */  \
    X(ZURead10, ZURead10)                                 /* 10 */ \
    X(ZUWrite10, ZUWrite10)                               /* 11 */ \
    X(ZUTestUnityReady, ZUTestUnityReady)                 /* 12 */ \
    X(ZUReadCapacity, ZUReadCapacity)                     /* 13 */ \
    X(ZUModeSense6, ZUModeSense6)                         /* 14 */ \
    X(ZUReadStatus, ZUReadStatus)                         /* 15 */ \
    X(ZUPpStatus, ZUPpStatus)                             /* 16 */ \
    X(ZUCardStatus, ZUCardStatus)                         /* 17 */ \
    X(ZUReadMem, ZUReadMem)                               /* 18 */ \
    X(ZUWriteMem, ZUWriteMem)                             /* 19 */ \
    X(ZUPpRead10, ZUPpRead10)                             /* 20 */ \
    X(ZUPpWrite10, ZUPpWrite10)                           /* 21 */ \
    X(ZUReadEeprom, ZUReadEeprom)                         /* 22 */ \
    X(ZUWriteEeprom, ZUWriteEeprom)                       /* 23 */ \
    X(ZUReadEfuse, ZUReadEfuse)                           /* 24 */ \
    X(ZUWriteEfuse, ZUWriteEfuse)                         /* 25 */ \
    X(ZUReadLdo, ZUReadLdo)                               /* 26 */ \
    X(ZUWriteLdo, ZUWriteLdo)                             /* 27 */ \
    X(ZUSwReset, ZUSwReset)                               /* 28 */ \
    X(ZUResetRom, ZUResetRom)                             /* 29 */ \
    X(ZURst2FlashCode, ZURst2FlashCode)                   /* 30 */ \
    X(ZUSetScsiOpLun, ZUSetScsiOpLun)                     /* 31 */ \
    X(ZUGetPath, ZUGetPath)                               /* 32 */ \
    X(ZUSwReset_33, ZUSwReset)                            /* 33 */ \
    X(ZUWriteFlash, ZUWriteFlash)                         /* 34 */ \
    X(ZUReadFlash, ZUReadFlash)                           /* 35 */ \
    X(ZUEraseFlash, ZUEraseFlash)                         /* 36 */ \
    X(ZURst2FlashCode_37, ZURst2FlashCode)                /* 37 */ \
    X(ZUWriteFlash2, ZUWriteFlash2)                       /* 38 */ \
    X(ZUReadFlash2, ZUReadFlash2)                         /* 39 */ \
    X(ZUEraseFlash2, ZUEraseFlash2)                       /* 40 */ \
    X(ZUGetLunDrive, ZUGetLunDrive)                       /* 41 */ \
    X(ZUDmGetPID, ZUDmGetPID)                             /* 42 */ \
    X(ZUDmEraseFlash, ZUDmEraseFlash)                     /* 43 */ \
    X(ZUDmWriteFlashWithRetry, ZUDmWriteFlashWithRetry)   /* 44 */ \
    X(ZUDmVerifyFlashWithRetry, ZUDmVerifyFlashWithRetry) /* 45 */ \
    X(ZUDmWriteFlash, ZUDmWriteFlash)                     /* 46 */ \
    X(ZUDmVerifyFlash, ZUDmVerifyFlash)                   /* 47 */ \
    X(ZUDmResetFlash, ZUDmResetFlash)                     /* 48 */ \
    X(ZUDmResetRom, ZUDmResetRom)                         /* 49 */ \
    X(ZUSleInit, ZUSleInit)                               /* 50 */ \
    X(ZUSleUninit, ZUSleUninit)                           /* 51 */ \
    X(ZUSleGetCardType, ZUSleGetCardType)                 /* 52 */ \
    X(ZUSle4442Read, ZUSle4442Read)                       /* 53 */ \
    X(ZUSle4442Write, ZUSle4442Write)                     /* 54 */ \
    X(ZUSle4442VerifyPSC, ZUSle4442VerifyPSC)             /* 55 */ \
    X(ZUSle4442ChangePSC, ZUSle4442ChangePSC)             /* 56 */ \
    X(ZUSle4428Read, ZUSle4428Read)                       /* 57 */ \
    X(ZUSle4428Write, ZUSle4428Write)                     /* 58 */ \
    X(ZUSle4428VerifyPSC, ZUSle4428VerifyPSC)             /* 59 */ \
    X(ZUSle4428ChangePSC, ZUSle4428ChangePSC)             /* 60 */ \
    X(ZUSSCGetStatus, ZUSSCGetStatus)                     /* 61 */ \
    X(ZUGetBusWidth, ZUGetBusWidth)                       /* 62 */ \
    X(ZUSetLed, ZUSetLed)                                 /* 63 */ \
    X(ZUGetCardType, ZUGetCardType)                       /* 64 */

inline constexpr size_t kZuLibEntryCount = 64;

// The file name of the reader library. The maker's library is only ever
// taken from the executable's directory; the simulated line's library only
// from the folder kSimZuLibDir beside the executable, and only while a
// simulated world is in use (--sim-world); the library for standard USB
// mass-storage readers only from the folder kStdZuLibDir, and only when it is
// asked for (--reader-library std). So no two of them ever meet.
inline constexpr const char* kZuLibFileName = "libZuCRLib.so";
inline constexpr const char* kSimZuLibDir = "sim";
inline constexpr const char* kStdZuLibDir = "std";

// Which reader library the station uses. The maker's is the default; the
// simulated one goes with a simulated world.
enum class ReaderLibrary { Maker, Standard, Simulated };
// The library in use: Simulated while a simulated world is in use, else the
// one chosen (Maker unless UseStandardReaderLibrary was called).
ReaderLibrary CurrentReaderLibrary();
// Chooses the library for standard USB mass-storage readers (true) or the
// maker's (false). Called once at start-up, before the library is loaded.
void UseStandardReaderLibrary(bool standard);

// The binding record. An entry is null when the library is missing or lacks
// that export; callers treat a null entry as a failed call.
struct ZuLibTable {
    void* m_hModule = nullptr;  // dlopen handle, null when no library is loaded

#define QMV_ZULIB_FIELD(field, exportName) decltype(&::exportName) field = nullptr;
    QMV_ZULIB_ENTRIES(QMV_ZULIB_FIELD)
#undef QMV_ZULIB_FIELD
};

// The process-wide binding; created at start-up, null before and after.
extern ZuLibTable* g_pZuLib;

// A function address of any entry, for code that walks the table generically.
using ZuAnyFn = void (*)();

// One entry of the table, for walking all 64 in record order.
struct ZuLibEntry {
    int nRecord;            // 1 to 64
    const char* pszField;   // field of ZuLibTable
    const char* pszExport;  // export name looked up in the library
    ZuAnyFn (*get)(const ZuLibTable& table);
    void (*set)(ZuLibTable& table, ZuAnyFn address);
};

// The 64 entries in record order.
std::span<const ZuLibEntry> ZuLibEntries();

// Where the station takes libZuCRLib.so from: the executable's directory, its
// "sim" folder while a simulated world is in use, or its "std" folder for the
// standard-reader library. Ends with "/".
std::string ZuLibDirectory();

// Loads libZuCRLib.so from ZuLibDirectory() (never from a search path); a
// module already bound is freed first. Non-zero when loaded.
int ZULib_Load(ZuLibTable& table, std::string* problem = nullptr);
// The same from another directory, which must be an absolute path. When the
// library is not loaded, `problem` (if given) gets the line the trace got:
// "reader library not found: PATH" for a missing file, "reader library not
// loaded: WHY" for one that cannot be loaded.
int ZULib_LoadFrom(ZuLibTable& table, const std::string& dir, std::string* problem = nullptr);
// Looks up all 64 entries by export name; an entry stays null when there is no
// module or it lacks the export. Always 1. When a loaded library lacks some of
// its 62 exports, `problem` (if given) gets the operator's line, in the
// current language: the library, how many are missing and the first of them.
int ZULib_Resolve(ZuLibTable& table, std::string* problem = nullptr);
// Unloads the module and clears the handle and every entry.
void ZULib_Free(ZuLibTable& table);

// Calls an entry of the table; a missing table or a null entry is a failed
// call and gives a zero result (for the openers: no handle).
template <class R, class... P>
R ZuCall(const ZuLibTable* lib, R (*ZuLibTable::*entry)(P...), std::type_identity_t<P>... args) {
    if (lib == nullptr || lib->*entry == nullptr) {
        return R{};
    }
    return (lib->*entry)(args...);
}

}  // namespace qmv
