#include "views/ResultPanel.h"

#include "config/StationSettings.h"
#include "views/ViewIds.h"
#include "platform/FileHelpers.h"
#include "platform/Messages.h"

namespace qmv::views {

void CRightView::OnMessage(const Msg& msg, ViewHost& host) {
    const auto id = static_cast<uint32_t>(msg.wParam);
    switch (msg.message) {
        case WM_RESULT_BEGIN:
            m_text.Begin(host.LocalTime());
            m_nPicture = kNoPicture;
            m_strLastLog.clear();
            break;
        case WM_RESULT_STEP:
            m_text.Step(id);
            break;
        case WM_RESULT_TEST:
            m_text.Test(id);
            break;
        case WM_RESULT_ERROR:
            m_text.Error(id);
            break;
        case WM_RESULT_WARNING:
            m_text.Warning(id);
            break;
        case WM_RESULT_ITEM_FAIL:
            m_text.ItemFail(id);
            break;
        case WM_RESULT_ITEM_PASS:
            m_text.ItemPass(id);
            break;
        case WM_RESULT_PASS:
            Verdict(true, host);
            break;
        case WM_RESULT_FAIL:
            Verdict(false, host);
            break;
        case WM_RESULT_PICTURE:
            m_nPicture = static_cast<int>(msg.wParam & 0xFF);
            break;
        case WM_RESULT_WAIT:
            m_text.Wait(id);
            break;
        case WM_RESULT_WAIT_PORT:
            m_text.WaitPort(id, static_cast<int32_t>(msg.lParam),
                            host.Settings().m_advn.m_nViewNum);
            break;
        case WM_RESULT_COUNTDOWN:
            m_text.Countdown(id);
            break;
        case WM_RESULT_DOTS:
            m_text.Dots(id);
            break;
        case WM_RESULT_SPEED:
            m_text.Speed(static_cast<int32_t>(msg.wParam), static_cast<int32_t>(msg.lParam));
            break;
        case WM_RESULT_SN:
            // The sender keeps the text alive until the panel has handled it.
            if (msg.wParam != 0) {
                m_text.SerialNumber(reinterpret_cast<const char*>(msg.wParam));
            }
            break;
        case WM_RESULT_FIRMWARE:
            m_text.Firmware(id);
            break;
        case WM_RESULT_CCID_ONLY:
            m_text.CcidOnly();
            break;
        case WM_RESULT_INPUT_BEGIN:
            m_text.InputBegin();
            m_bInput = true;
            break;
        case WM_RESULT_INPUT_END:
            m_bInput = false;
            break;
        case WM_RESULT_INPUT_CHAR:
            m_text.InputChar(static_cast<char16_t>(msg.wParam & 0xFFFF));
            break;
        case WM_RESULT_BARCODE:
            m_text.BarcodeLine();
            break;
        case WM_CHAR:
            // The text box is read-only: a character only ever reaches the
            // worker, and only while it asks for input.
            if (m_bInput) {
                host.PushKey(m_nIndex, static_cast<char16_t>(msg.wParam & 0xFFFF));
            }
            break;
        default:
            break;  // WM_RESULT_INPUT_FOCUS is the frame's (it owns the focus)
    }
}

void CRightView::Verdict(bool pass, ViewHost& host) {
    const CAdvnPage& advn = host.Settings().m_advn;
    const bool logsEnabled = advn.m_bPassLog == 1 || advn.m_bFailLog == 1;
    m_text.Verdict(pass, logsEnabled, advn.m_strOperatorId, advn.m_strStationId);
    m_nPicture = pass ? kPicturePass : kPictureFail;

    std::string path;
    if (pass && advn.m_bPassLog == 1) {
        path = advn.m_strPassLogFile;
    } else if (!pass && advn.m_bFailLog == 1) {
        path = advn.m_strFailLogFile;
    }
    m_strLastLog.clear();
    if (!path.empty()) {
        // The same place as the simple log of the verdict.
        m_strLastLog = WriteVerdictDetailLog(AbsoluteLogPath(path), m_text.LoggedBarcodeUtf8(),
                                             host.LocalTime(), m_text.TextUtf8());
    }
}

}  // namespace qmv::views
