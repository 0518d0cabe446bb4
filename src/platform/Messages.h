#pragma once

#include <cstdint>

#include "platform/PostTarget.h"

namespace qmv {

// A request to close a window (the close box, Exit, Ctrl+C on the console,
// the robot thread's automatic quit). The frame answers with its close
// sequence, never by closing at once.
constexpr uint32_t WM_CLOSE = 0x0010;

// Main frame.
constexpr uint32_t WM_FRAME_CLOSE_NOW = 0x410;
constexpr uint32_t WM_FRAME_VIEWS_INIT = 0x411;
constexpr uint32_t WM_FRAME_LAYOUT = 0x412;
constexpr uint32_t WM_FRAME_TITLE = 0x413;
constexpr uint32_t WM_FRAME_MENU = 0x414;
constexpr uint32_t WM_FRAME_STATUSBAR = 0x415;
// A warning whose text is not a string-table entry (it names a directory):
// the message carries the text (platform/FrameText.h).
constexpr uint32_t WM_FRAME_TEXT_WARNING = 0x417;
constexpr uint32_t WM_FRAME_PORT_WARNING = 0x418;
constexpr uint32_t WM_FRAME_WARNING = 0x419;
// The controller, draining (WM_QMV_DRAIN): no reader is under test any more.
constexpr uint32_t WM_FRAME_DRAINED = 0x41A;
// The controller has stopped the station at the frame's request (WM_QMV_STOP):
// every worker has ended; nothing is tested until the next restart (the
// configuration sheet may open now).
constexpr uint32_t WM_FRAME_STOPPED = 0x41B;
// A stop and a restart, as the configuration command brackets its sheet
// (SIGUSR1 to the station process).
constexpr uint32_t WM_FRAME_RESTART = 0x41C;

// Configuration summary view.
constexpr uint32_t WM_CONFIGVIEW_REFRESH = 0x420;

// Controller thread.
constexpr uint32_t WM_QMV_RESTART = 0x433;
constexpr uint32_t WM_QMV_STOP = 0x434;
constexpr uint32_t WM_QMV_POLL = 0x435;
// Simple mode: a reader's cycle is over; hand worker 0 over again (with a
// fresh snapshot) once it is idle.
constexpr uint32_t WM_QMV_SINGLE_BEGIN = 0x436;
// Take no new reader; let those under test reach their verdicts, then post
// WM_FRAME_DRAINED to the main frame (once).
constexpr uint32_t WM_QMV_DRAIN = 0x437;
constexpr uint32_t WM_QMV_DEV_REENUM = 0x43A;

// Worker threads.
constexpr uint32_t WM_MP_RESTART = 0x440;
constexpr uint32_t WM_MP_SET_TREE_ITEM = 0x441;
constexpr uint32_t WM_MP_NORMAL_RESTART = 0x446;
constexpr uint32_t WM_MP_WAIT_READER_PRESENT = 0x447;
constexpr uint32_t WM_MP_WAIT_READER_ABSENT = 0x448;
constexpr uint32_t WM_MP_NORMAL_TEST_CHIP = 0x449;
constexpr uint32_t WM_MP_SIMPLE_EFUSE = 0x451;
constexpr uint32_t WM_MP_SIMPLE_FLASH = 0x452;
constexpr uint32_t WM_MP_SIMPLE_EEPROM = 0x453;
constexpr uint32_t WM_MP_SIMPLE_TEST_CHIP = 0x454;
constexpr uint32_t WM_MP_SIMPLE_RESTART = 0x456;
constexpr uint32_t WM_MP_WAIT_CARD_PRESENT = 0x457;
constexpr uint32_t WM_MP_WAIT_CARD_ABSENT = 0x458;
constexpr uint32_t WM_MP_SIMPLE_TEST_CARD = 0x459;
constexpr uint32_t WM_MP_SIMPLE_WAIT_READER_ABSENT = 0x45D;
constexpr uint32_t WM_MP_SIMPLE_WAIT_READER_ABSENT_FINAL = 0x45E;
constexpr uint32_t WM_MP_RANDOM_RESTART = 0x461;
constexpr uint32_t WM_MP_RANDOM_WAIT_READER = 0x462;
constexpr uint32_t WM_MP_RANDOM_PREPARE = 0x46A;
constexpr uint32_t WM_MP_RANDOM_SCAN_SLOTS = 0x46B;
constexpr uint32_t WM_MP_RANDOM_CARD = 0x46C;

// Device tree.
constexpr uint32_t WM_TREE_ADD_HUB = 0x471;
constexpr uint32_t WM_TREE_REMOVE_HUB = 0x472;
constexpr uint32_t WM_TREE_ADD_PORT_ITEMS = 0x473;
constexpr uint32_t WM_TREE_USB_DEVICE = 0x474;
constexpr uint32_t WM_TREE_READER_PRESENT = 0x475;
constexpr uint32_t WM_TREE_READER_ABSENT = 0x476;
// A reader plugged in while the station is stopped (wParam the position key,
// lParam the instance, as WM_TREE_READER_PRESENT): shown, waiting for the
// restart that tests it.
constexpr uint32_t WM_TREE_READER_WAITING = 0x477;
constexpr uint32_t WM_TREE_CLEAR = 0x478;
constexpr uint32_t WM_TREE_FIND_READER = 0x479;
constexpr uint32_t WM_TREE_MARK_PASS = 0x47A;
constexpr uint32_t WM_TREE_MARK_FAIL = 0x47B;
constexpr uint32_t WM_TREE_REKEY = 0x47F;

// Summary panel.
constexpr uint32_t WM_SUMMARY_BEGIN = 0x481;
constexpr uint32_t WM_SUMMARY_COUNT = 0x482;
constexpr uint32_t WM_SUMMARY_START_TIME = 0x483;
constexpr uint32_t WM_SUMMARY_END_TIME = 0x484;
constexpr uint32_t WM_SUMMARY_TIME = 0x485;

// Result panels.
constexpr uint32_t WM_RESULT_BEGIN = 0x491;
constexpr uint32_t WM_RESULT_STEP = 0x492;
constexpr uint32_t WM_RESULT_TEST = 0x493;
constexpr uint32_t WM_RESULT_ERROR = 0x495;
constexpr uint32_t WM_RESULT_WARNING = 0x496;
constexpr uint32_t WM_RESULT_ITEM_FAIL = 0x497;
constexpr uint32_t WM_RESULT_ITEM_PASS = 0x498;
constexpr uint32_t WM_RESULT_PASS = 0x49A;
// lParam kResultStopped: the station stopped the test (a stop, a restart, the
// close): shown as FAIL, but no verdict of the reader.
constexpr uint32_t WM_RESULT_FAIL = 0x49B;
inline constexpr intptr_t kResultStopped = 1;
// Whether a result panel's message is a reader's verdict.
constexpr bool IsReaderVerdict(uint32_t message, intptr_t lParam) {
    return message == WM_RESULT_PASS || (message == WM_RESULT_FAIL && lParam != kResultStopped);
}
constexpr uint32_t WM_RESULT_PICTURE = 0x4A1;
constexpr uint32_t WM_RESULT_WAIT = 0x4A2;
constexpr uint32_t WM_RESULT_WAIT_PORT = 0x4A3;
constexpr uint32_t WM_RESULT_COUNTDOWN = 0x4A4;
constexpr uint32_t WM_RESULT_DOTS = 0x4A5;
constexpr uint32_t WM_RESULT_SPEED = 0x4AC;
constexpr uint32_t WM_RESULT_SN = 0x4AD;
constexpr uint32_t WM_RESULT_FIRMWARE = 0x4AE;
constexpr uint32_t WM_RESULT_CCID_ONLY = 0x4AF;
constexpr uint32_t WM_RESULT_INPUT_BEGIN = 0x4B1;
constexpr uint32_t WM_RESULT_INPUT_END = 0x4B2;
constexpr uint32_t WM_RESULT_INPUT_FOCUS = 0x4B3;
constexpr uint32_t WM_RESULT_INPUT_CHAR = 0x4B6;
constexpr uint32_t WM_RESULT_BARCODE = 0x4B7;

// Picture panels.
constexpr uint32_t WM_PIC_CLEAR = 0x4C1;
constexpr uint32_t WM_PIC_ADD = 0x4C2;
constexpr uint32_t WM_PIC_MARK = 0x4C5;
constexpr uint32_t WM_PIC_SET = 0x4C6;

// Robot thread.
constexpr uint32_t WM_ROBOT_CLEAR_LOGS = 0x4D7;
// The simple log of a verdict: wParam 1 pass, 0 fail; lParam the station
// result code at the verdict (the number of "Test Fail (%d)!").
constexpr uint32_t WM_ROBOT_RESULT_LOG = 0x4D8;
constexpr uint32_t WM_ROBOT_DEL_ENUM = 0x4D9;  // vendor ID x 65536 + product ID
constexpr uint32_t WM_ROBOT_COM_OPEN = 0x4DA;
constexpr uint32_t WM_ROBOT_COM_CLOSE = 0x4DB;
constexpr uint32_t WM_ROBOT_COM_SIGNAL = 0x4DC;

}  // namespace qmv
