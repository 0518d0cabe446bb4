#include "ui/WindowStation.h"

#include <stdlib.h>

#include <QApplication>
#include <QIcon>
#include <QMessageBox>

#include <memory>
#include <string>

#include "app/CommandLine.h"
#include "app/QmvApp.h"
#include "ui/MainFrame.h"

namespace qmv::ui {

namespace {

bool Available(std::string& why) {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform != nullptr && *platform != '\0') {
        return true;  // the caller chose (offscreen, xcb, wayland ...)
    }
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((display != nullptr && *display != '\0') || (wayland != nullptr && *wayland != '\0')) {
        return true;
    }
    why = "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)";
    return false;
}

int g_argc = 1;
char g_name[] = "qmv";
char* g_argv[] = {g_name, nullptr};

void Tell(const std::string& text) {
    std::unique_ptr<QApplication> qt;
    if (QApplication::instance() == nullptr) {
        qt = std::make_unique<QApplication>(g_argc, g_argv);
        QApplication::setApplicationName("qmv");
    }
    QMessageBox box(QMessageBox::Warning, QStringLiteral("QMV"), QString::fromStdString(text),
                    QMessageBox::Ok);
    box.setObjectName("startMessage");
    box.exec();
}

int Run(CQMV_2010App& app, const CommandLine& cmd, std::shared_ptr<op::PanelObserver> observer) {
    QApplication qt(g_argc, g_argv);
    QApplication::setApplicationName("qmv");
    WindowOptions options;
    options.observer = std::move(observer);
    options.maxReaders = cmd.maxReaders;
    options.durationSeconds = cmd.durationSeconds;
    options.simWorld = QString::fromStdString(cmd.simWorld);
    MainFrame frame(app, options);
    frame.ShowAtStart();
    frame.Start();
    return QApplication::exec();
}

}  // namespace

const WindowFrontEnd& WindowStationFrontEnd() {
    static const WindowFrontEnd frontEnd{&Available, &Run, &Tell};
    return frontEnd;
}

}  // namespace qmv::ui
