// Posts from the station's threads reach a view of the window as queued
// events, in posting order; a detached target drops them.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>

#include <thread>
#include <vector>

#include "ui/UiEvents.h"

namespace qmv::ui {
namespace {

class Recorder : public QObject {
public:
    bool event(QEvent* e) override {
        if (e->type() == StationEvent::EventType()) {
            got.push_back(static_cast<StationEvent*>(e)->Message().wParam);
            return true;
        }
        return QObject::event(e);
    }
    std::vector<uintptr_t> got;
};

TEST(UiEvents, PostsFromAnotherThreadArriveInOrderUntilDetached) {
    Recorder view;
    QtViewTarget target(&view);
    std::thread poster([&] {
        for (uintptr_t i = 0; i < 100; ++i) {
            target.Post(0x492, i);
        }
        target.Post(WM_QUIT, 999);
    });
    poster.join();
    QCoreApplication::processEvents();
    std::vector<uintptr_t> expected(100);
    for (uintptr_t i = 0; i < 100; ++i) {
        expected[i] = i;
    }
    EXPECT_EQ(view.got, expected);
    target.Detach();
    target.Post(0x492, 1000);
    QCoreApplication::processEvents();
    EXPECT_EQ(view.got.size(), 100u);
}

}  // namespace
}  // namespace qmv::ui
