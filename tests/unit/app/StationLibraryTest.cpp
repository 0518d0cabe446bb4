// Which reader library a started station loads: the maker's beside the
// program on a real line, the simulated one from sim/ on a simulated line,
// the one for standard readers from std/ when it is asked for, and a missing one, or one that lacks
// exports, said once on the frame and in the trace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../tools/ChildProcess.h"

namespace qmv {
namespace {

namespace fs = std::filesystem;
using test::Child;
using test::Finished;

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The trace of a station directory (UTF-16LE, ASCII content) as narrow text.
std::string TraceOf(const fs::path& stationDir) {
    std::string text;
    for (const auto& e : fs::directory_iterator(stationDir)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("qmv_") && name.ends_with(".log")) {
            const std::string bytes = ReadAll(e.path());
            for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
                text.push_back(bytes[i]);
            }
        }
    }
    return text;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// A copy of the station program in a directory of its own, the maker's
// library (a fake) beside it, the simulated library in its sim/ folder and
// the standard-reader library in std/, as a package installs them.
class StationLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "qmv-lib-XXXXXX").string();
        base_ = ::mkdtemp(tmpl.data());
        prog_ = base_ / "prog";
        fs::create_directories(prog_ / "sim");
        fs::create_directories(prog_ / "std");
        std::error_code ec;
        fs::create_hard_link(QMV_BINARY, prog_ / "qmv", ec);
        if (ec) {
            fs::copy_file(QMV_BINARY, prog_ / "qmv");
        }
        fs::copy_file(QMV_FAKE_ZULIB_COMPLETE, prog_ / "libZuCRLib.so");
        fs::copy_file(fs::path(QMV_SIM_LIB_DIR) / "libZuCRLib.so", prog_ / "sim/libZuCRLib.so");
        fs::copy_file(fs::path(QMV_STD_LIB_DIR) / "libZuCRLib.so", prog_ / "std/libZuCRLib.so");
        world_ = base_ / "world";
        ASSERT_EQ(Child(QMV_SIM_TOOL, {"init", world_.string()}).Finish().status, 0);
    }
    void TearDown() override { fs::remove_all(base_); }

    // Runs the copy for a moment of station time on a station directory of
    // its own, with the station's trace lines on.
    Finished Run(const std::string& name, bool simulated, bool standard = false) {
        const fs::path station = base_ / name;
        fs::create_directories(station);
        std::ofstream(station / "config.ini", std::ios::binary) << "[QMV Log]\r\nLogCategory=2\r\n";
        std::vector<std::string> args = {
            "--headless", "--station-dir", station.string(), "--duration", "2", "--time-scale",
            "20"};
        if (simulated) {
            args.insert(args.end(), {"--sim-world", world_.string()});
        }
        if (standard) {
            args.insert(args.end(), {"--reader-library", "std"});
        }
        return Child((prog_ / "qmv").string(), args).Finish();
    }

    fs::path base_;
    fs::path prog_;
    fs::path world_;
};

TEST_F(StationLibrary, EachStartLoadsTheLibraryOfItsLine) {
    struct Case {
        const char* name;
        bool simulated;
        const char* makersLibrary;  // the library beside the program, null for none
        bool standard;              // --reader-library std, with or without std/ filled
        std::string traced;         // the library line of the trace
        std::string frame;          // what the frame says about the library ("": nothing)
    };
    const std::string maker = (prog_ / "libZuCRLib.so").string();
    const std::string simulated = (prog_ / "sim/libZuCRLib.so").string();
    const char* const complete = QMV_FAKE_ZULIB_COMPLETE;
    const std::string lacks = "[frame] The reader library " + maker + " lacks ";
    const std::string fails = "): every reader operation that needs one of them fails.\n";
    const std::string standard = (prog_ / "std/libZuCRLib.so").string();
    const Case cases[] = {
        {"real-line", false, complete, false, "reader library loaded: " + maker, ""},
        {"simulated-line", true, complete, false, "reader library loaded: " + simulated, ""},
        {"simulated-without-maker", true, nullptr, false, "reader library loaded: " + simulated,
         ""},
        {"real-line-without-library", false, nullptr, false, "reader library not found: " + maker,
         "[frame] reader library not found: " + maker + "\n"},
        // A library that loads but is not (all of) the reader's.
        {"real-line-partial-library", false, QMV_FAKE_ZULIB_PARTIAL, false,
         "reader library loaded: " + maker,
         lacks + "3 of its 62 exports (ZUSwReset, ZUGetBusWidth, ZUSetLed" + fails},
        {"real-line-foreign-library", false, QMV_FAKE_ZULIB_NONE, false,
         "reader library loaded: " + maker,
         lacks + "62 of its 62 exports (ZUOpenVklUsbDisk, ZUOpenVklUsbStor, ZUOpenSCReader, ..." +
             fails},
        // Standard readers: the library of std/, never the maker's beside it,
        // said once with what it cannot do.
        {"standard-readers", false, complete, true, "reader library loaded: " + standard,
         "[frame] Reader library for standard USB mass-storage readers: " + standard +
             ". It tests memory cards"},
        {"standard-readers-without-library", false, complete, true,
         "reader library not found: " + standard,
         "[frame] reader library not found: " + standard + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(prog_ / "libZuCRLib.so");
        if (c.makersLibrary != nullptr) {
            fs::copy_file(c.makersLibrary, prog_ / "libZuCRLib.so");
        }
        if (std::string(c.name) == "standard-readers-without-library") {
            fs::remove(prog_ / "std/libZuCRLib.so");
        }
        const Finished r = Run(c.name, c.simulated, c.standard);
        ASSERT_FALSE(r.timedOut) << r.out;
        if (c.makersLibrary != nullptr && !c.simulated && !c.standard) {
            // The fake answers as a reader does, and the station tests what
            // it finds: a verdict may come before the end, or none.
            EXPECT_NE(r.status, 2) << r.err;
        } else {
            // An empty simulated line, or no library at all: the station
            // runs, finds no reader and ends as asked.
            EXPECT_EQ(r.status, 0) << r.err;
        }
        const std::string trace = TraceOf(base_ / c.name);
        EXPECT_EQ(Count(trace, c.traced), 1u) << trace;
        EXPECT_EQ(Count(trace, "reader library "),
                  c.frame.find(" lacks ") == std::string::npos ? 1u : 2u)
            << trace;
        if (c.frame.empty()) {
            EXPECT_EQ(r.out.find("reader library"), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(Count(r.out, c.frame), 1u) << r.out;
            EXPECT_EQ(Count(r.out, "[frame] "), 1u) << r.out;
        }
    }
}

}  // namespace
}  // namespace qmv
