#pragma once

#include "platform/DevNode.h"
#include "platform/PostTarget.h"

namespace qmv {

// Someone who watches the result panels the way an operator watches the
// screen (the auto operator of a simulated line). Called on the
// user-interface thread after the panel has handled the message, for every
// panel whether it is shown or not; an observer must not block.
class PanelObserver {
public:
    virtual ~PanelObserver() = default;
    virtual void OnResultMessage(int panel, const Msg& msg) = 0;
    // The device tree has found the reader that panel `panel`'s worker tests
    // (the reader is then drawn in the panel's colour).
    virtual void OnReaderFound(int panel, DevInst reader) = 0;
    // A message of picture panel `panel` (its step pictures and their marks),
    // after the panel has handled it.
    virtual void OnPictureMessage(int /*panel*/, const Msg& /*msg*/) {}
};

}  // namespace qmv
