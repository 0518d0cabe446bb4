#include "io/SerialSpeed.h"

// The kernel's own terminal structures; <termios.h> must not be included here.
#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace qmv {

bool SetBaudrateNumber(int fd, uint32_t baudrate) {
    struct termios2 tio {};
    if (::ioctl(fd, TCGETS2, &tio) != 0) {
        return false;
    }
    tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    tio.c_ispeed = baudrate;
    tio.c_ospeed = baudrate;
    // A UART gives the nearest rate its clock allows, as it does for the
    // named rates; that is no failure.
    return ::ioctl(fd, TCSETS2, &tio) == 0;
}

uint32_t ReadBaudrateNumber(int fd) {
    struct termios2 tio {};
    if (::ioctl(fd, TCGETS2, &tio) != 0) {
        return 0;
    }
    return tio.c_ospeed;
}

}  // namespace qmv
