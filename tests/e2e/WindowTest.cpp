// The station window on a private X server (Xvfb): four readers tested by
// the good operator, the window screenshot by its title, in English and in
// Chinese.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "E2eSupport.h"

namespace qmv::e2e {
namespace {

constexpr const char* kXvfb = "/usr/bin/Xvfb";
constexpr const char* kImport = "/usr/bin/import";
constexpr const char* kIdentify = "/usr/bin/identify";

class WindowLine : public Line {
protected:
    void SetUp() override {
        Line::SetUp();
        if (!fs::exists(kXvfb) || !fs::exists(kImport) || !fs::exists(kIdentify)) {
            if (std::getenv("CI") != nullptr) {
                FAIL() << "Xvfb or ImageMagick is missing";
            }
            GTEST_SKIP() << "needs xvfb and imagemagick";
        }
        // Xvfb picks a free display itself and writes its number to standard
        // output once it listens: tests that run at the same time never meet
        // on one display.
        xvfb_ = std::make_unique<Child>(
            kXvfb, std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1600x1000x24",
                                            "-nolisten", "tcp"});
        ASSERT_TRUE(xvfb_->WaitUntil([](const std::string& out) {
            return out.find('\n') != std::string::npos;
        })) << "Xvfb did not start";
        display_ = ":" + xvfb_->Output().substr(0, xvfb_->Output().find('\n'));
        ::setenv("DISPLAY", display_.c_str(), 1);
        ::unsetenv("QT_QPA_PLATFORM");
    }
    void TearDown() override {
        if (xvfb_) {
            xvfb_->Signal(SIGTERM);
            xvfb_->Finish();
        }
        ::unsetenv("DISPLAY");
        Line::TearDown();
    }
    // The pass detail logs written: final names only, never the temporary
    // file a detail log is written into before it takes its name.
    size_t PassLogs() const { return LogFiles(R"(pass_\d{14}(_\d+)?\.log)").size(); }

    // Runs four readers in the window; the screenshot of the window found
    // by its title once all four have passed.
    void RunFourReaders(const std::string& language, const std::string& shot) {
        MakeWorld(8);
        cards_ = "2,4";
        Configure(4, "Language ID=" + language + "\r\n");
        std::vector<std::string> args = {"--station-dir",   Station(),
                                         "--sim-world",     World(),
                                         "--time-scale",    std::to_string(kTimeScale),
                                         "--auto-operator", "good"};
        auto station = std::make_unique<Child>(QMV_BINARY, args);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (PassLogs() < 4 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_GE(PassLogs(), 4u) << station->OutputNow();
        const Finished capture =
            Child(kImport, {"-display", display_, "-window", "Korvane Quillmark", shot}).Finish();
        EXPECT_EQ(capture.status, 0) << "no window of that title: " << capture.err;
        // A window with content: many colours, not a blank area.
        const Finished colours = Child(kIdentify, {"-format", "%k %w %h", shot}).Finish();
        int count = 0, w = 0, h = 0;
        std::sscanf(colours.out.c_str(), "%d %d %d", &count, &w, &h);
        EXPECT_GT(count, 50) << colours.out;
        EXPECT_GT(w, 600);
        EXPECT_GT(h, 400);
        station->Signal(SIGTERM);
        const Finished r = station->Finish();
        // The close sequence ends the station (a test still running is
        // cancelled: exit status 1).
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.signal, 0);
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << r.err;
    }

    std::string display_;
    std::unique_ptr<Child> xvfb_;
};

TEST_F(WindowLine, FourReadersPassInTheWindow) {
    RunFourReaders("0", base_ + "/window-en.png");
}

TEST_F(WindowLine, FourReadersPassInTheChineseWindow) {
    RunFourReaders("1", base_ + "/window-zh.png");
}

// A second start on a running station, as from the desktop entry: the
// window build says so in a box (nobody sees standard output there), and the
// running station is untouched.
TEST_F(WindowLine, ASecondStartSaysSoInABox) {
    Configure(1);
    Child first(QMV_BINARY, {"--station-dir", Station(), "--headless"});
    ASSERT_TRUE(first.WaitForText("press Ctrl+C to stop")) << first.OutputNow();
    Child second(QMV_BINARY, {"--station-dir", Station()});
    const std::string shot = base_ + "/second-start.png";
    Finished capture;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        capture = Child(kImport, {"-display", display_, "-window", "QMV", shot}).Finish();
    } while (capture.status != 0 && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(capture.status, 0) << "no box titled QMV: " << capture.err;
    const Finished colours = Child(kIdentify, {"-format", "%k", shot}).Finish();
    EXPECT_GT(std::atoi(colours.out.c_str()), 2) << colours.out;  // an icon and a text
    // The box holds the process until it is closed; a terminal's close
    // request still ends it.
    second.Signal(SIGTERM);
    const Finished r = second.Finish();
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_NE(r.out.find("QMV is already running!"), std::string::npos) << r.out;
    first.Signal(SIGTERM);
    EXPECT_EQ(first.Finish().status, 0);
}

// Without a display the station says how to run it.
TEST_F(Line, WithoutADisplayTheStationSuggestsTheConsole) {
    const char* display = std::getenv("DISPLAY");
    const std::string saved = display != nullptr ? display : "";
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("QT_QPA_PLATFORM");
    Configure(1);
    const Finished r = Child(QMV_BINARY, {"--station-dir", Station()}).Finish();
    if (!saved.empty()) {
        ::setenv("DISPLAY", saved.c_str(), 1);
    }
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--headless"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace qmv::e2e
