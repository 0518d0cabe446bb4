// The frame of both front ends without its drawing: message and command
// sequences and what the frame then does, its title and its layout.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FakeViewHost.h"
#include "app/StationCommands.h"
#include "config/SettingsStore.h"
#include "log/StringTable.h"
#include "platform/FrameText.h"
#include "platform/Messages.h"
#include "platform/StationTables.h"
#include "views/FrameModel.h"
#include "views/ViewIds.h"

namespace qmv::views {
namespace {

using Log = std::vector<std::string>;

// A station whose controller runs or not; every command is written down.
class FakeStation : public StationCommands {
public:
    explicit FakeStation(Log& log) : m_log(log) {}

    bool Runs() const override { return runs; }
    void Restart() override { m_log.push_back("station restart"); }
    void Stop() override { m_log.push_back("station stop"); }
    bool Close() override {
        m_log.push_back("station close");
        return runs;
    }
    void Finish() override {
        m_log.push_back("station finish");
        runs = false;
    }
    bool Drain() override {
        m_log.push_back("station drain");
        return runs;
    }
    std::optional<WorkerDevice> WorkerDeviceOf(int) const override { return std::nullopt; }
    bool PushKey(int, char16_t) override { return false; }
    void PostToWorker(int, uint32_t, uintptr_t, intptr_t) override {}

    bool runs = true;

private:
    Log& m_log;
};

// The frame's own queue, in the same log.
class Host : public test::FakeViewHost {
public:
    explicit Host(Log& log) : m_log(log) {}
    void PostToView(uint32_t view, uint32_t message, uintptr_t, intptr_t) override {
        m_log.push_back("post " + std::to_string(view) + " " + std::to_string(message));
    }

private:
    Log& m_log;
};

// A front end that writes down what it is told, with the frame's state at
// each state change.
class Output : public FrameOutput {
public:
    explicit Output(Log& log) : m_log(log) {}
    void ShowLayout(const FrameLayout& l) override {
        m_log.push_back("layout " + std::to_string(l.positions) +
                        (l.pictureOnly ? " pictures" : ""));
    }
    void ShowTitle(const FrameTitle& t) override { m_log.push_back("title " + t.label); }
    void ShowWarning(const std::string& text) override { m_log.push_back("warning " + text); }
    void ShowState() override {
        std::string s = "state";
        s += model->IsTesting() ? " testing" : "";
        s += model->IsStopped() ? " stopped" : "";
        s += model->IsClosing() ? " closing" : "";
        m_log.push_back(s);
    }
    void ShowStopped() override { m_log.push_back("panels stopped"); }
    void StationStopping() override { m_log.push_back("stopping"); }
    void StationRestarting() override { m_log.push_back("restarting"); }
    void OpenSheet() override { m_log.push_back("sheet"); }
    void CloseForReaders(int readers) override {
        m_log.push_back("close for " + std::to_string(readers));
    }
    void Closed() override { m_log.push_back("closed"); }

