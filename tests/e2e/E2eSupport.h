#pragma once

// Runs the station program and the qmv-sim tool as separate processes on
// scratch directories: one simulated line ("w"), one station directory
// ("st") and a log folder ("logs") per test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

extern char** environ;

namespace qmv::e2e {

namespace fs = std::filesystem;

// Station time runs this many times faster than real time. Every wait of the
// station and of the auto operator scales alike, so the outcome does not
// depend on it; a ThreadSanitizer build is slower and gets more room.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kTimeScale = 5;
#else
inline constexpr int kTimeScale = 20;
#endif

// A bound on every run, far beyond what a healthy station needs; a station
// that hangs is killed and the test fails instead of hanging itself.
inline constexpr auto kRunBound = std::chrono::seconds(180);

inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Finished {
    int status = -1;  // exit status; -1 when killed by a signal
    int signal = 0;
    bool timedOut = false;
    std::string out;
    std::string err;
};

// A program with its standard output and error on pipes.
class Child {
public:
    Child(const std::string& program, std::vector<std::string> args) {
        int outPipe[2];
        int errPipe[2];
        EXPECT_EQ(::pipe2(outPipe, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, outPipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&fa, errPipe[1], STDERR_FILENO);
        posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        args.insert(args.begin(), program);
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        ::close(outPipe[1]);
        ::close(errPipe[1]);
        fds_[0] = outPipe[0];
        fds_[1] = errPipe[0];
        deadline_ = std::chrono::steady_clock::now() + kRunBound;
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            Finish();
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Reads output until `done` holds for what standard output has so far
    // (true), or the program ends or the bound passes (false).
    bool WaitUntil(const std::function<bool(const std::string&)>& done) {
        while (!done(result_.out)) {
            if (!ReadSome()) {
                return done(result_.out);
            }
        }
        return true;
    }
    bool WaitForText(const std::string& text, size_t from = 0) {
        return WaitUntil(
            [&](const std::string& out) { return out.find(text, from) != std::string::npos; });
    }
    const std::string& Output() const { return result_.out; }

    void Signal(int sig) { ::kill(pid_, sig); }

    // Reads to the end and reaps the program.
    Finished Finish() {
        while (ReadSome()) {
        }
        if (pid_ > 0) {
            int st = 0;
            ::waitpid(pid_, &st, 0);
            pid_ = -1;
            result_.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            result_.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
        }
        for (int& fd : fds_) {
            if (fd >= 0) {
                ::close(fd);
                fd = -1;
            }
        }
        // A sanitizer build of the programs reports here (ThreadSanitizer,
        // AddressSanitizer, UndefinedBehaviorSanitizer).
        EXPECT_EQ(result_.err.find("Sanitizer"), std::string::npos) << result_.err;
        EXPECT_EQ(result_.err.find("runtime error:"), std::string::npos) << result_.err;
        return result_;
    }

private:
    // One read from whichever pipe has data; false once both are at their
    // end (or the bound has passed, after which the program is killed).
    bool ReadSome() {
        for (;;) {
            pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
            if (fds_[0] < 0 && fds_[1] < 0) {
                return false;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline_ - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                result_.timedOut = true;
                ::kill(pid_, SIGKILL);
                deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                continue;
            }
            const int n = ::poll(p, 2, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
            if (n <= 0) {
                continue;
            }
            for (int i = 0; i < 2; ++i) {
                if (fds_[i] >= 0 && (p[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                    char buf[8192];
                    const ssize_t got = ::read(fds_[i], buf, sizeof(buf));
                    if (got <= 0) {
                        ::close(fds_[i]);
                        fds_[i] = -1;
                    } else {
                        (i == 0 ? result_.out : result_.err).append(buf, static_cast<size_t>(got));
                    }
                    return true;
                }
            }
        }
    }

    pid_t pid_ = -1;
    int fds_[2] = {-1, -1};
    std::chrono::steady_clock::time_point deadline_;
    Finished result_;
};

// The scratch directories of one test and the commands on them.
class Line : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "qmv-e2e-XXXXXX").string();
        base_ = ::mkdtemp(tmpl.data());
        fs::create_directories(Station());
        fs::create_directories(Logs());
    }
    void TearDown() override {
        if (HasFailure()) {
            std::fprintf(stderr, "scratch directories kept in %s\n", base_.c_str());
        } else {
            fs::remove_all(base_);
        }
    }

    std::string World() const { return base_ + "/w"; }
    std::string Station() const { return base_ + "/st"; }
    std::string Logs() const { return base_ + "/logs"; }

    // Runs qmv-sim; its output.
    std::string Sim(std::vector<std::string> args) {
        Child tool(QMV_SIM_TOOL, std::move(args));
        const Finished r = tool.Finish();
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    // A line of one hub; cards are ready at once after insertion, so that
    // the station's own waits are all that counts.
    void MakeWorld(int ports) {
        Sim({"init", World(), "--hubs", "1", "--ports", std::to_string(ports)});
        Sim({"settings", World(), "--ready-ms", "20"});
    }
    void Plug(int port) { Sim({"plug", World(), "--hub", "1", "--port", std::to_string(port)}); }
    void Unplug(int port) {
        Sim({"unplug", World(), "--hub", "1", "--port", std::to_string(port)});
    }

    // config.ini of a Normal-mode station that shows its result texts and
    // keeps pass and fail logs; `extra` adds whole sections' lines.
    void Configure(int viewNum, const std::string& config = "", const std::string& device = "",
                   const std::string& more = "") {
        std::ofstream(Station() + "/config.ini", std::ios::binary)
            << "[QMV Config]\r\nDetect Mode=1\r\nView Num=" << viewNum
            << "\r\nPicture Only=0\r\nPass Log=1\r\nPass LogFile=" << Logs()
            << "/pass.log\r\nFail Log=1\r\nFail LogFile=" << Logs() << "/fail.log\r\n"
            << config << "[QMV Device]\r\nCardsToBeTested=2,4,6\r\n"
            << device << more;
    }

    // The station, headless, on this line.
    std::unique_ptr<Child> Start(std::vector<std::string> extra) {
        std::vector<std::string> args = {
            "--headless",   "--station-dir",           Station(), "--sim-world", World(),
            "--time-scale", std::to_string(kTimeScale)};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<Child>(QMV_BINARY, args);
    }
    Finished Run(std::vector<std::string> extra) { return Start(std::move(extra))->Finish(); }

    // The files of the log folder whose names match.
    std::vector<std::string> LogFiles(const std::string& pattern) const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(Logs())) {
            if (std::regex_match(e.path().filename().string(), std::regex(pattern))) {
                out.push_back(e.path().string());
            }
        }
        return out;
    }

    std::string base_;
};

// How often `text` occurs in `in`.
inline size_t Count(const std::string& in, const std::string& text) {
    size_t n = 0;
    for (size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + 1)) {
        ++n;
    }
    return n;
}

// The last line of a text.
inline std::string LastLine(const std::string& text) {
    std::string t = text;
    while (!t.empty() && t.back() == '\n') {
        t.pop_back();
    }
    const size_t nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

}  // namespace qmv::e2e
