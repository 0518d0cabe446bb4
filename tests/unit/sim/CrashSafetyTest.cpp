// A process killed in the middle of a plug or an unplug (kill -9 of the tool
// or of a station whose auto operator was at it) leaves a world that holds
// together: every reader the world counts is on the bus or coming back to
// it, nothing is on the bus that the world does not count once the next plug
// or unplug has run, and every later plug works.

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>

#include <set>

#include "SimTestSupport.h"

namespace qmv::simtest {
namespace {

constexpr const char* kHubPath = "devices/pci0000:00/0000:00:14.0/usb1";

class CrashSafety : public SimTest {
protected:
    std::vector<std::string> Names(const std::string& dir) {
        std::vector<std::string> out;
        if (DIR* d = ::opendir(dir.c_str())) {
            while (const dirent* e = ::readdir(d)) {
                const std::string n = e->d_name;
                if (n != "." && n != "..") {
                    out.push_back(n);
                }
            }
            ::closedir(d);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // The USB devices on the hub's ports as the station sees them.
    std::set<std::string> NodesOnTheHub() {
        std::set<std::string> out;
        for (const std::string& n : Names(world.Sys() + "/" + kHubPath)) {
            if (n.rfind("1-", 0) == 0 && n.find(':') == std::string::npos) {
                out.insert(n);
            }
        }
        return out;
    }
    std::string ReaderOn(const JsonValue& show, int port) {
        for (size_t i = 0; i < show["readers"].Size(); ++i) {
            const JsonValue& r = show["readers"][i];
            if (r["hub"].Num() == 1 && r["port"].Num() == port) {
                return r["id"].Str();
            }
        }
        return "";
    }
    RunResult KilledAt(const std::string& moment, std::vector<std::string> args) {
        ::setenv("QMV_SIM_KILL_AT", moment.c_str(), 1);
        RunResult r = RunSim(std::move(args));
        ::unsetenv("QMV_SIM_KILL_AT");
        return r;
    }
    // Every reader the world shows is on the bus with its node and nothing
    // else is on the hub; the readers' folders hold only those readers; the
    // list of unplugged readers names each one once.
    void ExpectWhole(const std::set<std::string>& wantNodes) {
        const JsonValue show = Show(world);
        std::set<std::string> nodes;
        std::set<std::string> ids;
        for (size_t i = 0; i < show["readers"].Size(); ++i) {
            const JsonValue& r = show["readers"][i];
            ids.insert(r["id"].Str());
            const std::string path = r["path"].Str();
            ASSERT_FALSE(path.empty()) << r["id"].Str() << " is not on the bus";
            EXPECT_TRUE(std::filesystem::is_directory(world.Sys() + "/" + path)) << path;
            nodes.insert(path.substr(path.rfind('/') + 1));
        }
        EXPECT_EQ(nodes, wantNodes);
        EXPECT_EQ(NodesOnTheHub(), wantNodes);
        const std::vector<std::string> folders = Names(world.Path("readers"));
        EXPECT_EQ(std::set<std::string>(folders.begin(), folders.end()), ids);
        std::set<std::string> listed;
        for (size_t i = 0; i < show["unplugged"].Size(); ++i) {
            EXPECT_TRUE(listed.insert(show["unplugged"][i]["id"].Str()).second)
                << show["unplugged"][i]["id"].Str() << " listed twice";
        }
        for (const std::string& id : ids) {
            EXPECT_EQ(listed.count(id), 0u) << id << " is plugged and listed as unplugged";
        }
    }
};

TEST_F(CrashSafety, AKillAtAnyMomentOfAPlugOrAnUnplugLeavesAWorkingLine) {
    const struct {
        const char* moment;
        bool unplug;     // the operation killed: an unplug of port 1, else a plug into it
        bool tookPlace;  // whether the world counts it done after the kill
    } cases[] = {
        {"plug:counted", false, false}, {"plug:folder", false, true},  {"plug:node", false, true},
        {"plug:state", false, true},    {"unplug:state", true, true},  {"unplug:node", true, true},
        {"unplug:listed", true, true},  {"unplug:folder", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.moment);
        std::filesystem::remove_all(world.Dir());
        Init({"--hubs", "1", "--ports", "4"});
        if (c.unplug) {
            ASSERT_EQ(Plug(1, 1), "r1");
        }
        const RunResult killed = KilledAt(
            c.moment, {c.unplug ? "unplug" : "plug", world.Dir(), "--hub", "1", "--port", "1"});
        ASSERT_EQ(killed.signal, SIGKILL) << killed.out << killed.err;

        // The next look at the world finishes what was begun: a reader whose
        // plug was killed after it was counted comes onto the bus, one whose
        // unplug was killed after its state was put aside leaves it.
        const bool onPort1 = c.unplug != c.tookPlace;
        EXPECT_EQ(ReaderOn(Show(world), 1).empty(), !onPort1);
        ExpectWhole(onPort1 ? std::set<std::string>{"1-1"} : std::set<std::string>{});

        // The line goes on: the port is freed or taken as the world says,
        // and the next readers go in, each under a new id.
        if (onPort1) {
            Sim({"unplug", world.Dir(), "--hub", "1", "--port", "1"});
        }
        const std::string a = Plug(1, 1);
        const std::string b = Plug(1, 2);
        EXPECT_FALSE(a.empty());
        EXPECT_NE(a, b);
        EXPECT_NE(a, "r1");
        ExpectWhole({"1-1", "1-2"});
        const JsonValue show = Show(world);
        EXPECT_EQ(show["unplugged"].Size(), onPort1 || c.unplug ? 1u : 0u);
    }
}

// What a process killed during a plug or an unplug of an older build left:
// a reader whose node went first (the world shows it, the bus has lost it),
// a reader folder without its state under the next id, and a reader whose
// plug was killed after its state but before the world counted it.
TEST_F(CrashSafety, WhatAnOlderBuildLeftIsTakenOver) {
    Init({"--hubs", "1", "--ports", "4"});
    ASSERT_EQ(Plug(1, 1), "r1");
    std::filesystem::remove_all(world.Sys() + "/" + kHubPath + "/1-1");
    // A plug into the port of the lost reader finishes its unplug.
    EXPECT_EQ(Plug(1, 1), "r2");
    ExpectWhole({"1-1"});
    EXPECT_EQ(Show(world)["unplugged"][0]["id"].Str(), "r1");

    // A folder begun under the next id and never given a state.
    std::filesystem::create_directories(world.Path("readers/r3/cards"));
    { std::ofstream(world.Path("readers/r3/flash.bin")) << "half"; }
    EXPECT_EQ(Plug(1, 2), "r3");
    ExpectWhole({"1-1", "1-2"});

    // A reader with its state and node that the world never counted: it
    // keeps its id and the next plug passes over it.
    std::string conf = ReadText(world.Path("world.conf"));
    const size_t at = conf.find("next_reader=4");
    ASSERT_NE(at, std::string::npos) << conf;
    conf.replace(at, 13, "next_reader=3");
    { std::ofstream(world.Path("world.conf"), std::ios::binary) << conf; }
    EXPECT_EQ(Plug(1, 3), "r4");
    ExpectWhole({"1-1", "1-2", "1-3"});
}

}  // namespace
}  // namespace qmv::simtest
