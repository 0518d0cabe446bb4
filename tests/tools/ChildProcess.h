#pragma once

// Runs a program (the station, qmv-sim, a test tool) as a separate process
// with its standard output and error on pipes and standard input from
// /dev/null, or from another file such as a pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace qmv::test {

// A bound on every run, far beyond what a healthy program needs; one that
// hangs is killed and the test fails instead of hanging itself.
inline constexpr auto kChildBound = std::chrono::seconds(180);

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
    Child(const std::string& program, std::vector<std::string> args,
          const std::string& stdinPath = "/dev/null") {
        int outPipe[2];
        int errPipe[2];
        EXPECT_EQ(::pipe2(outPipe, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, outPipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&fa, errPipe[1], STDERR_FILENO);
        posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, stdinPath.c_str(), O_RDONLY | O_NOCTTY,
                                         0);
        args.insert(args.begin(), program);
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        // A process group of its own, so that a program that hangs is killed
        // with whatever it started (a wrapper script's daemons hold the pipes).
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &fa, &attr, argv.data(), environ), 0);
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
        ::close(outPipe[1]);
        ::close(errPipe[1]);
        fds_[0] = outPipe[0];
        fds_[1] = errPipe[0];
        deadline_ = std::chrono::steady_clock::now() + kChildBound;
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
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
    // Reads what the program has written so far, without waiting for more.
    const std::string& OutputNow() {
        while (ReadSome(0)) {
        }
        return result_.out;
    }

    void Signal(int sig) { ::kill(pid_, sig); }
    // Stops reading standard output: the program's next writes to it fail
    // (as when the reader of its pipe goes away).
    void CloseOutput() {
        if (fds_[0] >= 0) {
            ::close(fds_[0]);
            fds_[0] = -1;
        }
    }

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
    // end (or the bound has passed, after which the program is killed), or
    // when nothing came within `waitMs` (when given).
    bool ReadSome(int waitMs = -1) {
        for (;;) {
            pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
            if (fds_[0] < 0 && fds_[1] < 0) {
                return false;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline_ - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                if (result_.timedOut) {
                    // Killed and still not ended: something outside the group
                    // holds the pipes; stop reading.
                    for (int& fd : fds_) {
                        ::close(fd);
                        fd = -1;
                    }
                    return false;
                }
                result_.timedOut = true;
                ::kill(-pid_, SIGKILL);
                deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                continue;
            }
            const int n = ::poll(
                p, 2,
                waitMs >= 0 ? waitMs : static_cast<int>(std::min<int64_t>(left.count(), 1000)));
            if (n <= 0) {
                if (waitMs >= 0) {
                    return false;
                }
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

}  // namespace qmv::test
