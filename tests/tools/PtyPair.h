#pragma once

// A pseudo-terminal pair standing in for a serial line, for the tests of the
// robot thread and the end-to-end runs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace qmv::test {

// A pseudo-terminal pair: the station writes to the slave as to a serial
// port, the test reads the wire on the master. The test keeps a slave
// descriptor of its own, opened before the station's, so the line stays up
// between the station's opens and the port's settings can be read back.
class Pty {
public:
    Pty() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(master_, 0);
        EXPECT_EQ(::grantpt(master_), 0);
        EXPECT_EQ(::unlockpt(master_), 0);
        char name[128] = "";
        EXPECT_EQ(::ptsname_r(master_, name, sizeof(name)), 0);
        slaveName_ = name;
        slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(slave_, 0);
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~Pty() {
        ::close(slave_);
        ::close(master_);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    const std::string& SlaveName() const { return slaveName_; }
    int Slave() const { return slave_; }
    int Master() const { return master_; }

    // The port's settings as the terminal keeps them.
    termios Attributes() const {
        termios t{};
        EXPECT_EQ(::tcgetattr(slave_, &t), 0);
        return t;
    }

    // Reads from the wire until `count` bytes have come (or a bound far
    // beyond any delivery has passed), then whatever else is already there.
    std::vector<uint8_t> Read(size_t count) {
        std::vector<uint8_t> got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (got.size() < count && std::chrono::steady_clock::now() < end) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                Drain(got);
            }
        }
        Drain(got);
        return got;
    }
    // What is on the wire now.
    std::vector<uint8_t> ReadNow() {
        std::vector<uint8_t> got;
        Drain(got);
        return got;
    }
    // Sends bytes from the line equipment's side (XON, XOFF).
    void Send(uint8_t byte) { EXPECT_EQ(::write(master_, &byte, 1), 1); }

private:
    void Drain(std::vector<uint8_t>& got) {
        uint8_t buf[256];
        for (;;) {
            const ssize_t n = ::read(master_, buf, sizeof(buf));
            if (n <= 0) {
                return;
            }
            got.insert(got.end(), buf, buf + n);
        }
    }

    int master_ = -1;
    int slave_ = -1;
    std::string slaveName_;
};

}  // namespace qmv::test
