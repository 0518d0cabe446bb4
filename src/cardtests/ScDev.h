#pragma once

#include <winscard.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cardtests/PcscCalls.h"

namespace qmv {

// The PC/SC calls the smart-card tests make, as a table so that a test can
// put a card of its own behind them. System() is the system's PC/SC service
// (pcsc-lite's client library talking to pcscd).
struct PcscApi {
    LONG (*EstablishContext)(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT);
    LONG (*ReleaseContext)(SCARDCONTEXT);
    LONG (*ListReaders)(SCARDCONTEXT, LPCSTR, LPSTR, LPDWORD);
    LONG (*Connect)(SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE, LPDWORD);
    LONG (*Disconnect)(SCARDHANDLE, DWORD);
    LONG (*BeginTransaction)(SCARDHANDLE);
    LONG (*EndTransaction)(SCARDHANDLE, DWORD);
    LONG(*Transmit)
    (SCARDHANDLE, const SCARD_IO_REQUEST*, LPCBYTE, DWORD, SCARD_IO_REQUEST*, LPBYTE, LPDWORD);
    LONG (*GetAttrib)(SCARDHANDLE, DWORD, LPBYTE, LPDWORD);
    LONG (*Reconnect)(SCARDHANDLE, DWORD, DWORD, DWORD, LPDWORD);

    static const PcscApi& System();
};

// The reader's own USB device, as PC/SC names a reader's channel
// (SCARD_ATTR_CHANNEL_ID): 0x0020 (USB) in the upper half, bus and address
// below. 0 when either is unknown.
uint32_t UsbChannelId(int bus, int address);

// The string-table text of a PC/SC result: the SCARD_F_, SCARD_E_ and
// SCARD_W_ codes one to one (42601 ... 42658), 0 "No error was encountered."
// (42648), anything else "No error info." (42600).
uint32_t SC_ErrorTextId(LONG code);

// The text of a PC/SC call that did not answer within its bound: "The smart
// card resource manager did not answer in time." (46260).
inline constexpr uint32_t IDS_SC_NO_ANSWER = 46260;

// One worker's PC/SC state: the context, the connected card, the reader it
// chose and the last error. Every operation returns non-zero on success; a
// failed PC/SC call records its error. Every call is made with a bound
// (PcscCalls): one that does not answer in time, or is under way when the
// station stops, fails, and the context and card are then given up to it
// (released once it returns); the next operation makes a new context.
class CSCDev {
public:
    explicit CSCDev(const PcscApi& api = PcscApi::System(),
                    std::chrono::milliseconds bound = PcscCalls::kDefaultBound)
        : m_api(api), m_calls(bound) {}
    CSCDev(const CSCDev&) = delete;
    CSCDev& operator=(const CSCDev&) = delete;
    ~CSCDev() { SC_Cleanup(); }

    // SC_Cleanup, then a new context (user scope); 1 even when that fails.
    int32_t SC_Init();
    // Disconnects the card (left in place) and releases the context; each
    // handle is forgotten only when its call succeeded, or when the service
    // no longer knows it. Always 1.
    int32_t SC_Cleanup();
    // A new context without the cleanup first (the record of a failure only).
    int32_t SC_EstablishContext();
    // Chooses the reader among those whose name holds "Generic", "Korvane" or
    // "DUNMERE", so that each worker tests the card of its own reader device:
    // the one whose channel is that device's USB bus and address, else the
    // one whose name carries the device's serial number in parentheses (as
    // pcscd names CCID readers), else the first of them (traced).
    int32_t SC_FindReader();
    // The worker's reader device: its USB serial number (empty: unknown) and
    // channel (UsbChannelId; 0: unknown).
    void SetReaderDevice(std::string serial, uint32_t channel) {
        m_strSerial = std::move(serial);
        m_dwChannel = channel;
    }
    // Connects to the card in the chosen reader (shared, T=0 or T=1); the
    // protocol the card and the reader agreed on is kept for every command.
    int32_t SC_Connect();
    // Connects again to a card that was reset (by another program) since
    // the connection was made, leaving it as it is; the protocol may change.
    int32_t SC_Reconnect();
    // The protocol header of a command on the connection: that of the
    // protocol in use (T=0 until a connection says otherwise).
    const SCARD_IO_REQUEST* SendPci() const;
    // The protocol in use as a trace names it: "T=0", "T=1", "raw".
    const char* ProtocolName() const;

