// The serial port on a pseudo-terminal pair: the bytes on the wire, the
// settings the port keeps, what is refused, exclusive use and the write
// time-out under flow control.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "IoTestSupport.h"
#include "io/ComPort.h"
#include "io/SerialSpeed.h"

namespace qmv::iotest {
namespace {

using test::Eventually;
using test::ScopedScale;

bool Writable(int fd) {
    pollfd p{fd, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
}

TEST(ComPort, DevicesOfComNumbers) {
    EXPECT_EQ(ComPortDevice(1), "/dev/ttyS0");
    EXPECT_EQ(ComPortDevice(3), "/dev/ttyS2");
    EXPECT_EQ(ComPortDevice(12), "/dev/ttyS11");
    EXPECT_EQ(ComPortDevice(0), "");
    EXPECT_EQ(ComPortDevice(-1), "");
}

TEST(ComPort, EveryByteReachesTheWireAsItIs) {
    Pty pty;
    CComPort port;
    ASSERT_EQ(port.Open(pty.SlaveName(), "9600,n,8,1"), 1);
    // Line ends, flow-control characters and the extremes pass untranslated.
    const std::vector<uint8_t> bytes = {0x01, 0x04, 0x0A, 0x0D, 0x11, 0x13, 0x00, 0xFF};
    for (const uint8_t b : bytes) {
        EXPECT_EQ(port.WriteByte(b), 1u) << int(b);
    }
    EXPECT_EQ(pty.Read(bytes.size()), bytes);
}

// A pseudo-terminal keeps speed, stop bits, the parity kind bits and flow
// control as set, but always reports 8 data bits and no parity enable, so
// those two are checked on the settings the port is given (ComMode tests).
TEST(ComPort, ThePortKeepsTheModeOfItsText) {
    struct Case {
        const char* mode;
        uint32_t baud;
        tcflag_t parityKind;  // PARODD, CMSPAR
        bool twoStopBits;
        bool xonXoff;
        bool rtsCts;
    };
    const Case cases[] = {
        {"9600,n,8,1", 9600, 0, false, false, false},
        {"19200,e,7,2,x", 19200, 0, true, true, false},
        {"115200,o,8,1,p", 115200, PARODD, false, false, true},
        {"1200,m,5,1.5", 1200, PARODD | CMSPAR, true, false, false},
        {"56000,s,8,1,x", 56000, CMSPAR, false, true, false},
        {"256000,n,8,2,p", 256000, 0, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Pty pty;
        CComPort port;
        ASSERT_EQ(port.Open(pty.SlaveName(), c.mode), 1);
        const termios t = pty.Attributes();
        EXPECT_EQ(ReadBaudrateNumber(pty.Slave()), c.baud);
        if (StandardSpeed(c.baud) != B0) {
            EXPECT_EQ(::cfgetospeed(&t), StandardSpeed(c.baud));
            EXPECT_EQ(::cfgetispeed(&t), StandardSpeed(c.baud));
        }
        EXPECT_EQ(t.c_cflag & (PARODD | CMSPAR), c.parityKind);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStopBits);
        EXPECT_EQ((t.c_iflag & (IXON | IXOFF)) == (IXON | IXOFF), c.xonXoff);
        EXPECT_EQ((t.c_iflag & (IXON | IXOFF)) == 0, !c.xonXoff);
        EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.rtsCts);
        EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), CLOCAL | CREAD);
    }
}

TEST(ComPort, OpensNothingButATerminal) {
    TempDir dir;
    WriteFile(dir.File("file"), "x");
    ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
    Pty pty;
    using Cause = ComOpenError::Cause;
    struct Case {
        std::string device;
        const char* mode;
        Cause cause;
    };
    const Case cases[] = {
        {"", "9600,n,8,1", Cause::NoDevice},
        {dir.File("missing"), "9600,n,8,1", Cause::Missing},
        {dir.File("file") + "/below", "9600,n,8,1", Cause::Missing},
        {dir.File("file"), "9600,n,8,1", Cause::NotCharDevice},
        {dir.Path(), "9600,n,8,1", Cause::NotCharDevice},
        {dir.File("fifo"), "9600,n,8,1", Cause::NotCharDevice},
        {"/dev/null", "9600,n,8,1", Cause::NotTerminal},  // a character device, not a terminal
        {pty.SlaveName(), "9600,n,8", Cause::BadMode},    // a terminal, a mode text it cannot take
        {pty.SlaveName(), "9600,e,8,1,q", Cause::BadMode},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device + " " + c.mode);
        CComPort port;
        EXPECT_EQ(port.Open(c.device, c.mode), 0);
        EXPECT_FALSE(port.IsOpen());
        EXPECT_EQ(port.WriteByte(0x01), 0u);
        EXPECT_EQ(port.LastError().cause, c.cause);
    }
    // A FIFO that were opened would now have a reader and a writer; it was
    // never opened, so nothing reads it.
    const int fd = ::open(dir.File("fifo").c_str(), O_WRONLY | O_NONBLOCK);
    EXPECT_LT(fd, 0);
    if (fd >= 0) {
        ::close(fd);
    }
    // Nothing reached the line.
    EXPECT_TRUE(pty.ReadNow().empty());
}

