#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/PostTarget.h"

namespace qmv::views {

// Whether a guidance picture number has a bitmap (the insert and remove
// pictures of the card types, the LED, HID, USB device, chip, speed and
// barcode pictures); showing any other number clears the picture area.
bool HasGuidancePicture(int number);

// A short name of a step picture ("SD", "EFUSE", "USB 2.0", ...).
std::string StepPictureName(int number);

// One picture panel without a window: the ordered card pictures of its
// worker's test steps, each with its PASS or FAIL mark.
class PicturePanelModel {
public:
    enum class Mark { None, Pass, Fail };
    struct CardPicture {
        int number = 0;
        Mark mark = Mark::None;
        bool operator==(const CardPicture&) const = default;
    };

    // Handles the message; returns the line that tells what changed (empty
    // when nothing did).
    std::string OnMessage(const Msg& msg);

    const std::vector<CardPicture>& Pictures() const { return m_pictures; }
    // Whether a PASS or FAIL mark was set since the pictures were cleared.
    bool WasMarked() const { return m_bMarked; }
    // Whether this message, about to be handled, ends a Simple or Random
    // reader's test (`Detect Mode` 0 or 2): the worker clears its pictures to
    // start over (the verdict has gone to the robot thread by then), in
    // Simple mode after every step was marked PASS, in Random mode after any
    // slot was marked.
    bool EndsReader(int32_t detectMode, const Msg& msg) const;

private:
    std::vector<CardPicture> m_pictures;
    bool m_bMarked = false;
};

}  // namespace qmv::views
