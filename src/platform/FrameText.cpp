/*
 * Hands texts to the main frame through a message that carries only a number. PostFrameTextWarning
 * stores the text under a new ticket and then posts the ticket; TakeFrameText trades it back for
 * the text. The box has one mutex, and PostFileWarningOnce guards its set of keys with another.
 */
#include "platform/FrameText.h"

#include <deque>
#include <mutex>
#include <set>
#include <utility>

#include "platform/Messages.h"
#include "platform/StationTables.h"

namespace qmv {

namespace {

constexpr size_t kKept = 64;

struct TextBox {
    std::mutex mu;
    uintptr_t lastTicket = 0;
    std::deque<std::pair<uintptr_t, std::string>> texts;
};

TextBox& Box() {
    static TextBox box;
    return box;
}

}  // namespace

void PostFrameTextWarning(std::string text) {
    const TargetPtr frame = GetTarget(StationSlot::MainFrame);
    if (!frame) {
        return;
    }
    uintptr_t ticket = 0;
    {
        TextBox& box = Box();
        std::lock_guard lock(box.mu);
        ticket = ++box.lastTicket;
        // Ticket 0 is skipped when the counter wraps round, so a stored text never has it.
        if (ticket == 0) {
            ticket = ++box.lastTicket;
        }
        box.texts.emplace_back(ticket, std::move(text));
        // A frame that has gone never takes its texts.
        while (box.texts.size() > kKept) {
            box.texts.pop_front();
        }
    }
    frame->Post(WM_FRAME_TEXT_WARNING, ticket, 0);
}

bool PostFileWarningOnce(const std::string& key, std::string text) {
    static std::mutex mu;
    static std::set<std::string> warned;
    {
        std::lock_guard lock(mu);
        if (!warned.insert(key).second) {
            return false;
        }
    }
    PostFrameTextWarning(std::move(text));
    return true;
}

std::string TakeFrameText(uintptr_t ticket) {
    TextBox& box = Box();
    std::lock_guard lock(box.mu);
    for (auto it = box.texts.begin(); it != box.texts.end(); ++it) {
        if (it->first == ticket) {
            std::string text = std::move(it->second);
            box.texts.erase(it);
            return text;
        }
    }
    return {};
}

}  // namespace qmv
