#pragma once

// Shared pieces of the station I/O tests: scratch directories, a
// pseudo-terminal pair standing in for the serial line, a main frame that
// records what it is sent, and a device tool that records its arguments.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "../platform/PlatformTestSupport.h"
#include "platform/PostTarget.h"

namespace qmv::iotest {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "qmv-io-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return dir_; }
    std::string File(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A pseudo-terminal pair: the station writes to the slave as to a serial
// port, the test reads the wire on the master. The test keeps a slave
// descriptor of its own, opened before the station's, so the line stays up
// between the station's opens and the port's settings can be read back.
class Pty {
public:
    Pty() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(master_, 0);
        EXPECT_EQ(::grantpt(master_), 0);
        EXPECT_EQ(::unlockpt(master_), 0);
        char name[128] = "";
        EXPECT_EQ(::ptsname_r(master_, name, sizeof(name)), 0);
        slaveName_ = name;
        slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(slave_, 0);
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~Pty() {
        ::close(slave_);
        ::close(master_);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    const std::string& SlaveName() const { return slaveName_; }
    int Slave() const { return slave_; }
    int Master() const { return master_; }

    // The port's settings as the terminal keeps them.
    termios Attributes() const {
        termios t{};
        EXPECT_EQ(::tcgetattr(slave_, &t), 0);
        return t;
    }

    // Reads from the wire until `count` bytes have come (or a bound far
    // beyond any delivery has passed), then whatever else is already there.
    std::vector<uint8_t> Read(size_t count) {
        std::vector<uint8_t> got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (got.size() < count && std::chrono::steady_clock::now() < end) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                Drain(got);
            }
        }
        Drain(got);
        return got;
    }
    // What is on the wire now.
    std::vector<uint8_t> ReadNow() {
        std::vector<uint8_t> got;
        Drain(got);
        return got;
    }
    // Sends bytes from the line equipment's side (XON, XOFF).
    void Send(uint8_t byte) { EXPECT_EQ(::write(master_, &byte, 1), 1); }

private:
    void Drain(std::vector<uint8_t>& got) {
        uint8_t buf[256];
        for (;;) {
            const ssize_t n = ::read(master_, buf, sizeof(buf));
            if (n <= 0) {
                return;
            }
            got.insert(got.end(), buf, buf + n);
        }
    }

    int master_ = -1;
    int slave_ = -1;
    std::string slaveName_;
};

// A main frame or view that keeps what it is sent.
class RecordingTarget final : public PostTarget {
public:
    void Post(uint32_t message, uintptr_t wParam, intptr_t lParam) override {
        std::lock_guard lock(mu_);
        msgs_.push_back({message, wParam, lParam});
    }
    std::vector<Msg> All() const {
        std::lock_guard lock(mu_);
        return msgs_;
    }
    std::vector<Msg> Of(uint32_t message) const {
        std::vector<Msg> out;
        for (const Msg& m : All()) {
            if (m.message == message) {
                out.push_back(m);
            }
        }
        return out;
    }
    size_t Count(uint32_t message) const { return Of(message).size(); }

private:
    mutable std::mutex mu_;
    std::vector<Msg> msgs_;
};

// A device tool in `dir`/DriverBin_64bit (and _32bit) that appends one line
// per run to `dir`/drvtool.calls: its arguments, each followed by "|". With
// `waitForRelease` it first appends "start", then waits until the file
// `dir`/release exists and appends "end".
inline void InstallStubTool(const std::string& dir, bool waitForRelease = false) {
    std::string script =
        "#!/bin/sh\n"
        "log=\"$(dirname \"$0\")/../drvtool.calls\"\n";
    if (waitForRelease) {
        script +=
            "echo start >> \"$log\"\n"
            "while [ ! -e \"$(dirname \"$0\")/../release\" ]; do sleep 0.01; done\n";
    }
    script += "for a in \"$@\"; do printf '%s|' \"$a\"; done >> \"$log\"\necho >> \"$log\"\n";
    if (waitForRelease) {
        script += "echo end >> \"$log\"\n";
    }
    for (const char* sub : {"/DriverBin_64bit", "/DriverBin_32bit"}) {
        fs::create_directories(dir + sub);
        const std::string tool = dir + sub + "/drvtool";
        WriteFile(tool, script);
        fs::permissions(tool, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
}

// The recorded runs of the stub tool, one entry per line.
inline std::vector<std::string> ToolCalls(const std::string& dir) {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(dir + "/drvtool.calls"));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace qmv::iotest
