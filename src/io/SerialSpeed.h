#pragma once

#include <cstdint>

namespace qmv {

// Rates that have no terminal speed constant (56000, 128000, 256000 of the
// RS-232 dialog) are given to the driver as a number. Kept apart from the
// terminal interface header, whose structures clash with the kernel's.

// Sets input and output speed of the open port to `baudrate`; false if the
// driver refuses.
bool SetBaudrateNumber(int fd, uint32_t baudrate);

// The port's output speed as a number (whichever way it was set); 0 if it
// cannot be read.
uint32_t ReadBaudrateNumber(int fd);

}  // namespace qmv
