// The simulated line under the station's own faults: a station killed while
// its auto operator was plugging or unplugging a reader, and a line that
// refuses the operator's hands.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "E2eSupport.h"

namespace qmv::e2e {
namespace {

using SimLine = Line;

// After a kill -9 in the middle of a plug or an unplug (or what a killed
// station of an older build left: a reader the line still counts whose node
// is gone, a reader folder without its state), the next station on the line
// tests its readers as ever.
TEST_F(SimLine, AStationKilledWhileItsOperatorPluggedOrUnpluggedLeavesALineThatWorks) {
    const struct {
        const char* name;
        const char* killAt;  // the moment of the operator's plug or unplug; "" for none
    } cases[] = {
        {"left by an older build", ""},
        {"killed in an unplug", "unplug:state"},
        {"killed in a plug", "plug:node"},
    };
    cards_ = "";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(World());
        MakeWorld(4);
        Configure(3, "", "WaitTime=60\r\n");
        if (*c.killAt != '\0') {
            ::setenv("QMV_SIM_KILL_AT", c.killAt, 1);
            const Finished killed = Run({"--auto-operator", "good", "--max-readers", "3"});
            ::unsetenv("QMV_SIM_KILL_AT");
            ASSERT_EQ(killed.signal, SIGKILL) << killed.out << killed.err;
        } else {
            Plug(1);  // r1, then its node goes without it
            fs::remove_all(World() + "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1");
            fs::create_directories(World() + "/readers/r2/cards");  // never given a state
        }
        const Finished r = Run({"--auto-operator", "good", "--max-readers", "3"});
        ASSERT_FALSE(r.timedOut) << r.out;
        EXPECT_EQ(Count(r.out, "--- Test Pass. ---"), 3u) << r.out;
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out.find("The auto operator cannot"), std::string::npos) << r.out;
    }
}

// A port the operator must use holds another device: that position waits
// for a reader there (the others test theirs), and the operator says once
// why none comes.
TEST_F(SimLine, TheOperatorSaysWhenTheLineRefusesItsHands) {
    MakeWorld(4);
    Sim({"plug", World(), "--hub", "1", "--port", "1", "--usb-device", "0bda:8153"});
    cards_ = "";
    Configure(3, "", "WaitTime=60\r\n");
    const Finished r = Run({"--auto-operator", "good", "--max-readers", "3", "--duration", "30"});
    ASSERT_FALSE(r.timedOut) << r.out;
    EXPECT_EQ(Count(r.out, "--- Test Pass. ---"), 3u) << r.out;
    EXPECT_EQ(Count(r.out, "[0]  --- Test Pass. ---"), 0u) << r.out;
    EXPECT_EQ(Count(r.out,
                    "The auto operator cannot plug a reader into hub 1 port 1: hub 1 port 1 "
                    "is taken by USB device 0bda:8153"),
              1u)
        << r.out;
}

}  // namespace
}  // namespace qmv::e2e