    const FrameModel* model = nullptr;

private:
    Log& m_log;
};

struct Frame {
    explicit Frame(FrameModel::Options options = {}, bool runs = true)
        : station(log), host(log), out(log), model(host, station, out, options) {
        station.runs = runs;
        out.model = &model;
        if (runs) {
            model.Started();
        }
    }
    Log log;
    FakeStation station;
    Host host;
    Output out;
    FrameModel model;
};

// What the frame is given: a message of its queue or a front end's command.
void Give(FrameModel& model, const std::string& what) {
    static const std::map<std::string, uint32_t> kMessages = {
        {"WM_CLOSE", WM_CLOSE},
        {"WM_FRAME_CLOSE_NOW", WM_FRAME_CLOSE_NOW},
        {"WM_FRAME_VIEWS_INIT", WM_FRAME_VIEWS_INIT},
        {"WM_FRAME_STOPPED", WM_FRAME_STOPPED},
        {"WM_FRAME_RESTART", WM_FRAME_RESTART},
        {"WM_FRAME_DRAINED", WM_FRAME_DRAINED},
    };
    if (const auto it = kMessages.find(what); it != kMessages.end()) {
        EXPECT_TRUE(model.OnMessage(Msg{it->second, 0, 0})) << what;
    } else if (what == "Restart") {
        model.Restart();
    } else if (what == "Stop") {
        model.Stop();
    } else if (what == "Config") {
        model.OpenSheetAfterStop();
    } else if (what == "SheetClosed") {
        model.SheetClosed();
    } else if (what == "ReaderDone") {
        model.ReaderDone();
    } else {
        ADD_FAILURE() << "no such input: " << what;
    }
}

const std::string kPostCloseNow = "post 0 " + std::to_string(WM_FRAME_CLOSE_NOW);

TEST(FrameModel, SequencesOfMessagesAndCommands) {
    struct Step {
        const char* input;
        Log then;  // what the frame does for it
    };
    struct Case {
        const char* name;
        bool runs;  // a controller runs
        int maxReaders;
        std::vector<Step> steps;
        bool closedAtEnd;
    };
    const std::string layout = "post 0 " + std::to_string(WM_FRAME_LAYOUT);
    const std::string title = "post 0 " + std::to_string(WM_FRAME_TITLE);
    const std::string refresh =
        "post " + std::to_string(kViewConfig) + " " + std::to_string(WM_CONFIGVIEW_REFRESH);
    const Case cases[] = {
        {"closing while testing waits for the controller, once",
         true,
         0,
         {{"WM_CLOSE", {"stopping", "state testing closing", "station close"}},
          {"WM_CLOSE", {}},
          {"WM_FRAME_RESTART", {}},
          {"Config", {}},
          {"WM_FRAME_CLOSE_NOW", {"station finish", "closed"}}},
         true},
        {"closing without a controller closes through the frame's own queue",
         false,
         0,
         {{"WM_CLOSE", {"state closing", "station close", kPostCloseNow}},
          {"WM_FRAME_CLOSE_NOW", {"station finish", "closed"}}},
         true},
        {"a restart request stops and restarts a running station",
         true,
         0,
         {{"WM_FRAME_RESTART", {"restarting", "station stop", "station restart", "state testing"}}},
         false},
        {"a restart request without a controller does nothing",
         false,
         0,
         {{"WM_FRAME_RESTART", {}}},
         false},
        {"the sheet opens once the stop has completed, and restarts the station",
         true,
         0,
         {{"Config", {"station stop"}},
          {"WM_FRAME_STOPPED", {"panels stopped", "state stopped", "sheet"}},
          {"SheetClosed",
           {"station restart", "title QMV Version " + ProgramVersionTag(),
            "state testing stopped"}},
          {"WM_FRAME_VIEWS_INIT", {"state testing", layout, title, refresh}}},
         false},
        {"without a controller the sheet opens at once", false, 0, {{"Config", {"sheet"}}}, false},
        {"a close before the stop completes drops the sheet",
         true,
         0,
         {{"Config", {"station stop"}},
          {"WM_CLOSE", {"stopping", "state testing closing", "station close"}},
          {"WM_FRAME_STOPPED", {}},
          {"WM_FRAME_CLOSE_NOW", {"station finish", "closed"}}},
         true},
        {"Stop, then the controller's restart ends the stopped state",
         true,
         0,
         {{"Stop", {"station stop", "state"}},
          {"WM_FRAME_STOPPED", {"panels stopped", "state stopped"}},
          {"WM_FRAME_VIEWS_INIT", {"state testing", layout, title, refresh}},
          {"WM_FRAME_VIEWS_INIT", {layout, title, refresh}}},
         false},
        {"the last reader allowed drains the station, which then closes",
         true,
         2,
         {{"ReaderDone", {}},
          {"ReaderDone", {"station drain"}},
          {"ReaderDone", {}},
          {"WM_FRAME_DRAINED", {"close for 3"}}},
         false},
        {"the last reader allowed closes a frame without a controller at once",
         false,
         1,
         {{"ReaderDone", {"station drain", "close for 1"}}},
         false},
        {"the last reader allowed while closing drains nothing",
         true,
         1,
         {{"WM_CLOSE", {"stopping", "state testing closing", "station close"}},
          {"ReaderDone", {"close for 1"}}},
         false},
    };
    SetCurrentLanguage(Language::English);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Frame f({.maxReaders = c.maxReaders}, c.runs);
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.input);
            f.log.clear();
            Give(f.model, step.input);
            EXPECT_EQ(f.log, step.then);
        }
        EXPECT_EQ(f.model.IsClosed(), c.closedAtEnd);
        EXPECT_EQ(f.model.Close(), c.closedAtEnd);
    }
}

TEST(FrameModel, MessagesOfTheFrontEndsOwnAreLeftToThem) {
    Frame f;
    for (const uint32_t message : {WM_FRAME_MENU, WM_FRAME_STATUSBAR, WM_USER + 0x300u}) {
        EXPECT_FALSE(f.model.OnMessage(Msg{message, 0, 0})) << message;
    }
    EXPECT_TRUE(f.log.empty());
}

