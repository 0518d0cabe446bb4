#include "headless/ConsoleFrontEnd.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "app/CommandLine.h"
#include "app/StationApp.h"
#include "headless/HeadlessFrame.h"
#include "headless/PanelKeys.h"
#include "headless/ViewTarget.h"
#include "platform/Messages.h"
#include "platform/StationTables.h"

namespace qmv {

namespace {

// Lines typed on a terminal go to the result panel that has the keyboard
// focus, as a barcode scanner's keys do; Enter ends the line. A line
// "<panel> <key>" is one key for that panel instead ("3 enter", "3 f"), such
// as the answer to an LED question. Only when standard input is a terminal.
class KeyboardReader {
public:
    KeyboardReader() {
        if (::isatty(STDIN_FILENO) != 1 || ::pipe2(m_stop, O_CLOEXEC) != 0) {
            return;
        }
        m_thread = std::thread([this] { Run(); });
    }
    ~KeyboardReader() {
        if (m_thread.joinable()) {
            [[maybe_unused]] const auto n = ::write(m_stop[1], "x", 1);
            m_thread.join();
            ::close(m_stop[0]);
            ::close(m_stop[1]);
        }
    }
    KeyboardReader(const KeyboardReader&) = delete;
    KeyboardReader& operator=(const KeyboardReader&) = delete;

private:
    void Run() {
        for (;;) {
            pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            if (fds[1].revents != 0) {
                return;
            }
            char buf[256];
            const ssize_t n = ::read(STDIN_FILENO, buf, sizeof(buf));
            if (n <= 0) {
                return;  // end of input
            }
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[i] == '\n') {
                    SendLine(m_line);
                    m_line.clear();
                } else {
                    m_line.push_back(buf[i]);
                }
            }
        }
    }

    static void SendLine(const std::string& line) {
        if (const auto k = headless::ParsePanelKey(line)) {
            if (const TargetPtr panel = GetResultPanel(k->panel)) {
                panel->Post(headless::WM_CHAR, k->key);
            }
            return;
        }
        for (const char c : line) {
            PostTo(StationSlot::MainFrame, headless::WM_HEADLESS_KEY,
                   static_cast<unsigned char>(c));
        }
        PostTo(StationSlot::MainFrame, headless::WM_HEADLESS_KEY, static_cast<unsigned char>('\r'));
    }

    int m_stop[2] = {-1, -1};
    std::thread m_thread;
    std::string m_line;  // typed since the last line end
};

}  // namespace

bool ConsoleFrontEnd::Available(std::string& /*why*/) const {
    return true;
}

int ConsoleFrontEnd::Run(StationApp& app, const CommandLine& cmd,
                         std::shared_ptr<PanelObserver> observer) const {
    HeadlessOptions options;
    options.quiet = cmd.quiet;
    options.maxReaders = cmd.maxReaders;
    options.durationSeconds = cmd.durationSeconds;
    auto frame = MakeMsgThread<HeadlessFrame>(app, stdout, options, std::move(observer));
    HeadlessFrame::RegisterViews(frame);
    // The console keyboard works unless an auto operator types the barcodes
    // itself: with `none`, and with any profile that was given no barcode,
    // the person at the terminal types them.
    std::unique_ptr<KeyboardReader> keyboard;
    if (cmd.autoBarcode.empty()) {
        keyboard = std::make_unique<KeyboardReader>();
    }
    if (!frame->Start()) {
        std::fprintf(stderr, "qmv: cannot start the console front end\n");
        RegisterTarget(StationSlot::MainFrame, nullptr);
    }
    frame->Join();
    return 0;
}

}  // namespace qmv
