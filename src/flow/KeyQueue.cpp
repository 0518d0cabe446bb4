#include "flow/KeyQueue.h"

namespace qmv {

void KeyQueue::Push(char16_t c) {
    std::lock_guard lock(m_lock);
    if (m_keys.size() < kCapacity) {
        m_keys.push_back(c);
    }
}

std::optional<char16_t> KeyQueue::Pop() {
    std::lock_guard lock(m_lock);
    if (m_keys.empty()) {
        return std::nullopt;
    }
    const char16_t c = m_keys.front();
    m_keys.pop_front();
    return c;
}

void KeyQueue::Clear() {
    std::lock_guard lock(m_lock);
    m_keys.clear();
}

size_t KeyQueue::Size() const {
    std::lock_guard lock(m_lock);
    return m_keys.size();
}

}  // namespace qmv