// The warnings in the language of the moment, whatever thread asked for
// them.
TEST(FrameModel, WarningsSayWhatTheStationAsked) {
    struct Recorder : PostTarget {
        void PostMsg(Msg msg) override {
            if (msg.message == WM_FRAME_TEXT_WARNING) {
                posted = msg;
            }
        }
        Msg posted;
    };
    auto recorder = std::make_shared<Recorder>();
    RegisterTarget(StationSlot::MainFrame, recorder);
    PostFrameTextWarning("Cannot write /srv/logs/pass.log: No space left on device");
    RegisterTarget(StationSlot::MainFrame, nullptr);

    struct Case {
        Language lang;
        uint32_t message;
        uintptr_t wParam;
        std::string text;
    };
    const Case cases[] = {
        {Language::English, WM_FRAME_WARNING, 43813, "Time Out!"},
        {Language::English, WM_FRAME_PORT_WARNING, 0, "This HUB Port is Not Available!"},
        {Language::English, WM_FRAME_PORT_WARNING, 6, "This HUB Port(6) is Not Available!"},
        {Language::English, WM_FRAME_PORT_WARNING, 0x1c, "This HUB Port(1c) is Not Available!"},
        {Language::Chinese, WM_FRAME_PORT_WARNING, 0x1c, "此 HUB 端口(1c)不可用!"},
        {Language::English, WM_FRAME_TEXT_WARNING, 0,
         "Cannot write /srv/logs/pass.log: No space left on device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SetCurrentLanguage(c.lang);
        Frame f;
        EXPECT_TRUE(f.model.OnMessage(
            c.message == WM_FRAME_TEXT_WARNING ? recorder->posted : Msg{c.message, c.wParam, 0}));
        EXPECT_EQ(f.log, Log{"warning " + c.text});
    }
    SetCurrentLanguage(Language::English);
}

TEST(FrameModel, TheTitleAndTheLabelNameTheLoadedSettingsFile) {
    struct Case {
        Language lang;
        const char* loaded;
        std::string label;
    };
    const Case cases[] = {
        {Language::English, "", "QMV Version " + ProgramVersionTag()},
        {Language::Chinese, "", "QMV 版本 " + ProgramVersionTag()},
        {Language::English, "/home/line7/settings/SD-only.ini", "SD-only.ini"},
        {Language::English, "C:\\QMV\\line 7\\xD and MS.ini", "xD and MS.ini"},
        {Language::Chinese, "plain.ini", "plain.ini"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.loaded);
        SetCurrentLanguage(c.lang);
        Frame f;
        f.host.settings.m_mode.m_strLoadIni = c.loaded;
        EXPECT_EQ(f.model.Title(), (FrameTitle{"Korvane Quillmark", c.label}));
        EXPECT_TRUE(f.model.OnMessage(Msg{WM_FRAME_TITLE, 0, 0}));
        EXPECT_EQ(f.log, Log{"title " + c.label});
    }
    SetCurrentLanguage(Language::English);
}

TEST(FrameModel, LayoutForEveryNumberOfPositions) {
    for (int viewNum = 0; viewNum <= 9; ++viewNum) {
        for (const int pictureOnly : {0, 1}) {
            SCOPED_TRACE(std::to_string(viewNum) + (pictureOnly ? " picture only" : ""));
            Frame f;
            f.host.settings.m_mode.m_nViewNum = viewNum;
            f.host.settings.m_mode.m_bPictureOnly = pictureOnly;
            const FrameLayout l = f.model.Layout();
            const int expected = viewNum < 1 ? 1 : viewNum > 8 ? 8 : viewNum;
            int results = 0;
            int pictures = 0;
            for (int i = 0; i < kPanelCount; ++i) {
                results += l.ResultPanelShown(i) ? 1 : 0;
                pictures += l.PicturePanelShown(i) ? 1 : 0;
                // The shown panels are the first ones.
                EXPECT_EQ(l.PicturePanelShown(i), i < expected) << i;
            }
            EXPECT_EQ(results, pictureOnly ? 0 : expected);
            EXPECT_EQ(pictures, expected);
            EXPECT_EQ(l.PanelColumnsShown(), pictureOnly == 0);
            EXPECT_EQ(l.PictureColumnShown(), pictureOnly == 1);
            EXPECT_FALSE(l.pictureOnlyTaken);
        }
    }
}

// Random mode marks its cards on the picture panels: the window shows those
// alone whatever Picture Only says, and says so once; the console keeps the
// setting as it is.
TEST(FrameModel, RandomModeShowsThePicturesWhereTheFrontEndSaysSo) {
    SetCurrentLanguage(Language::English);
    for (const bool window : {true, false}) {
        SCOPED_TRACE(window ? "window" : "console");
        Frame f({.randomModeShowsPicturesOnly = window});
        f.host.settings.m_mode.m_nDetectMode = 2;
        f.host.settings.m_mode.m_nViewNum = 3;
        f.host.settings.m_mode.m_bPictureOnly = 0;
        f.model.ApplyLayout();
        EXPECT_TRUE(f.model.OnMessage(Msg{WM_FRAME_LAYOUT, 0, 0}));
        if (window) {
            EXPECT_EQ(f.log, (Log{"warning " + std::string(LoadText(46310)), "layout 3 pictures",
                                  "layout 3 pictures"}));
        } else {
            EXPECT_EQ(f.log, (Log{"layout 3", "layout 3"}));
        }
        EXPECT_EQ(f.model.Layout().pictureOnlyTaken, window);
        // Normal mode is shown as its settings say.
        f.host.settings.m_mode.m_nDetectMode = 1;
        EXPECT_FALSE(f.model.Layout().pictureOnly);
    }
}

}  // namespace
}  // namespace qmv::views
