#include "cardtests/ScDev.h"

#include <reader.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "flow/FlowTexts.h"
#include "log/StringTable.h"
#include "log/Trace.h"

namespace qmv {

namespace {

constexpr uint32_t IDS_NO_ERROR_INFO = 42600;
constexpr uint32_t IDS_FIRST_SCARD_ERROR = 42601;  // 0x80100001
constexpr uint32_t IDS_NO_ERROR = 42648;
constexpr uint32_t IDS_FIRST_SCARD_WARNING = 42649;  // 0x80100065

constexpr uint32_t kFirstError = 0x80100001;
constexpr uint32_t kLastError = 0x8010002F;
constexpr uint32_t kFirstWarning = 0x80100065;
constexpr uint32_t kLastWarning = 0x8010006E;

// The names of the station's smart-card readers.
constexpr std::string_view kReaderNames[] = {"Generic", "Korvane", "DUNMERE"};

// The service no longer holds a handle given with this result: it was
// restarted, or it is gone.
bool HandleGone(LONG code) {
    switch (static_cast<uint32_t>(code)) {
        case SCARD_E_INVALID_HANDLE:
        case SCARD_E_NO_SERVICE:
        case SCARD_E_SERVICE_STOPPED:
        case SCARD_F_COMM_ERROR:
            return true;
        default:
            return false;
    }
}

}  // namespace

const PcscApi& PcscApi::System() {
    static const PcscApi api = {SCardEstablishContext, SCardReleaseContext, SCardListReaders,
                                SCardConnect,          SCardDisconnect,     SCardBeginTransaction,
                                SCardEndTransaction,   SCardTransmit,       SCardGetAttrib,
                                SCardReconnect};
    return api;
}

uint32_t UsbChannelId(int bus, int address) {
    if (bus <= 0 || bus > 0xFF || address <= 0 || address > 0xFF) {
        return 0;
    }
    return 0x00200000u | static_cast<uint32_t>(bus) << 8 | static_cast<uint32_t>(address);
}

uint32_t SC_ErrorTextId(LONG code) {
    if (code == 0) {
        return IDS_NO_ERROR;
    }
    const auto c = static_cast<uint32_t>(code);
    if (c >= kFirstError && c <= kLastError) {
        return IDS_FIRST_SCARD_ERROR + (c - kFirstError);
    }
    if (c >= kFirstWarning && c <= kLastWarning) {
        return IDS_FIRST_SCARD_WARNING + (c - kFirstWarning);
    }
    return IDS_NO_ERROR_INFO;
}

bool CSCDev::Check(LONG result, std::string_view what) {
    if (result == SCARD_S_SUCCESS) {
        return true;
    }
    std::string line(what);
    if (!line.empty()) {
        line += ": ";
    }
    bool trace = true;
    switch (m_lastOutcome) {
        case PcscCalls::Outcome::NoAnswer: {
            char bound[48];
            std::snprintf(bound, sizeof(bound), "no answer within %.1f s",
                          static_cast<double>(m_calls.Bound().count()) / 1000.0);
            m_nErrorId = IDS_SC_NO_ANSWER;
            line += bound;
            break;
        }
        case PcscCalls::Outcome::Held:
            // Every poll of a wait comes here while the service is hung: said
            // once for each call left behind.
            m_nErrorId = IDS_SC_NO_ANSWER;
            line += "not made: " + m_calls.CallLeftBehind() + ", has not returned";
            trace = !m_bHeldTraced;
            m_bHeldTraced = true;
            break;
        case PcscCalls::Outcome::Stopped:
            m_nErrorId = IDS_USER_CANCEL;
            line += "given up: the station stops";
            break;
        case PcscCalls::Outcome::Answered: {
            m_nErrorId = SC_ErrorTextId(result);
            char code[32];
            std::snprintf(code, sizeof(code), "PC/SC 0x%08X", static_cast<uint32_t>(result));
            line += code;
            break;
        }
    }
    m_strError = std::string(LoadText(m_nErrorId));
    line += ": " + m_strError;
    if (trace) {
        TraceLine("CSCDev", LOG_CAT_MP, "%s\n", line.c_str());
    }
    // The first failure is the reason; the calls after it (the end of the
    // transaction, the release) fail for the same cause.
    if (m_nFailureId == 0) {
        m_lFailureCode = result;
        m_nFailureId = m_nErrorId;
        m_strFailure = std::move(line);
    }
    return false;
}

bool CSCDev::IsContextLost() const {
    return m_nFailureId != 0 && m_lastOutcome == PcscCalls::Outcome::Answered &&
           HandleGone(m_lFailureCode);
}

bool CSCDev::IsServiceFailure() const {
    if (m_nFailureId == 0) {
        return false;
    }
    if (m_nFailureId == IDS_SC_NO_ANSWER) {
        return true;
    }
    switch (static_cast<uint32_t>(m_lFailureCode)) {
        case SCARD_E_NO_SERVICE:
        case SCARD_E_SERVICE_STOPPED:
        case SCARD_F_COMM_ERROR:
        case SCARD_F_INTERNAL_ERROR:
        case SCARD_E_NO_MEMORY:
            return true;
        default:
            return false;
    }
}

LONG CSCDev::Call(const char* name, std::function<LONG()> call, std::function<void()> releaseOwn) {
    const PcscCalls::Result r = m_calls.Run(name, std::move(call));
    m_lastOutcome = r.outcome;
    if (r.outcome == PcscCalls::Outcome::NoAnswer || r.outcome == PcscCalls::Outcome::Stopped) {
        // The call holds the context (pcsc-lite makes the calls of a context
        // one after the other) and the card: both are its to give back once
        // it returns; the worker starts again with none.
        m_bHeldTraced = false;
        const PcscApi* api = &m_api;
        m_calls.AfterCallLeftBehind([api, own = std::move(releaseOwn), card = m_hCard,
                                     context = m_hContext, transaction = m_bInTransaction] {
            if (own) {
                own();
            }
            if (transaction) {
                api->EndTransaction(card, SCARD_LEAVE_CARD);
            }
            if (card != 0) {
                api->Disconnect(card, SCARD_LEAVE_CARD);
            }
            if (context != 0) {
                api->ReleaseContext(context);
            }
        });
        m_hCard = 0;
        m_hContext = 0;
        m_bInTransaction = false;
    }
    return r.code;
}

void CSCDev::DisconnectCard() {
    if (m_hCard == 0) {
        return;
    }
    const PcscApi* api = &m_api;
    const LONG done = Call("SCardDisconnect", [api, card = m_hCard] {
        return api->Disconnect(card, SCARD_LEAVE_CARD);
    });
    // A handle the service no longer knows has nothing left to give back.
    if (Check(done, "SCardDisconnect") || HandleGone(done)) {
        m_hCard = 0;
    }
}

int32_t CSCDev::SC_Cleanup() {
    DisconnectCard();
    if (m_hContext == 0) {
        return 1;
    }
    const PcscApi* api = &m_api;
    const LONG done = Call("SCardReleaseContext",
                           [api, context = m_hContext] { return api->ReleaseContext(context); });
    if (Check(done, "SCardReleaseContext") || HandleGone(done)) {
        m_hContext = 0;
    }
    return 1;
}

int32_t CSCDev::SC_EstablishContext() {
    const PcscApi* api = &m_api;
    const auto context = std::make_shared<SCARDCONTEXT>(0);
    if (Check(Call(
                  "SCardEstablishContext",
                  [api, context] {
                      return api->EstablishContext(SCARD_SCOPE_USER, nullptr, nullptr,
                                                   context.get());
                  },
                  [api, context] {
                      if (*context != 0) {
                          api->ReleaseContext(*context);
                      }
                  }),
              "SCardEstablishContext")) {
        m_hContext = *context;
        return 1;
    }
    return 0;
}

int32_t CSCDev::SC_Init() {
    SC_Cleanup();
    SC_EstablishContext();
    return 1;
}

int32_t CSCDev::SC_FindReader() {
    const PcscApi* api = &m_api;
    const SCARDCONTEXT context = m_hContext;
    const auto length = std::make_shared<DWORD>(0);
    if (!Check(Call("SCardListReaders",
                    [api, context, length] {
                        return api->ListReaders(context, nullptr, nullptr, length.get());
                    }),
               "SCardListReaders")) {
        return 0;
    }
    const auto buffer = std::make_shared<std::vector<char>>(*length + 2, '\0');
    if (!Check(Call("SCardListReaders",
                    [api, context, buffer, length] {
                        return api->ListReaders(context, nullptr, buffer->data(), length.get());
                    }),
               "SCardListReaders")) {
        return 0;
    }
    const std::vector<char> list = *buffer;
    m_strError = "Detect Korvane Card Reader Fail!";
    // A multi-string: names ended by a zero each, the list by an empty one.
    std::vector<std::string> names;
    for (const char* name = list.data(); *name != '\0'; name += names.back().size() + 1) {
        names.emplace_back(name);
    }
    const auto qualifies = [](const std::string& name) {
        for (const std::string_view part : kReaderNames) {
            if (name.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    // With several smart-card readers on the station, each worker takes the
    // one of its own reader device, never another worker's card.
    if (m_dwChannel != 0) {
        for (const std::string& name : names) {
            if (qualifies(name) && IsOnChannel(name)) {
                m_strReader = name;
                return 1;
            }
            if (m_lastOutcome != PcscCalls::Outcome::Answered) {
                return 0;  // the service did not answer: no reader to choose
            }
        }
    }
    if (!m_strSerial.empty()) {
        const std::string tag = "(" + m_strSerial + ")";
        for (const std::string& name : names) {
            if (qualifies(name) && name.find(tag) != std::string::npos) {
                m_strReader = name;
                return 1;
            }
        }
    }
    for (const std::string& name : names) {
        m_strReader = name;
        if (qualifies(name)) {
            if ((m_dwChannel != 0 || !m_strSerial.empty()) && m_strFallbackTraced != name) {
                m_strFallbackTraced = name;
                TraceLine("CSCDev::SC_FindReader", LOG_CAT_MP,
                          "no reader is on channel 0x%08X or names serial (%s); using %s\n",
                          static_cast<uint32_t>(m_dwChannel), m_strSerial.c_str(), name.c_str());
            }
            return 1;
        }
    }
    return 0;
}

bool CSCDev::IsOnChannel(const std::string& reader) {
    const PcscApi* api = &m_api;
    const auto opened = std::make_shared<std::pair<SCARDHANDLE, DWORD>>(0, 0);
    const LONG connected = Call(
        "SCardConnect",
        [api, context = m_hContext, reader, opened] {
            return api->Connect(context, reader.c_str(), SCARD_SHARE_DIRECT, 0, &opened->first,
                                &opened->second);
        },
        [api, opened] {
            if (opened->first != 0) {
                api->Disconnect(opened->first, SCARD_LEAVE_CARD);
            }
        });
    if (connected != SCARD_S_SUCCESS) {
        if (m_lastOutcome != PcscCalls::Outcome::Answered) {
            Check(connected, "SCardConnect (direct) to " + reader);
        }
        return false;
    }
    const SCARDHANDLE handle = opened->first;
    const auto value = std::make_shared<std::array<uint8_t, 8>>();
    const auto length = std::make_shared<DWORD>(static_cast<DWORD>(value->size()));
    const LONG got = Call(
        "SCardGetAttrib",
        [api, handle, value, length] {
            return api->GetAttrib(handle, SCARD_ATTR_CHANNEL_ID, value->data(), length.get());
        },
        [api, handle] { api->Disconnect(handle, SCARD_LEAVE_CARD); });
    if (m_lastOutcome != PcscCalls::Outcome::Answered) {
        Check(got, "SCardGetAttrib of " + reader);
        return false;
    }
    Call("SCardDisconnect", [api, handle] { return api->Disconnect(handle, SCARD_LEAVE_CARD); });
    if (got != SCARD_S_SUCCESS || *length != 4) {
        return false;
    }
    // A DWORD in the host's byte order.
    uint32_t channel = 0;
    std::memcpy(&channel, value->data(), sizeof(channel));
    return channel == m_dwChannel;
}

int32_t CSCDev::SC_Connect() {
    // A wait connects once per poll: the connection of the poll before goes
    // first, so pcscd is not left holding one per poll.
    DisconnectCard();
    const PcscApi* api = &m_api;
    const auto opened = std::make_shared<std::pair<SCARDHANDLE, DWORD>>(0, 0);
    if (!Check(Call(
                   "SCardConnect",
                   [api, context = m_hContext, reader = m_strReader, opened] {
                       return api->Connect(context, reader.c_str(), SCARD_SHARE_SHARED,
                                           SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &opened->first,
                                           &opened->second);
                   },
                   [api, opened] {
                       if (opened->first != 0) {
                           api->Disconnect(opened->first, SCARD_LEAVE_CARD);
                       }
                   }),
               "SCardConnect to " + m_strReader)) {
        return 0;
    }
    m_hCard = opened->first;
    m_dwProtocol = opened->second;
    return 1;
}

int32_t CSCDev::SC_Reconnect() {
    if (m_hCard == 0) {
        return 0;
    }
    const PcscApi* api = &m_api;
    const auto protocol = std::make_shared<DWORD>(0);
    if (!Check(Call("SCardReconnect",
                    [api, card = m_hCard, protocol] {
                        return api->Reconnect(card, SCARD_SHARE_SHARED,
                                              SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                                              SCARD_LEAVE_CARD, protocol.get());
                    }),
               "SCardReconnect")) {
        return 0;
    }
    m_dwProtocol = *protocol;
    return 1;
}

LONG CSCDev::BeginTransaction() {
    const PcscApi* api = &m_api;
    const SCARDHANDLE card = m_hCard;
    const LONG begun = Call(
        "SCardBeginTransaction", [api, card] { return api->BeginTransaction(card); },
        [api, card] { api->EndTransaction(card, SCARD_LEAVE_CARD); });
    m_bInTransaction = begun == SCARD_S_SUCCESS;
    return begun;
}

LONG CSCDev::EndTransaction() {
    const PcscApi* api = &m_api;
    const LONG ended = Call("SCardEndTransaction", [api, card = m_hCard] {
        return api->EndTransaction(card, SCARD_LEAVE_CARD);
    });
    m_bInTransaction = false;
    return ended;
}

LONG CSCDev::Transmit(const std::vector<uint8_t>& command, std::vector<uint8_t>& response,
                      size_t capacity) {
    // Both buffers belong to the call: it may write its answer after the
    // worker has given up on it.
    struct Buffers {
        std::vector<uint8_t> command, response;
        DWORD length = 0;
    };
    const auto b = std::make_shared<Buffers>();
    b->command = command;
    b->response.assign(capacity, 0);
    b->length = static_cast<DWORD>(capacity);
    const PcscApi* api = &m_api;
    // Sent with the header of the protocol the connection agreed on.
    const LONG sent = Call("SCardTransmit", [api, card = m_hCard, pci = SendPci(), b] {
        return api->Transmit(card, pci, b->command.data(), static_cast<DWORD>(b->command.size()),
                             nullptr, b->response.data(), &b->length);
    });
    response.clear();
    if (sent == SCARD_S_SUCCESS) {
        response.assign(b->response.begin(),
                        b->response.begin() + std::min<size_t>(b->length, capacity));
    }
    return sent;
}

const SCARD_IO_REQUEST* CSCDev::SendPci() const {
    // A card whose answer to reset offers only T=1 refuses commands sent
    // with the T=0 header (SCARD_E_PROTO_MISMATCH).
    switch (m_dwProtocol) {
        case SCARD_PROTOCOL_T1:
            return SCARD_PCI_T1;
        case SCARD_PROTOCOL_RAW:
            return SCARD_PCI_RAW;
        default:
            return SCARD_PCI_T0;
    }
}

const char* CSCDev::ProtocolName() const {
    switch (m_dwProtocol) {
        case SCARD_PROTOCOL_T1:
            return "T=1";
        case SCARD_PROTOCOL_RAW:
            return "raw";
        default:
            return "T=0";
    }
}

}  // namespace qmv
