#include "ui/UiEvents.h"

#include <QCoreApplication>

namespace qmv::ui {

QEvent::Type StationEvent::EventType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

void QtViewTarget::PostMsg(Msg msg) {
    if (msg.message == WM_QUIT) {
        return;
    }
    std::lock_guard lock(m_mutex);
    if (m_view != nullptr) {
        QCoreApplication::postEvent(m_view, new StationEvent(std::move(msg)));
    }
}

void QtViewTarget::Detach() {
    std::lock_guard lock(m_mutex);
    m_view = nullptr;
}

}  // namespace qmv::ui
