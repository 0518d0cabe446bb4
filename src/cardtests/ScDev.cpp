#include "cardtests/ScDev.h"

#include <reader.h>

#include <cstring>
#include <string_view>
#include <vector>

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
    m_nErrorId = SC_ErrorTextId(result);
    m_strError = std::string(LoadText(m_nErrorId));
    TraceLine("CSCDev", LOG_CAT_MP, "%.*s%sPC/SC 0x%08X: %s\n", static_cast<int>(what.size()),
              what.data(), what.empty() ? "" : ": ", static_cast<uint32_t>(result),
              m_strError.c_str());
    return false;
}

void CSCDev::DisconnectCard() {
    if (m_hCard != 0 && Check(m_api.Disconnect(m_hCard, SCARD_LEAVE_CARD), "SCardDisconnect")) {
        m_hCard = 0;
    }
}

int32_t CSCDev::SC_Cleanup() {
    DisconnectCard();
    if (m_hContext != 0 && Check(m_api.ReleaseContext(m_hContext), "SCardReleaseContext")) {
        m_hContext = 0;
    }
    return 1;
}

int32_t CSCDev::SC_EstablishContext() {
    SCARDCONTEXT context = 0;
    if (Check(m_api.EstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context),
              "SCardEstablishContext")) {
        m_hContext = context;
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
    DWORD length = 0;
    if (!Check(m_api.ListReaders(m_hContext, nullptr, nullptr, &length), "SCardListReaders")) {
        return 0;
    }
    std::vector<char> list(length + 2, '\0');
    if (!Check(m_api.ListReaders(m_hContext, nullptr, list.data(), &length), "SCardListReaders")) {
        return 0;
    }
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
    SCARDHANDLE handle = 0;
    DWORD protocol = 0;
    if (m_api.Connect(m_hContext, reader.c_str(), SCARD_SHARE_DIRECT, 0, &handle, &protocol) !=
        SCARD_S_SUCCESS) {
        return false;
    }
    uint8_t value[8] = {};
    DWORD length = sizeof(value);
    const LONG got = m_api.GetAttrib(handle, SCARD_ATTR_CHANNEL_ID, value, &length);
    m_api.Disconnect(handle, SCARD_LEAVE_CARD);
    if (got != SCARD_S_SUCCESS || length != 4) {
        return false;
    }
    // A DWORD in the host's byte order.
    uint32_t channel = 0;
    std::memcpy(&channel, value, sizeof(channel));
    return channel == m_dwChannel;
}

int32_t CSCDev::SC_Connect() {
    // A wait connects once per poll: the connection of the poll before goes
    // first, so pcscd is not left holding one per poll.
    DisconnectCard();
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (!Check(m_api.Connect(m_hContext, m_strReader.c_str(), SCARD_SHARE_SHARED,
                             SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol),
               "SCardConnect to " + m_strReader)) {
        return 0;
    }
    m_hCard = card;
    m_dwProtocol = protocol;
    return 1;
}

int32_t CSCDev::SC_Reconnect() {
    DWORD protocol = 0;
    if (m_hCard == 0 ||
        !Check(m_api.Reconnect(m_hCard, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                               SCARD_LEAVE_CARD, &protocol),
               "SCardReconnect")) {
        return 0;
    }
    m_dwProtocol = protocol;
    return 1;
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
