#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace qmv {

// The characters typed for one worker (barcode entry, key prompts). The
// front end pushes them on its own thread while the panel's input flag is
// set; the worker takes them one per poll. Guarded by its own lock.
class KeyQueue {
public:
    // Characters beyond this many unread ones are dropped: nobody reads the
    // queue while no prompt runs.
    static constexpr size_t kCapacity = 1024;

    void Push(char16_t c);
    // The oldest character, if there is one.
    std::optional<char16_t> Pop();
    void Clear();
    size_t Size() const;

private:
    mutable std::mutex m_lock;
    std::deque<char16_t> m_keys;
};

}  // namespace qmv
