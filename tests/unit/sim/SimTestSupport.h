#pragma once

// Shared pieces of the simulated-line tests: a scratch world, the qmv-sim tool
// run as a process, the simulated library loaded with dlopen exactly as the
// station loads it, a small JSON reader for `qmv-sim show`, and a snapshot of
// a world's files to prove that a failed command changed nothing.

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/DevNode.h"
#include "reader/ZuCRLib.h"

// RunSim hands this to the child, so variables set with setenv in SetUp reach qmv-sim as well.
extern char** environ;

namespace qmv::simtest {

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) {
        s.pop_back();
    }
    return s;
}

// A fresh directory that holds one world in "w".
class TempWorld {
public:
    TempWorld() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qmv-sim-XXXXXX").string();
        base_ = ::mkdtemp(tmpl.data());
        // Only base_ is created here; the w directory below it stays absent until something,
        // normally SimTest::Init, makes it.
        dir_ = base_ + "/w";
    }
    ~TempWorld() {
        std::error_code ec;
        std::filesystem::remove_all(base_, ec);
    }
    // A copy would share base_, and the first destructor to run would delete the tree under the
    // other.
    TempWorld(const TempWorld&) = delete;
    TempWorld& operator=(const TempWorld&) = delete;

    const std::string& Dir() const { return dir_; }
    std::string Sys() const { return dir_ + "/sys"; }
    std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }

private:
    std::string base_;
    std::string dir_;
};

struct RunResult {
    int status = -1;  // -1 when killed
    int signal = 0;   // the signal that killed it
    std::string out;
    std::string err;
};

// Runs qmv-sim with the arguments and collects its output.
inline RunResult RunSim(std::vector<std::string> args) {
    RunResult result;
    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
        return result;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, errPipe[1], STDERR_FILENO);
    args.insert(args.begin(), QMV_SIM_TOOL);
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, QMV_SIM_TOOL, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (rc != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        return result;
    }
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP)) != 0) {
                char buf[4096];
                const ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
                if (n <= 0) {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                } else {
                    sinks[i]->append(buf, static_cast<size_t>(n));
                }
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return result;
}

// Runs qmv-sim and expects success; returns its standard output.
inline std::string Sim(const std::vector<std::string>& args) {
    const RunResult r = RunSim(args);
    std::string joined;
    for (const auto& a : args) {
        joined += a + " ";
    }
    // EXPECT records the failure and lets the test go on, so the caller still receives whatever
    // was printed.
    EXPECT_EQ(r.status, 0) << "qmv-sim " << joined << "\n" << r.err;
    return r.out;
}

// ---------------------------------------------------------------------------
// A small JSON reader for the output of `qmv-sim show`.

struct JsonValue;
using JsonObject = std::map<std::string, JsonValue>;
using JsonArray = std::vector<JsonValue>;

// One JSON value of any kind. Arrays and objects sit behind shared_ptr, which may point to a type
// that is still incomplete at this place; copies of a value therefore share their children.
struct JsonValue {
    std::variant<std::nullptr_t, bool, double, std::string, std::shared_ptr<JsonArray>,
                 std::shared_ptr<JsonObject>>
        v;

    bool IsNull() const { return std::holds_alternative<std::nullptr_t>(v); }
    // A missing key, or a value that is no object, gives a shared null instead of throwing, so
    // lookups can be chained without checking each step.
    const JsonValue& operator[](const std::string& key) const {
        static const JsonValue null{};
        const auto* o = std::get_if<std::shared_ptr<JsonObject>>(&v);
        if (o == nullptr) {
            return null;
        }
        const auto it = (*o)->find(key);
        return it == (*o)->end() ? null : it->second;
    }
    const JsonValue& operator[](size_t i) const {
        static const JsonValue null{};
        const auto* a = std::get_if<std::shared_ptr<JsonArray>>(&v);
        return (a == nullptr || i >= (*a)->size()) ? null : (**a)[i];
    }
    // Scalars and null have size 0, so a loop over a missing array simply does not run.
    size_t Size() const {
        if (const auto* a = std::get_if<std::shared_ptr<JsonArray>>(&v)) {
            return (*a)->size();
        }
        if (const auto* o = std::get_if<std::shared_ptr<JsonObject>>(&v)) {
            return (*o)->size();
        }
        return 0;
    }
    std::string Str() const {
        const auto* s = std::get_if<std::string>(&v);
        return s == nullptr ? std::string() : *s;
    }
    double Num() const {
        const auto* d = std::get_if<double>(&v);
        return d == nullptr ? -1 : *d;
    }
    bool Bool() const {
        const auto* b = std::get_if<bool>(&v);
        return b != nullptr && *b;
    }
};

