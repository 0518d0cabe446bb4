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

#include "../../tools/PtyPair.h"
#include "../platform/PlatformTestSupport.h"
#include "platform/PostTarget.h"

namespace qmv::iotest {

namespace fs = std::filesystem;
using test::Pty;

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

// A main frame or view that keeps what it is sent.
using RecordingTarget = test::RecordingView;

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
