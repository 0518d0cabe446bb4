#include "ui/WindowStation.h"

#include <stdlib.h>

#include <QApplication>
#include <QIcon>
#include <QMessageBox>

#include <memory>
#include <string>

#include "app/CommandLine.h"
#include "app/StationApp.h"
#include "ui/MainFrame.h"

namespace qmv::ui {

namespace {

int g_argc = 1;
char g_name[] = "qmv";
char* g_argv[] = {g_name, nullptr};

}  // namespace

bool WindowStationFrontEnd::Available(std::string& why) const {
    return DisplayAvailable(why);
}

void WindowStationFrontEnd::Tell(const std::string& text) const {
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

int WindowStationFrontEnd::Run(StationApp& app, const CommandLine& cmd,
                               std::shared_ptr<PanelObserver> observer) const {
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

}  // namespace qmv::ui
