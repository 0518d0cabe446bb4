#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace qmv {

// A message as the station's threads and views exchange it: a number from
// WM_USER up, two integer parameters and, for the few messages that need one,
// a text of its own (a warning that names a file, a serial number, the path
// of a detail log). The message owns its text: the sender may have moved on
// or gone before the message is handled. Copies share the text.
struct Msg {
    Msg() = default;
    Msg(uint32_t m, uintptr_t w, intptr_t l = 0, std::shared_ptr<const std::string> t = nullptr)
        : message(m), wParam(w), lParam(l), text(std::move(t)) {}

    uint32_t message = 0;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
    std::shared_ptr<const std::string> text;

    // The text, empty when the message carries none.
    const std::string& Text() const {
        static const std::string kNone;
        return text ? *text : kNone;
    }
};

constexpr uint32_t WM_QUIT = 0x0012;
constexpr uint32_t WM_USER = 0x0400;

// Anything that accepts posted messages: a message thread, or a view whose
// front end queues the message into its own thread. A post never blocks the
// sender and never fails; a target that has ended drops what it is given.
class PostTarget {
public:
    virtual ~PostTarget() = default;
    // Queues the message, its text with it.
    virtual void PostMsg(Msg msg) = 0;

    void Post(uint32_t message, uintptr_t wParam = 0, intptr_t lParam = 0) {
        PostMsg(Msg{message, wParam, lParam, nullptr});
    }
    void PostText(uint32_t message, std::string text, uintptr_t wParam = 0, intptr_t lParam = 0) {
        PostMsg(Msg{message, wParam, lParam, std::make_shared<const std::string>(std::move(text))});
    }
};

}  // namespace qmv
