// The serial mode text: how the RS-232 settings become it, how it is read,
// and the terminal settings it stands for.

#include <gtest/gtest.h>
#include <termios.h>

#include <optional>
#include <string>

#include "config/QmvRs232Dlg.h"
#include "io/ComMode.h"

namespace qmv {
namespace {

TEST(ComMode, BuiltFromTheSettings) {
    struct Case {
        const char* baud;
        const char* parity;
        const char* data;
        const char* stop;
        int32_t flow;
        const char* mode;
    };
    const Case cases[] = {
        {"9600", "No Parity", "8", "1", 0, "9600,n,8,1"},
        {"9600", "Even", "8", "1", 1, "9600,e,8,1,x"},
        {"19200", "ODD", "7", "2", 2, "19200,o,7,2,p"},
        {"115200", "Mark", "5", "1.5", 0, "115200,m,5,1.5"},
        {"56000", "space", "6", "1", 3, "56000,s,6,1"},  // an unknown flow control adds nothing
        {"9600", "", "8", "1", 0, "9600,,8,1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        CQmvRs232Dlg rs;
        rs.m_strBaudrate = c.baud;
        rs.m_strParity = c.parity;
        rs.m_strDataSize = c.data;
        rs.m_strStopBit = c.stop;
        rs.m_nFlowCtrl = c.flow;
        EXPECT_EQ(BuildComMode(rs), c.mode);
    }
    EXPECT_EQ(BuildComMode(CQmvRs232Dlg{}), "9600,n,8,1");
}

TEST(ComMode, ReadBack) {
    struct Case {
        const char* text;
        std::optional<ComMode> mode;
    };
    const Case cases[] = {
        {"9600,n,8,1", ComMode{9600, 'n', 8, 1, 0}},
        {"9600,E,8,1,X", ComMode{9600, 'e', 8, 1, 'x'}},
        {"19200,o,7,2,p", ComMode{19200, 'o', 7, 2, 'p'}},
        {"110,m,5,1.5", ComMode{110, 'm', 5, 2, 0}},
        {"256000,s,6,1", ComMode{256000, 's', 6, 1, 0}},
        {"9600,,8,1", std::nullopt},
        {"9600,n,8", std::nullopt},
        {"9600,n,8,1,x,p", std::nullopt},
        {"0,n,8,1", std::nullopt},
        {"96oo,n,8,1", std::nullopt},
        {"9600,q,8,1", std::nullopt},
        {"9600,no,8,1", std::nullopt},
        {"9600,n,9,1", std::nullopt},
        {"9600,n,4,1", std::nullopt},
        {"9600,n,8,3", std::nullopt},
        {"9600,n,8,1,r", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseComMode(c.text), c.mode);
    }
}

TEST(ComMode, TerminalSettings) {
    struct Case {
        const char* text;
        tcflag_t size;
        tcflag_t parity;  // PARENB, PARODD, CMSPAR as set
        bool twoStopBits;
        bool xonXoff;
        bool rtsCts;
    };
    const Case cases[] = {
        {"9600,n,8,1", CS8, 0, false, false, false},
        {"9600,e,7,1,x", CS7, PARENB, false, true, false},
        {"9600,o,6,2,p", CS6, PARENB | PARODD, true, false, true},
        {"9600,m,5,1.5", CS5, PARENB | PARODD | CMSPAR, true, false, false},
        {"9600,s,8,1", CS8, PARENB | CMSPAR, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Start from a cooked terminal with every flag the mode must clear.
        termios t{};
        t.c_iflag = ICRNL | IXON | IXANY | INPCK;
        t.c_oflag = OPOST | ONLCR;
        t.c_lflag = ECHO | ICANON | ISIG;
        t.c_cflag = CS8 | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
        t.c_cc[VMIN] = 1;
        ApplyComMode(*ParseComMode(c.text), t);
        EXPECT_EQ(t.c_cflag & CSIZE, c.size);
        EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CMSPAR), c.parity);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStopBits);
        EXPECT_EQ((t.c_iflag & (IXON | IXOFF)) == (IXON | IXOFF), c.xonXoff);
        EXPECT_EQ((t.c_iflag & (IXON | IXOFF)) == 0, !c.xonXoff);
        EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.rtsCts);
        // Raw, receiver on, modem lines ignored, reads return at once.
        EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), CREAD | CLOCAL);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG), 0u);
        EXPECT_EQ(t.c_iflag & (ICRNL | IXANY | INPCK), 0u);
        EXPECT_EQ(t.c_cc[VMIN], 0);
        EXPECT_EQ(t.c_cc[VTIME], 0);
    }
}

TEST(ComMode, SpeedConstants) {
    EXPECT_EQ(StandardSpeed(110), B110);
    EXPECT_EQ(StandardSpeed(9600), B9600);
    EXPECT_EQ(StandardSpeed(115200), B115200);
    // The dialog's rates that the terminal interface has no name for.
    for (const uint32_t odd : {56000u, 128000u, 256000u, 9601u}) {
        EXPECT_EQ(StandardSpeed(odd), B0) << odd;
    }
}

}  // namespace
}  // namespace qmv
