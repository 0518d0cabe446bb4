#include "reader/ZuLib.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <set>
#include <string_view>
#include <utility>

#include "log/StringTable.h"
#include "log/Trace.h"
#include "platform/FileHelpers.h"
#include "platform/SystemPaths.h"

namespace qmv {

ZuLibTable* g_pZuLib = nullptr;

namespace {

std::atomic<bool> g_standardLibrary{false};

constexpr const char* kScope = "ZULib";
constexpr uint32_t IDS_LIBRARY_LACKS_EXPORTS = 46214;
// The library's own exports; two of them are bound twice.
constexpr int kDistinctExports = 62;
// How many of the missing exports the operator's line names.
constexpr size_t kNamedMissing = 3;

// The file a module was loaded from.
std::string ModulePath(void* module) {
    link_map* map = nullptr;
    if (::dlinfo(module, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr &&
        *map->l_name != '\0') {
        return map->l_name;
    }
    return kZuLibFileName;
}

#define QMV_ZULIB_ROW(field, exportName)                                        \
    ZuLibEntry{                                                                 \
        0, #field, #exportName,                                                 \
        [](const ZuLibTable& t) { return reinterpret_cast<ZuAnyFn>(t.field); }, \
        [](ZuLibTable& t, ZuAnyFn a) { t.field = reinterpret_cast<decltype(t.field)>(a); }},

constexpr std::array<ZuLibEntry, kZuLibEntryCount> NumberRows(
    std::array<ZuLibEntry, kZuLibEntryCount> rows) {
    for (size_t i = 0; i < rows.size(); ++i) {
        rows[i].nRecord = static_cast<int>(i + 1);
    }
    return rows;
}

constexpr std::array<ZuLibEntry, kZuLibEntryCount> kEntries =
    NumberRows({QMV_ZULIB_ENTRIES(QMV_ZULIB_ROW)});

#undef QMV_ZULIB_ROW

}  // namespace

std::span<const ZuLibEntry> ZuLibEntries() {
    return kEntries;
}

ReaderLibrary CurrentReaderLibrary() {
    if (!SimulatedWorld().empty()) {
        return ReaderLibrary::Simulated;
    }
    return g_standardLibrary.load() ? ReaderLibrary::Standard : ReaderLibrary::Maker;
}

void UseStandardReaderLibrary(bool standard) {
    g_standardLibrary.store(standard);
}

std::string ZuLibDirectory() {
    std::string dir = GetExecutableDir();
    switch (CurrentReaderLibrary()) {
        case ReaderLibrary::Simulated:
            dir += kSimZuLibDir;
            dir += '/';
            break;
        case ReaderLibrary::Standard:
            dir += kStdZuLibDir;
            dir += '/';
            break;
        case ReaderLibrary::Maker:
            break;
    }
    return dir;
}

int ZULib_Load(ZuLibTable& table, std::string* problem) {
    return ZULib_LoadFrom(table, ZuLibDirectory(), problem);
}

int ZULib_LoadFrom(ZuLibTable& table, const std::string& dir, std::string* problem) {
    if (table.m_hModule != nullptr) {
        ZULib_Free(table);
    }
    const auto fail = [problem](std::string text) {
        TraceLine(kScope, LOG_CAT_STATION, "%s\n", text.c_str());
        if (problem != nullptr) {
            *problem = std::move(text);
        }
        return 0;
    };
    // A name without a directory would make dlopen search the library path;
    // the reader library must come from the given directory and nowhere else.
    if (dir.empty() || dir.front() != '/') {
        return fail("reader library not loaded: \"" + dir + "\" is not an absolute directory");
    }
    std::string path = dir;
    if (path.back() != '/') {
        path += '/';
    }
    path += kZuLibFileName;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
        return fail("reader library not found: " + path);
    }
    table.m_hModule = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (table.m_hModule == nullptr) {
        const char* why = ::dlerror();
        return fail(std::string("reader library not loaded: ") + (why != nullptr ? why : path));
    }
    TraceLine(kScope, LOG_CAT_STATION, "reader library loaded: %s\n", path.c_str());
    return 1;
}

int ZULib_Resolve(ZuLibTable& table, std::string* problem) {
    size_t bound = 0;
    std::set<std::string_view> missing;
    std::string named;  // the first missing exports, in record order
    for (const ZuLibEntry& e : kEntries) {
        ZuAnyFn address = nullptr;
        if (table.m_hModule != nullptr) {
            // POSIX guarantees that a dlsym result converts to a function pointer.
            address = reinterpret_cast<ZuAnyFn>(::dlsym(table.m_hModule, e.pszExport));
            if (address == nullptr) {
                TraceLine(kScope, LOG_CAT_STATION, "entry %d: export %s missing\n", e.nRecord,
                          e.pszExport);
                if (missing.insert(e.pszExport).second && missing.size() <= kNamedMissing + 1) {
                    named += missing.size() > kNamedMissing ? ", ..."
                             : named.empty()                ? e.pszExport
                                                            : std::string(", ") + e.pszExport;
                }
            }
        }
        e.set(table, address);
        bound += address != nullptr ? 1 : 0;
    }
    TraceLine(kScope, LOG_CAT_STATION, "%zu of %zu entries bound\n", bound, kZuLibEntryCount);
    if (!missing.empty()) {
        // A library of another product or version loads as well as the
        // right one; the readers would only fail, each without a reason.
        const std::string text =
            FormatText(IDS_LIBRARY_LACKS_EXPORTS, ModulePath(table.m_hModule).c_str(),
                       static_cast<int>(missing.size()), kDistinctExports, named.c_str());
        TraceLine(kScope, LOG_CAT_STATION, "%s\n", text.c_str());
        if (problem != nullptr) {
            *problem = text;
        }
    }
    return 1;
}

void ZULib_Free(ZuLibTable& table) {
    if (table.m_hModule != nullptr) {
        ::dlclose(table.m_hModule);
    }
    table = ZuLibTable{};
}

}  // namespace qmv
