#include "log/Trace.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "platform/FileHelpers.h"
#include "platform/StationClock.h"
#include "platform/TextCodec.h"

namespace qmv {

namespace {

constexpr size_t kLineUnits = 512;  // line buffer, terminating zero included

struct TraceState {
    std::atomic<uint32_t> mask{0};
    // Guards the file and the line assembly. Never destroyed, so a trace call
    // racing with the process end cannot touch a dead lock.
    std::mutex lock;
    int fd = -1;
    int32_t outputEnabled = 0;
    std::string path;
};

TraceState& State() {
    static auto* state = new TraceState;  // intentionally never freed
    return *state;
}

bool WriteBytes(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Opens the trace of a run. With categories, "qmv_YYYYMMDDhhmmss.log", and
// when a run of the same second has that name (a station killed and started
// again at once), "qmv_YYYYMMDDhhmmss_2.log", "_3" ...: another run's trace is
// never truncated. Without categories nothing is traced and "qmv.log" is
// simply emptied.
int OpenTraceFile(uint32_t categoryMask, std::string& path) {
    path = GetProgramDir() + "qmv.log";
    if (categoryMask == 0) {
        if (IsReadOnlyFile(path)) {
            MakeWritable(path);
        }
        return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, NewFileMode(path));
    }
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[64];
    std::snprintf(stamp, sizeof(stamp), "_%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    const std::string stem = path.substr(0, path.size() - 4) + stamp;
    for (int n = 1; n < 10000; ++n) {
        path = n == 1 ? stem + ".log" : stem + "_" + std::to_string(n) + ".log";
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, NewFileMode(path));
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
}

}  // namespace

void TraceOpen(uint32_t categoryMask) {
    TraceState& st = State();
    std::lock_guard guard(st.lock);
    st.outputEnabled = 1;
    if (st.fd >= 0) {
        ::close(st.fd);
        st.fd = -1;
    }
    std::string path;
    st.fd = OpenTraceFile(categoryMask, path);
    if (st.fd >= 0) {
        static constexpr unsigned char kBom[2] = {0xFF, 0xFE};
        WriteBytes(st.fd, kBom, sizeof(kBom));
        ::fdatasync(st.fd);
        st.path = path;
    } else {
        st.path.clear();
    }
    st.mask.store(categoryMask, std::memory_order_release);
}

void TraceClose() {
    TraceState& st = State();
    st.mask.store(0, std::memory_order_release);
    std::lock_guard guard(st.lock);
    if (st.fd >= 0) {
        ::fdatasync(st.fd);
        ::close(st.fd);
        st.fd = -1;
    }
    st.outputEnabled = 0;
    st.path.clear();
}

std::string TraceFilePath() {
    TraceState& st = State();
    std::lock_guard guard(st.lock);
    return st.path;
}

bool TraceEnabled(uint32_t category) {
    return (State().mask.load(std::memory_order_acquire) & category) != 0;
}

namespace {

__attribute__((format(printf, 3, 0))) void VTrace(const char* scopeName, uint32_t category,
                                                  const char* format, va_list args) {
    TraceState& st = State();
    if ((st.mask.load(std::memory_order_acquire) & category) == 0) {
        return;
    }
    const auto tid = static_cast<unsigned>(::syscall(SYS_gettid));
    const auto tick = static_cast<int32_t>(StationClock::TickCount());

    char prefix[48];
    std::snprintf(prefix, sizeof(prefix), "(%X-%d):", tid, tick);
    // Enough for 511 code units of any text.
    char message[2048];
    std::vsnprintf(message, sizeof(message), format, args);

    std::string utf8 = prefix;
    utf8 += scopeName;
    utf8 += ":> ";
    utf8 += message;
    std::u16string line = Utf8ToUtf16(utf8);
    if (line.size() > kLineUnits - 1) {
        line.resize(kLineUnits - 1);
        if (line.back() >= 0xD800 && line.back() <= 0xDBFF) {
            line.pop_back();  // never leave half of a surrogate pair
        }
    }
    if (!line.empty() && line.back() == u'\n') {
        line.back() = u'\r';
        line.push_back(u'\n');
    }
    std::string bytes;
    bytes.resize(line.size() * 2);
    for (size_t i = 0; i < line.size(); ++i) {
        bytes[2 * i] = static_cast<char>(line[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<char>(line[i] >> 8);
    }

    std::lock_guard guard(st.lock);
    if (st.outputEnabled != 0 && st.fd >= 0) {
        WriteBytes(st.fd, bytes.data(), bytes.size());
    }
}

}  // namespace

void TracePrint(const CTraceScope& scope, const char* format, ...) {
    va_list args;
    va_start(args, format);
    VTrace(scope.Function(), scope.Category(), format, args);
    va_end(args);
}

void TraceLine(const char* scopeName, uint32_t category, const char* format, ...) {
    va_list args;
    va_start(args, format);
    VTrace(scopeName, category, format, args);
    va_end(args);
}

CTraceScope::CTraceScope(const char* function, uint32_t category)
    : m_pFunction(function), m_bActive(1), m_nCategory(category) {
    TracePrint(*this, "START --->>>\n");
}

CTraceScope::~CTraceScope() {
    if (m_bActive != 0) {
        TracePrint(*this, "EXIT <<<---\n");
    }
}

}  // namespace qmv
