#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "log/ResultText.h"
#include "platform/PostTarget.h"
#include "records/TestRecord.h"

namespace qmv {

// One worker's account of the reader it tests, kept for its test record. The
// worker posts its result-panel messages through it: each one is passed on
// to the panel (if any) and also read here, so the record holds the same
// text the panel shows (the detail log's text), the steps in the order they
// ran with their results and durations, the card items with the speeds
// measured, the firmware version, the barcode and the cause of a failure.
// Worker thread only.
class CReaderRecorder final : public PostTarget {
public:
    // `panel` may be null (a station without windows, a hidden position);
    // `viewNum` gives the `View Num` setting, which words the port prompts.
    CReaderRecorder(int position, PostTarget* panel, std::function<int32_t()> viewNum);

    void PostMsg(Msg msg) override;

    // A reader's test starts now: its start time, and no steps, cards,
    // firmware or failure yet. WM_RESULT_BEGIN does the same.
    void MarkStart();

    // A step the panel does not show (a Simple-mode card step, marked on the
    // picture panel): its text id, result and duration; a card item's step
    // also counts as its card.
    void NoteStep(uint32_t textId, bool passed, int64_t durationMs);

    // What the worker knows beyond the messages.
    struct Reader {
        std::string stationId, operatorId;
        uint32_t topologyKey = 0;
        std::optional<uint16_t> vid, pid;
        int mode = 1;
        // Whether a pass or fail log is on: the panel's verdict then adds the
        // operator line, and so does the record's text.
        bool logsEnabled = false;
        // The serial numbers the snapshot issued for this reader.
        std::vector<TestRecord::Serial> serials;
        // For a cancelled test: the text id of the reason.
        uint32_t cancelTextId = 0;
    };

    // The record of the verdict, with its end time now. After it the
    // recorder starts a new test (MarkStart): a Simple-mode step asked again
    // is a test of its own.
    TestRecord TakeRecord(TestRecord::Verdict verdict, const Reader& reader);

private:
    void OnMessage(const Msg& msg);
    void CloseStep(uint32_t textId, bool passed);

    const int m_nPosition;
    PostTarget* const m_pPanel;
    const std::function<int32_t()> m_viewNum;
    CResultText m_text;
    int64_t m_startMs = 0;
    std::vector<TestRecord::Step> m_steps;
    std::vector<TestRecord::Card> m_cards;
    std::optional<uint16_t> m_firmware;
    uint32_t m_openStep = 0;  // the step begun and not yet decided, 0 none
    uint32_t m_openStepTick = 0;
    uint32_t m_failedStep = 0;  // the first step that failed
    uint32_t m_lastError = 0;   // the latest error line
};

}  // namespace qmv
