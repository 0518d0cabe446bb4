#include "app/FrontEnd.h"

#include <stdlib.h>

namespace qmv {

bool DisplayAvailable(std::string& why) {
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            return true;  // the caller chose a platform (offscreen, xcb ...), or a display
        }
    }
    why = "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)";
    return false;
}

}  // namespace qmv
