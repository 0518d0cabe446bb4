#pragma once

// Starts a program with its output on pipes, for tests that run the station
// (or a tool) as a separate process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace qmv::test {

struct RunResult {
    int status = -1;  // exit status, or -1 if it did not exit normally
    std::string out;
    std::string err;
};

class Process {
public:
    Process(std::string program, std::vector<std::string> args) {
        int outPipe[2];
        int errPipe[2];
        EXPECT_EQ(::pipe2(outPipe, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, outPipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&fa, errPipe[1], STDERR_FILENO);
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
        out_ = outPipe[0];
        err_ = errPipe[0];
    }

    // Reads what standard output has now, waiting at most `ms` for it.
    bool ReadSome(int ms) {
        pollfd p{out_, POLLIN, 0};
        return ::poll(&p, 1, ms) > 0 && Drain(out_, run_.out);
    }
    const std::string& Output() const { return run_.out; }

    // Reads standard output until it holds `text` (or the program ends).
    bool WaitForOutput(const std::string& text) {
        while (run_.out.find(text) == std::string::npos) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0 || !Drain(out_, run_.out)) {
                return false;
            }
        }
        return true;
    }

    void Signal(int sig) { ::kill(pid_, sig); }

    RunResult Wait() {
        while (Drain(out_, run_.out)) {
        }
        while (Drain(err_, run_.err)) {
        }
        int st = 0;
        ::waitpid(pid_, &st, 0);
        run_.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        ::close(out_);
        ::close(err_);
        return run_;
    }

private:
    static bool Drain(int fd, std::string& into) {
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n <= 0) {
            return false;
        }
        into.append(buf, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    RunResult run_;
};

}  // namespace qmv::test
