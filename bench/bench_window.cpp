// The station window's cost per result-panel message: from the moment a
// station thread posts a line until the panel has handled it and painted
// what changed, on Qt's offscreen platform, against the console front end
// handling and printing the same messages (to /dev/null).
//
//   bench_window [--messages N]
//
// The messages are those of a reader's test: the wait for the reader with its
// dots, a new test, steps, waits with a countdown rewritten every second and
// dots, passed items and the verdict. One poster thread lives for the whole
// run, as a worker does, and posts each message when the panel has drawn the
// one before.

#include <stdlib.h>

#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "config/StationSettings.h"
#include "headless/Console.h"
#include "platform/Messages.h"
#include "ui/BmpPic.h"
#include "ui/UiEvents.h"
#include "ui/ViewWidgets.h"
#include "views/ResultPanel.h"

namespace {

using namespace qmv;

class Host : public views::ViewHost {
public:
    const CStationSettings& Settings() const override { return settings; }
    std::tm LocalTime() const override { return std::tm{}; }
    std::optional<views::WorkerDevice> WorkerDeviceOf(int) const override { return std::nullopt; }
    bool PushKey(int, char16_t) override { return false; }
    void PostToWorker(int, uint32_t, uintptr_t, intptr_t) override {}
    void PostToView(uint32_t, uint32_t, uintptr_t, intptr_t) override {}
    int PanelFromParam(intptr_t) const override { return -1; }
    void ReaderFound(int, DevInst) override {}
    CStationSettings settings;
};

// One reader's test as its worker posts it.
std::vector<Msg> ATest() {
    std::vector<Msg> m = {{WM_RESULT_BEGIN, 0, 0}, {WM_RESULT_WAIT_PORT, 42521, 0}};
    for (uintptr_t d = 0; d < 4; ++d) {
        m.push_back({WM_RESULT_DOTS, d, 0});  // the reader wait: nothing to draw
    }
    for (uint32_t card : {2u, 4u, 6u}) {
        m.push_back({WM_RESULT_STEP, 41700 + card, 0});
        m.push_back({WM_RESULT_WAIT, 41500 + card, 0});
        m.push_back({WM_RESULT_PICTURE, card, 0});
        for (uintptr_t s = 20; s > 17; --s) {
            m.push_back({WM_RESULT_COUNTDOWN, s, 0});
        }
        for (uintptr_t d = 1; d < 4; ++d) {
            m.push_back({WM_RESULT_DOTS, d, 0});
        }
        m.push_back({WM_RESULT_PICTURE, 84, 0});
        m.push_back({WM_RESULT_TEST, 42901, 0});
        m.push_back({WM_RESULT_ITEM_PASS, 41700 + card, 0});
    }
    m.push_back({WM_RESULT_PASS, 0, 0});
    return m;
}

double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty()
               ? 0
               : v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    int messages = 4000;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--messages" && i + 1 < argc) {
            messages = std::max(100, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: bench_window [--messages N]\n");
            return 2;
        }
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    Host host;
    host.settings.m_mode.m_nViewNum = 1;
    ui::CBmpPic pictures;
    pictures.LoadAll(QCoreApplication::applicationDirPath() + "/BMP");
    ui::ResultPanel panel(0, host, pictures);
    panel.resize(900, 300);
    panel.show();
    ui::QtViewTarget target(&panel);
    const std::vector<Msg> test = ATest();

    // Window: posted from a station thread that lives for the whole run; the
    // event loop handles the message and paints what changed. The time runs
    // from just before the post to the end of that paint.
    std::mutex mu;
    std::condition_variable cv;
    int next = -1;  // the message the poster is to post; -2: end
    std::atomic<int64_t> postedAt{0};
    std::thread poster([&] {
        for (int done = 0;;) {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return next == -2 || next >= done; });
            if (next == -2) {
                return;
            }
            const Msg& m = test[static_cast<size_t>(next) % test.size()];
            done = next + 1;
            lock.unlock();
            postedAt = std::chrono::steady_clock::now().time_since_epoch().count();
            target.Post(m.message, m.wParam, m.lParam);
        }
    });
    int handled = 0;
    panel.SetHook([&handled](int, const Msg&) { ++handled; });
    std::vector<double> window;
    for (int i = 0; i < messages; ++i) {
        {
            std::lock_guard lock(mu);
            next = i;
        }
        cv.notify_one();
        while (handled <= i) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        // The paint the change asked for (an update request of the window).
        QCoreApplication::processEvents();
        const auto end = std::chrono::steady_clock::now().time_since_epoch().count();
        window.push_back(static_cast<double>(end - postedAt.load()) / 1e6);
    }
    {
        std::lock_guard lock(mu);
        next = -2;
    }
    cv.notify_one();
    poster.join();
    target.Detach();

    // Console: the same messages into the result model and printed.
    std::FILE* null = std::fopen("/dev/null", "w");
    headless::Console console(null, false);
    views::ResultPanelModel model(0);
    model.Text().SetListener(
        [&](const CResultText& text, size_t from) { console.PanelChanged(0, text, from); });
    std::vector<double> headless;
    for (int i = 0; i < messages; ++i) {
        const Msg& m = test[static_cast<size_t>(i) % test.size()];
        const auto t0 = std::chrono::steady_clock::now();
        model.OnMessage(m, host);
        headless.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
    }
    std::fclose(null);

    const double w50 = Percentile(window, 0.5);
    const double w99 = Percentile(window, 0.99);
    const double h50 = Percentile(headless, 0.5);
    std::printf(
        "result panel, %d messages of a reader's test: window post-to-paint median %.3f ms, "
        "99th percentile %.3f ms (aim: below 8 ms); console median %.4f ms; ratio %.0f\n",
        messages, w50, w99, h50, h50 > 0 ? w50 / h50 : 0.0);
    return w99 < 8.0 ? 0 : 1;
}