    // The calls of the commands on the connected card: a transaction's
    // begin and end (leaving the card), and one command whose answer goes
    // into `response` (at most `capacity` bytes). Their results, unchecked.
    LONG BeginTransaction();
    LONG EndTransaction();
    LONG Transmit(const std::vector<uint8_t>& command, std::vector<uint8_t>& response,
                  size_t capacity);

    // Records a PC/SC result (and its text id); false for a failure. The
    // trace names the call (`what`, if given) and the reason. A result of a
    // call that did not answer is recorded as "did not answer" (46260).
    bool Check(LONG result, std::string_view what = {});

    // The station's stop flag: a call under way when it is set is given up.
    void SetStopCheck(std::function<bool()> isStopRequested) {
        m_calls.SetStopCheck(std::move(isStopRequested));
    }
    // Whether the last call did not answer in time, or was not made because
    // an earlier one has not returned.
    bool NoAnswer() const {
        return m_lastOutcome == PcscCalls::Outcome::NoAnswer ||
               m_lastOutcome == PcscCalls::Outcome::Held;
    }
    // The first failed call since ForgetFailure: its text id (0: none), and
    // what the trace said of it (the call and its target, the code, the
    // text). Not touched by the error texts of a reader search or a card's
    // status bytes.
    uint32_t FailureId() const { return m_nFailureId; }
    const std::string& FailureText() const { return m_strFailure; }
    void ForgetFailure() {
        m_nFailureId = 0;
        m_strFailure.clear();
    }
    // Whether that failure says the service no longer knows the context or
    // the card (it was restarted, or is gone): they are to be made anew.
    bool IsContextLost() const;
    // Whether that failure is the service's rather than the card's: it did
    // not answer, is not running or has shut down, or the connection to it
    // broke.
    bool IsServiceFailure() const;
    // The bounded calls: whether one was left behind.
    const PcscCalls& Calls() const { return m_calls; }

    SCARDCONTEXT Context() const { return m_hContext; }
    SCARDHANDLE Card() const { return m_hCard; }
    DWORD ActiveProtocol() const { return m_dwProtocol; }
    const std::string& ReaderName() const { return m_strReader; }
    uint32_t ErrorId() const { return m_nErrorId; }
    const std::string& ErrorText() const { return m_strError; }
    void SetErrorText(std::string text) { m_strError = std::move(text); }

private:
    // Makes one PC/SC call with the bound. `call` owns everything it
    // touches; `releaseOwn` gives back what the call itself opens, should
    // it be left behind and return later.
    LONG Call(const char* name, std::function<LONG()> call, std::function<void()> releaseOwn = {});
    // Leaves the card in place; the handle is forgotten when that worked.
    void DisconnectCard();
    // Whether the reader's channel is the worker's device (a direct
    // connection, no card needed).
    bool IsOnChannel(const std::string& reader);

    const PcscApi& m_api;
    PcscCalls m_calls;
    PcscCalls::Outcome m_lastOutcome = PcscCalls::Outcome::Answered;
    bool m_bInTransaction = false;
    bool m_bHeldTraced = false;  // a call not made for the one left behind was traced
    LONG m_lFailureCode = 0;
    uint32_t m_nFailureId = 0;
    std::string m_strFailure;
    SCARDCONTEXT m_hContext = 0;
    SCARDHANDLE m_hCard = 0;
    DWORD m_dwProtocol = 0;
    std::string m_strReader;
    std::string m_strSerial;
    DWORD m_dwChannel = 0;
    std::string m_strFallbackTraced;  // the last fallback choice traced
    uint32_t m_nErrorId = 0;
    std::string m_strError;
};

}  // namespace qmv
