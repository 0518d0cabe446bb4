#include "engine/ReaderRecorder.h"

#include <chrono>
#include <ctime>
#include <utility>

#include "config/CardTypes.h"
#include "flow/FlowTexts.h"
#include "log/StringTable.h"
#include "platform/Messages.h"
#include "platform/StationClock.h"

namespace qmv {

namespace {

int64_t NowUnixMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::tm LocalNow() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

// The card type of a card item's step text, if it is one.
std::optional<int> CardOfStep(uint32_t textId) {
    if (textId >= IDS_CARD_STEP_BASE && textId < IDS_CARD_STEP_BASE + CARD_TYPE_COUNT) {
        return static_cast<int>(textId - IDS_CARD_STEP_BASE);
    }
    return std::nullopt;
}

}  // namespace

CReaderRecorder::CReaderRecorder(int position, PostTarget* panel, std::function<int32_t()> viewNum)
    : m_nPosition(position), m_pPanel(panel), m_viewNum(std::move(viewNum)) {
    MarkStart();
}

void CReaderRecorder::PostMsg(Msg msg) {
    OnMessage(msg);
    if (m_pPanel != nullptr) {
        m_pPanel->PostMsg(std::move(msg));
    }
}

void CReaderRecorder::MarkStart() {
    m_startMs = NowUnixMs();
    m_steps.clear();
    m_cards.clear();
    m_firmware.reset();
    m_openStep = 0;
    m_failedStep = 0;
    m_lastError = 0;
}

void CReaderRecorder::OnMessage(const Msg& msg) {
    const uint32_t message = msg.message;
    const auto id = static_cast<uint32_t>(msg.wParam);
    switch (message) {
        case WM_RESULT_BEGIN:
            MarkStart();
            break;
        case WM_RESULT_STEP:
            m_openStep = id;
            m_openStepTick = StationClock::TickCount();
            if (const std::optional<int> card = CardOfStep(id)) {
                m_cards.push_back({*card, std::nullopt, std::nullopt});
            }
            break;
        case WM_RESULT_ITEM_PASS:
            CloseStep(id, true);
            break;
        case WM_RESULT_ITEM_FAIL:
            CloseStep(id, false);
            break;
        case WM_RESULT_ERROR:
            m_lastError = id;
            break;
        case WM_RESULT_SPEED:
            // The copy test of the card item under way.
            if (!m_cards.empty() && CardOfStep(m_openStep)) {
                m_cards.back().writeKBs = static_cast<int32_t>(msg.wParam);
                m_cards.back().readKBs = static_cast<int32_t>(msg.lParam);
            }
            break;
        case WM_RESULT_FIRMWARE:
            m_firmware = static_cast<uint16_t>(id & 0xFFFF);
            break;
        default:
            break;
    }
    // The same text the panel shows, whether or not the panel is visible.
    std::tm now{};
    if (message == WM_RESULT_BEGIN) {
        now = LocalNow();
    }
    const int32_t viewNum = message == WM_RESULT_WAIT_PORT && m_viewNum ? m_viewNum() : 0;
    ApplyResultMessage(m_text, msg, now, viewNum);
}

void CReaderRecorder::NoteStep(uint32_t textId, bool passed, int64_t durationMs) {
    if (const std::optional<int> card = CardOfStep(textId)) {
        m_cards.push_back({*card, std::nullopt, std::nullopt});
    }
    m_steps.push_back({textId, passed, durationMs});
    if (!passed && m_failedStep == 0) {
        m_failedStep = textId;
    }
}

void CReaderRecorder::CloseStep(uint32_t textId, bool passed) {
    int64_t duration = 0;
    if (textId == m_openStep) {
        duration = static_cast<int64_t>(StationClock::TickCount() - m_openStepTick);
        m_openStep = 0;
    }
    m_steps.push_back({textId, passed, duration});
    if (!passed && m_failedStep == 0) {
        m_failedStep = textId;
    }
}

TestRecord CReaderRecorder::TakeRecord(TestRecord::Verdict verdict, const Reader& reader) {
    TestRecord record;
    record.recordId = NewRecordId();
    record.stationId = reader.stationId;
    record.operatorId = reader.operatorId;
    record.position = m_nPosition;
    record.topologyKey = reader.topologyKey;
    record.vid = reader.vid;
    record.pid = reader.pid;
    record.firmware = m_firmware;
    record.mode = reader.mode;
    record.barcode = m_text.LoggedBarcodeUtf8();
    record.startMs = m_startMs;
    record.endMs = NowUnixMs();
    record.verdict = verdict;
    record.serials = reader.serials;
    record.steps = m_steps;
    record.cards = m_cards;

    // The cause: the error line that explains the failure, else the step
    // that failed; a cancelled test names its reason.
    uint32_t code = 0;
    if (verdict == TestRecord::Verdict::Cancel) {
        code = reader.cancelTextId;
    } else if (verdict == TestRecord::Verdict::Fail) {
        code = m_lastError != 0 ? m_lastError : m_failedStep;
    }
    record.resultCode = static_cast<int32_t>(code);
    if (code != 0) {
        record.resultText = std::string(LoadText(code));
    }

    CResultText text = m_text;
    text.SetListener(nullptr);
    if (verdict != TestRecord::Verdict::Cancel) {
        text.Verdict(verdict == TestRecord::Verdict::Pass, reader.logsEnabled, reader.operatorId,
                     reader.stationId);
    }
    record.detailLog = text.TextUtf8();

    MarkStart();
    return record;
}

}  // namespace qmv
