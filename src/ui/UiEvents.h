#pragma once

#include <QEvent>
#include <QObject>

#include <mutex>

#include "platform/PostTarget.h"

namespace qmv::ui {

// A station message on its way to a view of the window: posts from the
// station's threads become queued events of Qt's event loop, in the order
// they were posted.
class StationEvent : public QEvent {
public:
    static QEvent::Type EventType();

    explicit StationEvent(Msg msg) : QEvent(EventType()), m_msg(std::move(msg)) {}
    const Msg& Message() const { return m_msg; }

private:
    Msg m_msg;
};

// The station-table entry of one view of the window: a post from any thread
// is queued to the view's object on the user-interface thread. The view
// detaches its target before it goes; later posts are dropped. Views never
// quit: WM_QUIT is dropped.
class QtViewTarget final : public PostTarget {
public:
    explicit QtViewTarget(QObject* view) : m_view(view) {}

    void PostMsg(Msg msg) override;
    // User-interface thread, before the view is destroyed.
    void Detach();

private:
    std::mutex m_mutex;
    QObject* m_view;  // guarded by m_mutex
};

}  // namespace qmv::ui