// Recursive descent parser with pos_ as its single cursor. Value chooses a branch by the next
// character and calls itself for members and elements; the first false travels up and Parse turns
// it into nullopt.
class JsonParser {
public:
    explicit JsonParser(const std::string& text) : s_(text) {}
    std::optional<JsonValue> Parse() {
        JsonValue v;
        if (!Value(v)) {
            return std::nullopt;
        }
        Space();
        // Text left over after the value is an error too: "{} x" is rejected, while "{} " is
        // accepted.
        return pos_ == s_.size() ? std::optional<JsonValue>(v) : std::nullopt;
    }

private:
    void Space() {
        while (pos_ < s_.size() && std::strchr(" \t\r\n", s_[pos_]) != nullptr) {
            ++pos_;
        }
    }
    // Advances only on a full match, so Value can try true, false and null in turn and still fall
    // through to a number at the same position.
    bool Lit(const char* word) {
        const size_t n = std::strlen(word);
        if (s_.compare(pos_, n, word) != 0) {
            return false;
        }
        pos_ += n;
        return true;
    }
    bool String(std::string& out) {
        if (s_[pos_] != '"') {
            return false;
        }
        ++pos_;
        while (pos_ < s_.size() && s_[pos_] != '"') {
            if (s_[pos_] == '\\') {
                ++pos_;
                if (pos_ >= s_.size()) {
                    return false;
                }
                const char e = s_[pos_];
                if (e == 'u') {
                    out += static_cast<char>(std::stoi(s_.substr(pos_ + 1, 4), nullptr, 16));
                    pos_ += 4;
                } else {
                    out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
                }
            } else {
                out += s_[pos_];
            }
            ++pos_;
        }
        if (pos_ >= s_.size()) {
            return false;
        }
        ++pos_;
        return true;
    }
    bool Value(JsonValue& out) {
        Space();
        if (pos_ >= s_.size()) {
            return false;
        }
        const char c = s_[pos_];
        if (c == '{') {
            ++pos_;
            auto obj = std::make_shared<JsonObject>();
            Space();
            // At the end of the text s_[pos_] is the terminating null character, a defined read,
            // so truncated input fails these comparisons instead of running on.
            if (s_[pos_] == '}') {
                ++pos_;
                out.v = obj;
                return true;
            }
            for (;;) {
                Space();
                std::string key;
                if (!String(key)) {
                    return false;
                }
                Space();
                if (s_[pos_++] != ':') {
                    return false;
                }
                // A key that occurs twice keeps the value read last.
                JsonValue v;
                if (!Value(v)) {
                    return false;
                }
                (*obj)[key] = v;
                Space();
                if (s_[pos_] == ',') {
                    ++pos_;
                    continue;
                }
                if (s_[pos_] == '}') {
                    ++pos_;
                    out.v = obj;
                    return true;
                }
                return false;
            }
        }
        if (c == '[') {
            ++pos_;
            auto arr = std::make_shared<JsonArray>();
            Space();
            if (s_[pos_] == ']') {
                ++pos_;
                out.v = arr;
                return true;
            }
            for (;;) {
                JsonValue v;
                if (!Value(v)) {
                    return false;
                }
                arr->push_back(v);
                Space();
                if (s_[pos_] == ',') {
                    ++pos_;
                    continue;
                }
                if (s_[pos_] == ']') {
                    ++pos_;
                    out.v = arr;
                    return true;
                }
                return false;
            }
        }
        if (c == '"') {
            std::string str;
            if (!String(str)) {
                return false;
            }
            out.v = str;
            return true;
        }
        if (Lit("true")) {
            out.v = true;
            return true;
        }
        if (Lit("false")) {
            out.v = false;
            return true;
        }
        if (Lit("null")) {
            out.v = nullptr;
            return true;
        }
        // What is left must be a number. stod reports in used how far it read, so for "12," pos_
        // moves by 2 and stops at the comma; it throws when no number starts here.
        size_t used = 0;
        try {
            out.v = std::stod(s_.substr(pos_), &used);
        } catch (...) {
            return false;
        }
        pos_ += used;
        return used > 0;
    }

