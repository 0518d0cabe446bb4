#include "platform/FrameText.h"

#include <mutex>
#include <set>
#include <utility>

#include "platform/Messages.h"
#include "platform/StationTables.h"

namespace qmv {

void PostFrameTextWarning(std::string text) {
    if (const TargetPtr frame = GetTarget(StationSlot::MainFrame)) {
        frame->PostText(WM_FRAME_TEXT_WARNING, std::move(text));
    }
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

}  // namespace qmv