// What the operator reads for each cause: the device and what to do.
TEST(ComPort, EveryFailureNamesTheDeviceAndTheReason) {
    using Cause = ComOpenError::Cause;
    const auto error = [](Cause cause, int err = 0) {
        ComOpenError e;
        e.cause = cause;
        e.error = err;
        e.mode = "9600,n,8,1";
        return e;
    };
    ComOpenError notInGroup = error(Cause::NoPermission, EACCES);
    notInGroup.group = "dialout";
    ComOpenError inGroup = notInGroup;
    inGroup.inGroup = true;
    ComOpenError heldBy = error(Cause::InUse, EWOULDBLOCK);
    heldBy.holder = "process 77 (qmv)";
    const struct {
        ComOpenError error;
        std::string text;
    } cases[] = {
        {error(Cause::None), ""},
        {error(Cause::Missing, ENOENT), "/dev/ttyS2 does not exist"},
        {notInGroup,
         "/dev/ttyS2 may not be opened: the port belongs to the group dialout, which this "
         "station does not run in (add the user to the group and log in again)"},
        {inGroup, "/dev/ttyS2 may not be opened: Permission denied"},
        {heldBy, "/dev/ttyS2 is held by another station or program (process 77 (qmv))"},
        {error(Cause::InUse, EBUSY), "/dev/ttyS2 is held by another station or program"},
        {error(Cause::ModeRefused, EINVAL),
         "/dev/ttyS2 does not take the mode 9600,n,8,1: Invalid argument"},
        {error(Cause::OpenFailed, EIO), "/dev/ttyS2 cannot be opened: Input/output error"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DescribeComOpenError("/dev/ttyS2", c.error), c.text);
    }
}

TEST(ComPort, OnlyOneHolderAtATime) {
    Pty pty;
    CComPort first;
    CComPort second;
    ASSERT_EQ(first.Open(pty.SlaveName(), "9600,n,8,1"), 1);
    EXPECT_EQ(second.Open(pty.SlaveName(), "9600,n,8,1"), 0);
    EXPECT_EQ(second.LastError().cause, ComOpenError::Cause::InUse);
    EXPECT_EQ(second.LastError().holder.rfind("process " + std::to_string(::getpid()), 0), 0u)
        << second.LastError().holder;
    first.Close();
    EXPECT_FALSE(first.IsOpen());
    EXPECT_EQ(first.WriteByte(0x07), 0u);  // dropped while closed
    ASSERT_EQ(second.Open(pty.SlaveName(), "9600,n,8,1"), 1);
    EXPECT_EQ(second.WriteByte(0x08), 1u);
    // Opening again closes the old descriptor first.
    ASSERT_EQ(second.Open(pty.SlaveName(), "9600,n,8,1"), 1);
    EXPECT_EQ(second.WriteByte(0x09), 1u);
    EXPECT_EQ(pty.Read(2), (std::vector<uint8_t>{0x08, 0x09}));
}

TEST(ComPort, AWriteHeldBackByXoffIsGivenUp) {
    // 2000 ms of station time pass in 20 ms.
    ScopedScale scale(100.0);
    Pty pty;
    CComPort port;
    ASSERT_EQ(port.Open(pty.SlaveName(), "9600,n,8,1,x"), 1);
    pty.Send(0x13);  // XOFF from the line equipment
    ASSERT_TRUE(Eventually([&] { return !Writable(port.Handle()); }));
    EXPECT_EQ(port.WriteByte(0x02), 0u);
    pty.Send(0x11);  // XON
    ASSERT_TRUE(Eventually([&] { return Writable(port.Handle()); }));
    EXPECT_EQ(port.WriteByte(0x03), 1u);
    // The abandoned byte was never sent.
    EXPECT_EQ(pty.Read(1), std::vector<uint8_t>{0x03});
}

}  // namespace
}  // namespace qmv::iotest