    // Held by reference, not copied: the text must outlive the parser, which Show ensures by
    // parsing a named string.
    const std::string& s_;
    size_t pos_ = 0;
};

inline JsonValue Show(const TempWorld& w) {
    const std::string out = Sim({"show", w.Dir()});
    auto v = JsonParser(out).Parse();
    EXPECT_TRUE(v.has_value()) << out;
    return v.value_or(JsonValue{});
}

// The reader record of `show` with that id.
inline JsonValue ShowReader(const TempWorld& w, const std::string& id) {
    // Each call runs the tool again, so a polling caller sees the state change; the loops below
    // use this one result.
    const JsonValue all = Show(w);
    for (size_t i = 0; i < all["readers"].Size(); ++i) {
        if (all["readers"][i]["id"].Str() == id) {
            return all["readers"][i];
        }
    }
    return JsonValue{};
}

// ---------------------------------------------------------------------------
// Every file, directory and link of a world with its content.

inline std::map<std::string, std::string> Snapshot(const std::string& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string path = it->path().string();
        // Keys are relative to the world and keep the leading slash, as in "/world.lock".
        const std::string rel = path.substr(dir.size());
        // Links are tested first because is_directory follows them: a link to a directory would
        // otherwise be recorded as a directory and lose its target.
        if (it->is_symlink(ec)) {
            out[rel] = "-> " + std::filesystem::read_symlink(it->path(), ec).string();
        } else if (it->is_directory(ec)) {
            out[rel] = "<dir>";
        } else if (rel != "/world.lock") {
            // The lock file is left out of the map, so a change in it alone is no difference.
            // Files of up to 1048576 bytes are recorded by content.
            struct stat st {};
            ::stat(path.c_str(), &st);
            // Card images are large and sparse: their size and time stand for them.
            out[rel] = st.st_size > (1 << 20) ? "size " + std::to_string(st.st_size) + " mtime " +
                                                    std::to_string(st.st_mtim.tv_sec) + "." +
                                                    std::to_string(st.st_mtim.tv_nsec)
                                              : ReadText(path);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// The device tree of a world's sysfs, as the station's registry sees it:
// instance -> path below the sysfs root.

inline std::map<DevInst, std::string> DeviceTree(const std::string& sysRoot) {
    std::map<DevInst, std::string> out;
    std::error_code ec;
    // The slash is cut off together with the root, so instances are computed from paths like
    // devices/a and not /devices/a. ParentWalkReaches depends on that same form.
    const std::string base = sysRoot + "/";
    for (auto it = std::filesystem::recursive_directory_iterator(sysRoot + "/devices", ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            const std::string rel = it->path().string().substr(base.size());
            out[DevInstFromPath(rel)] = rel;
        }
    }
    return out;
}

// Walks up from `from` (its own node first) and says whether `target` is met.
inline bool ParentWalkReaches(const std::map<DevInst, std::string>& tree, DevInst from,
                              DevInst target) {
    auto it = tree.find(from);
    if (it == tree.end()) {
        return false;
    }
    std::string path = it->second;
    for (;;) {
        // Each round drops the last path component: from devices/a/b the walk tests b, then a, and
        // gives up at devices, which DeviceTree does not record.
        if (DevInstFromPath(path) == target) {
            return true;
        }
        const auto slash = path.rfind('/');
        if (slash == std::string::npos) {
            return false;
        }
        path.resize(slash);
        if (tree.count(DevInstFromPath(path)) == 0) {
            return false;
        }
    }
}

// ---------------------------------------------------------------------------
// The simulated library, loaded from the build's bin/sim directory by dlopen and
// bound by export name, as the station binds it.

// clang-format off
#define QMV_SIM_EXPORTS(X) \
    X(ZUOpenVklUsbDisk) \
    X(ZUOpenVklUsbStor) \
    X(ZUOpenSCReader) \
    X(ZUOpenVklPcieDisk) \
    X(ZUOpenVklPcieStor) \
    X(ZUGetHandleInst) \
    X(ZUGetInstHandle) \
    X(ZUClose) \
    X(ZUInquiry) \
    X(ZURead10) \
    X(ZUWrite10) \
    X(ZUTestUnityReady) \
    X(ZUReadCapacity) \
    X(ZUModeSense6) \
    X(ZUReadStatus) \
    X(ZUPpStatus) \
    X(ZUCardStatus) \
    X(ZUReadMem) \
    X(ZUWriteMem) \
    X(ZUPpRead10) \
    X(ZUPpWrite10) \
    X(ZUReadEeprom) \
    X(ZUWriteEeprom) \
    X(ZUReadEfuse) \
    X(ZUWriteEfuse) \
    X(ZUReadLdo) \
    X(ZUWriteLdo) \
    X(ZUSwReset) \
    X(ZUResetRom) \
    X(ZURst2FlashCode) \
    X(ZUSetScsiOpLun) \
    X(ZUGetPath) \
    X(ZUWriteFlash) \
    X(ZUReadFlash) \
    X(ZUEraseFlash) \
    X(ZUWriteFlash2) \
    X(ZUReadFlash2) \
    X(ZUEraseFlash2) \
    X(ZUGetLunDrive) \
    X(ZUDmGetPID) \
    X(ZUDmEraseFlash) \
    X(ZUDmWriteFlashWithRetry) \
    X(ZUDmVerifyFlashWithRetry) \
    X(ZUDmWriteFlash) \
    X(ZUDmVerifyFlash) \
    X(ZUDmResetFlash) \
    X(ZUDmResetRom) \
    X(ZUSleInit) \
    X(ZUSleUninit) \
    X(ZUSleGetCardType) \
    X(ZUSle4442Read) \
    X(ZUSle4442Write) \
    X(ZUSle4442VerifyPSC) \
    X(ZUSle4442ChangePSC) \
    X(ZUSle4428Read) \
    X(ZUSle4428Write) \
    X(ZUSle4428VerifyPSC) \
    X(ZUSle4428ChangePSC) \
    X(ZUSSCGetStatus) \
    X(ZUGetBusWidth) \
    X(ZUSetLed) \
    X(ZUGetCardType) \
    /* end */
// clang-format on

struct SimLib {
// The list is expanded twice, here into one null pointer per name and below into its lookup, so
// the two cannot drift apart. decltype takes the signature from the global declaration, and the
// leading :: tells that from the member of the same name.
#define QMV_SIM_FIELD(name) decltype(&::name) name = nullptr;
    QMV_SIM_EXPORTS(QMV_SIM_FIELD)
#undef QMV_SIM_FIELD
    void* module = nullptr;
    // Number of exports found. SimTest::SetUp compares it with 62, the length of the list, so that
    // number has to change with the list.
    int resolved = 0;

    SimLib() {
        // RTLD_NOW makes unresolved functions fail here and not at a later call. After a failed
        // load resolved stays 0, which SetUp reports before the test body runs.
        module = ::dlopen(QMV_SIM_LIB_DIR "/libZuCRLib.so", RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            return;
        }
// The entry's own spelling is the string given to dlsym, so the library must export unmangled
// names. A missing one stays null and is not counted.
#define QMV_SIM_BIND(name)                                              \
    name = reinterpret_cast<decltype(&::name)>(::dlsym(module, #name)); \
    resolved += name != nullptr ? 1 : 0;
        QMV_SIM_EXPORTS(QMV_SIM_BIND)
#undef QMV_SIM_BIND
    }
    ~SimLib() {
        if (module != nullptr) {
            ::dlclose(module);
        }
    }
    SimLib(const SimLib&) = delete;
    SimLib& operator=(const SimLib&) = delete;
};

// One library for the whole test program, as the station has one binding.
inline SimLib& Lib() {
    // Loaded on first use and unloaded at program exit, so handles have to be closed before then.
    static SimLib lib;
    return lib;
}

// A handle that is closed at the end of its scope.
class Handle {
public:
    Handle() = default;
    explicit Handle(ZUHANDLE h) : h_(h) {}
    ~Handle() { Reset(); }
    // The source gives up its value, so two objects never close the same handle. Declaring the
    // moves also removes the copies.
    Handle(Handle&& o) noexcept : h_(o.h_) { o.h_ = 0; }
    Handle& operator=(Handle&& o) noexcept {
        Reset();
        h_ = o.h_;
        o.h_ = 0;
        return *this;
    }
    void Reset() {
        if (h_ != 0) {
            Lib().ZUClose(h_);
            h_ = 0;
        }
    }
    ZUHANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != 0; }

private:
    ZUHANDLE h_ = 0;
};

enum class Itf { UsbDisk, UsbStor, Ccid, PcieDisk, PcieStor };

// The library gets the address of this by-value copy, so the caller's counter stays as it was
// whatever the call writes. An open that returns 0 gives an empty Handle.
inline Handle Open(Itf kind, uint32_t index) {
    SimLib& l = Lib();
    switch (kind) {
        case Itf::UsbDisk:
            return Handle(l.ZUOpenVklUsbDisk(&index));
        case Itf::UsbStor:
            return Handle(l.ZUOpenVklUsbStor(&index));
        case Itf::Ccid:
            return Handle(l.ZUOpenSCReader(&index));
        case Itf::PcieDisk:
            return Handle(l.ZUOpenVklPcieDisk(&index));
        case Itf::PcieStor:
            return Handle(l.ZUOpenVklPcieStor(&index));
    }
    return Handle();
}

// The station's opener: the first interface of the kind whose node is the
// reader's node or lies below it.
inline Handle OpenFor(const TempWorld& w, Itf kind, DevInst reader) {
    const auto tree = DeviceTree(w.Sys());
    for (uint32_t i = 0; i < 64; ++i) {
        Handle h = Open(kind, i);
        // The first index that does not open ends the search, so indexes are taken to have no
        // gaps. A handle that opens but belongs to another reader is closed when h leaves the loop
        // body.
        if (!h) {
            return Handle();
        }
        if (ParentWalkReaches(tree, Lib().ZUGetHandleInst(h.get()), reader)) {
            return h;
        }
    }
    return Handle();
}

inline std::array<uint8_t, 16> Status(ZUHANDLE h, int* result = nullptr) {
    // Zeroed first, so bytes the library does not write read as 0.
    std::array<uint8_t, 16> s{};
    const int r = Lib().ZUReadStatus(h, s.data(), 16);
    if (result != nullptr) {
        *result = r;
    }
    return s;
}

// Waits (without a time assertion) until the predicate holds, polling every
// few milliseconds; false after a generous bound so that a broken simulation
// fails instead of hanging.
template <typename F>
bool Eventually(F&& predicate) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        if (predicate()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last try after the deadline, so a condition met during the final sleep still counts. The
    // predicate can run many times and must bear repetition.
    return predicate();
}

// Every test runs against the world named by QMV_SIM_WORLD, at a time scale
// that makes the simulated delays vanish.
class SimTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("QMV_SIM_TIME_SCALE", "1000", 1);
        ::setenv("QMV_SIM_WORLD", world.Dir().c_str(), 1);
        ASSERT_EQ(Lib().resolved, 62) << ::dlerror();
    }
    void TearDown() override { ::unsetenv("QMV_SIM_WORLD"); }

    // Creates the world and returns the instance of the reader plugged at hub/port.
    std::string Init(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"init", world.Dir()};
        args.insert(args.end(), extra.begin(), extra.end());
        return Sim(args);
    }
    std::string Plug(int hub, int port, const std::string& model = "default") {
        return Trimmed(Sim({"plug", world.Dir(), "--hub", std::to_string(hub), "--port",
                            std::to_string(port), "--model", model}));
    }
    void Insert(int hub, int port, std::vector<std::string> card) {
        // The card type comes first in card and its options follow: {"SD", "--capacity-mb", "2"}
        // ends the command with --card SD --capacity-mb 2.
        std::vector<std::string> args = {
            "insert", world.Dir(),          "--hub", std::to_string(hub),
            "--port", std::to_string(port), "--card"};
        args.insert(args.end(), card.begin(), card.end());
        Sim(args);
    }
    // 0 while the reader is off the bus (during a reset it is shown without
    // an instance), so a polling caller simply tries again.
    DevInst ReaderInst(const std::string& id) {
        const std::string inst = ShowReader(world, id)["instance"].Str();
        // The text is read as hexadecimal, so "1f" gives 31.
        return inst.empty() ? 0 : static_cast<DevInst>(std::stoul(inst, nullptr, 16));
    }

    TempWorld world;
};

}  // namespace qmv::simtest
