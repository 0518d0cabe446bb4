#pragma once

// Runs the station program and the qmv-sim tool as separate processes on
// scratch directories: one simulated line ("w"), one station directory
// ("st") and a log folder ("logs") per test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "../tools/ChildProcess.h"

namespace qmv::e2e {

namespace fs = std::filesystem;
using test::Child;
using test::Finished;

// Station time runs this many times faster than real time. Every wait of the
// station and of the auto operator scales alike, so the outcome does not
// depend on it; a ThreadSanitizer build is slower and gets more room.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kTimeScale = 5;
#else
inline constexpr int kTimeScale = 20;
#endif

inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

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
            << config << "[QMV Device]\r\nCardsToBeTested=" << cards_ << "\r\n"
            << device << more;
    }

    // The station, headless, on this line; standard input from `stdinPath`
    // (a pseudo-terminal for a person typing at the console).
    std::unique_ptr<Child> Start(std::vector<std::string> extra,
                                 const std::string& stdinPath = "/dev/null") {
        return std::make_unique<Child>(QMV_BINARY, StationArgs(std::move(extra)), stdinPath);
    }
    // The arguments of the headless station on this line, then `extra`.
    std::vector<std::string> StationArgs(std::vector<std::string> extra) const {
        std::vector<std::string> args = {
            "--headless",   "--station-dir",           Station(), "--sim-world", World(),
            "--time-scale", std::to_string(kTimeScale)};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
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
    // The card items of Configure(); empty: a reader passes once identified.
    std::string cards_ = "2,4,6";
};

// How often `text` occurs in `in`.
inline size_t Count(const std::string& in, const std::string& text) {
    size_t n = 0;
    for (size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + 1)) {
        ++n;
    }
    return n;
}

// The ASCII characters of the trace files (UTF-16LE) of the station.
inline std::string TraceText(const std::string& dir) {
    std::string ascii;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (std::regex_match(e.path().filename().string(),
                             std::regex(R"(qmv(_\d{14}(_\d+)?)?\.log)"))) {
            const std::string t = ReadAll(e.path().string());
            for (size_t i = 2; i + 1 < t.size(); i += 2) {
                ascii.push_back(t[i + 1] == 0 ? t[i] : '?');
            }
        }
    }
    return ascii;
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

// An information block (FLASH: the last 256-byte block; EEPROM: at offset 0)
// with the reader's IDs and three strings, the third one the serial number.
inline void PutInfoBlock(std::vector<char>& image, size_t at, const std::string& serial) {
    char* b = image.data() + at;
    b[0] = 0x55;
    b[1] = static_cast<char>(0xAA);
    b[2] = 0x1A;  // vendor and product ID of the simulated default reader
    b[3] = 0x2B;
    b[4] = 0x01;
    b[5] = static_cast<char>(0xC3);
    b[8] = 37 + 40;
    size_t pos = 9;
    for (const std::string& s : {std::string("Maker"), std::string("Reader"), serial}) {
        b[pos++] = static_cast<char>(s.size() + 2);
        b[pos++] = 3;
        for (const char c : s) {
            b[pos++] = c;
        }
    }
}

}  // namespace qmv::e2e
