#pragma once

// Pieces shared by the engine tests: recording stand-ins for the views and
// the robot thread, an operator that answers the card prompts by acting on a
// simulated world, and lines built in-process with the world model whose
// readers are reached through the simulated library and the station's own
// binding.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SimTestSupport.h"
#include "flow/MpFlowHost.h"
#include "flow/ResultCode.h"
#include "platform/DevNode.h"
#include "platform/Messages.h"
#include "platform/StationClock.h"
#include "platform/SystemPaths.h"
#include "reader/ResultMessages.h"
#include "reader/WaitTime.h"
#include "reader/ZuLib.h"
#include "sim/World.h"

namespace qmv::enginetest {

using simtest::Eventually;
using simtest::TempWorld;

// How much faster than real time the station runs in these tests: a 1024 ms
// prompt poll takes about a millisecond, a 20 s card wait 20 ms.
inline constexpr double kTimeScale = 1000.0;

// A view or thread that records what it is posted. The reaction, when set,
// runs on the poster's thread after the post is recorded, so a test can act
// at the exact moment the worker shows something.
class RecordingTarget : public PostTarget {
public:
    using Reaction = std::function<void(const Msg&)>;

    void PostMsg(Msg msg) override {
        Reaction reaction;
        {
            std::lock_guard lock(mu_);
            posts_.push_back(msg);
            reaction = reaction_;
        }
        if (reaction) {
            reaction(msg);
        }
    }
    void SetReaction(Reaction reaction) {
        std::lock_guard lock(mu_);
        reaction_ = std::move(reaction);
    }
    std::vector<Msg> Posts() const {
        std::lock_guard lock(mu_);
        return posts_;
    }
    void Clear() {
        std::lock_guard lock(mu_);
        posts_.clear();
    }
    // The wParams of one message, in order.
    std::vector<uintptr_t> Of(uint32_t message) const {
        std::vector<uintptr_t> out;
        for (const Msg& m : Posts()) {
            if (m.message == message) {
                out.push_back(m.wParam);
            }
        }
        return out;
    }
    size_t Count(uint32_t message) const { return Of(message).size(); }
    bool Has(uint32_t message, uintptr_t wParam) const {
        for (const uintptr_t w : Of(message)) {
            if (w == wParam) {
                return true;
            }
        }
        return false;
    }
    // The posts of the given messages only, as (message, wParam) pairs.
    std::vector<std::pair<uint32_t, uintptr_t>> Filtered(
        std::initializer_list<uint32_t> which) const {
        std::vector<std::pair<uint32_t, uintptr_t>> out;
        for (const Msg& m : Posts()) {
            for (const uint32_t w : which) {
                if (m.message == w) {
                    out.emplace_back(m.message, m.wParam);
                }
            }
        }
        return out;
    }

private:
    mutable std::mutex mu_;
    std::vector<Msg> posts_;
    Reaction reaction_;
};

// The step lines of a result panel: steps, tests, passes, fails, errors,
// warnings, the firmware line and the verdict.
inline std::vector<std::pair<uint32_t, uintptr_t>> StepLines(const RecordingTarget& panel) {
    return panel.Filtered({WM_RESULT_STEP, WM_RESULT_TEST, WM_RESULT_ITEM_PASS, WM_RESULT_ITEM_FAIL,
                           WM_RESULT_ERROR, WM_RESULT_WARNING, WM_RESULT_FIRMWARE,
                           WM_RESULT_CCID_ONLY, WM_RESULT_PASS, WM_RESULT_FAIL});
}

using Line = std::pair<uint32_t, uintptr_t>;

// A simulated line built in-process: hub 1 with seven ports, cards ready at
// once, the station's sysfs root and mount table pointed at it, and the
// simulated library bound into `table`.
class SimLineFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("QMV_SIM_TIME_SCALE", "1000", 1);
        ::setenv(sim::kWorldEnv, world_.Dir().c_str(), 1);
        ASSERT_EQ(sim::World::Create(world_.Dir(), 1, 7, false, 1.0), "");
        ASSERT_EQ(model_.ChangeSettings(std::nullopt, 0, std::nullopt), "");
        ASSERT_TRUE(UseSimulatedWorld(world_.Dir()));
        ASSERT_NE(ZULib_LoadFrom(table_, QMV_SIM_LIB_DIR), 0);
        ASSERT_EQ(ZULib_Resolve(table_), 1);
        StationClock::SetScale(kTimeScale);
        savedWait_ = g_nWaitTime.load();
        g_nResultCode.store(0);
    }
    void TearDown() override {
        ZULib_Free(table_);
        SetSysfsRoot("/sys");
        SetMountTable("/proc/self/mountinfo");
        StationClock::SetScale(1.0);
        g_nWaitTime.store(savedWait_);
        g_nResultCode.store(0);
        ::unsetenv(sim::kWorldEnv);
    }

    std::string Plug(int port, const std::string& modelName = "default") {
        std::string id;
        EXPECT_EQ(model_.PlugReader({1, port, 0}, modelName, 0, 0, &id), "");
        return id;
    }
    void Unplug(int port) { EXPECT_EQ(model_.Unplug({1, port, 0}), ""); }
    void Insert(int port, const std::string& kind, bool wp = false) {
        sim::InsertSpec spec;
        spec.kind = kind;
        spec.wp = wp;
        EXPECT_EQ(model_.Insert({1, port, 0}, spec), "") << kind;
    }
    void Remove(int port, const std::string& kind) {
        sim::RemoveSpec spec;
        spec.kind = kind;
        EXPECT_EQ(model_.Remove({1, port, 0}, spec), "") << kind;
    }
    // The reader's record in the world.
    sim::ReaderRecord Reader(const std::string& id) {
        sim::ReaderRecord r;
        EXPECT_TRUE(model_.LoadReader(id, r)) << id;
        return r;
    }
    DevInst ReaderInst(const std::string& id) { return DevInstFromPath(Reader(id).path); }
    // What the controller copies into a worker: hub, port, key and instance.
    struct Placement {
        DevInst hubInst = 0;
        uint8_t port = 0;
        uint32_t key = 0;
        DevInst devInst = 0;
    };
    Placement PlacementOf(const std::string& id) {
        std::string json;
        EXPECT_EQ(model_.ShowJson(&json), "");
        const simtest::JsonValue all =
            simtest::JsonParser(json).Parse().value_or(simtest::JsonValue{});
        Placement p;
        for (size_t i = 0; i < all["readers"].Size(); ++i) {
            const simtest::JsonValue& r = all["readers"][i];
            if (r["id"].Str() != id) {
                continue;
            }
            p.port = static_cast<uint8_t>(r["port"].Num());
            p.key = static_cast<uint32_t>(std::stoul(r["position_key"].Str(), nullptr, 16));
            p.devInst = static_cast<DevInst>(std::stoul(r["instance"].Str(), nullptr, 16));
            for (size_t h = 0; h < all["hubs"].Size(); ++h) {
                if (all["hubs"][h]["hub"].Num() == r["hub"].Num()) {
                    p.hubInst = DevInstFromPath(all["hubs"][h]["path"].Str());
                }
            }
        }
        return p;
    }

    TempWorld world_;
    sim::World model_{world_.Dir()};
    ZuLibTable table_;
    uint8_t savedWait_ = 20;
};

// The worker's side as the flows see it: every post recorded in order.
class FakeHost : public MpFlowHost {
public:
    PostTarget* ResultPanel() override { return &panel; }
    void PostErrorText(uint32_t textId) override {
        PostResult(WM_RESULT_ERROR, textId);
        NoteErrorLine(static_cast<int32_t>(textId));
    }
    void PostWarningText(uint32_t textId) override { PostResult(WM_RESULT_WARNING, textId); }
    bool IsReaderAssigned() override { return true; }
    int32_t PhyType() override { return phyType; }
    bool IsFileTestSelected() override { return false; }
    int32_t Rand() override { return 12345; }
    bool IsStopRequested() override { return stop; }
    void PostStepFail(uint32_t textId) override {
        PostResult(WM_RESULT_ITEM_FAIL, textId);
        NoteStepFailure(static_cast<int32_t>(textId));
    }
    void PostRobot(uint32_t message, uintptr_t wParam) override {
        if (hasRobot) {
            robot.Post(message, wParam, 0);
        }
    }
    bool HasSummaryPanel() override { return hasSummary; }
    uint32_t TopologyKey() override { return key; }

    // The reader's record during a reset, played as the controller does it:
    // after WM_QMV_DEV_REENUM the record is 0 until `findReader` finds the
    // reader on the bus again (0 while it is away).
    DevInst ReaderInstance() override {
        std::lock_guard lock(mu);
        if (instance == 0 && pendingReturn != 0 && findReader) {
            instance = findReader();
            if (instance != 0) {
                pendingReturn = 0;
            }
        }
        return instance;
    }
    void SetReaderInstance(DevInst inst) override {
        std::lock_guard lock(mu);
        instance = inst;
    }
    void PostController(uint32_t message, uintptr_t wParam, intptr_t lParam) override {
        std::lock_guard lock(mu);
        controller.push_back(Msg{message, wParam, lParam});
        if (message == WM_QMV_DEV_REENUM) {
            pendingReturn = static_cast<DevInst>(lParam);
        }
    }
    void IncrementResetCount() override {
        std::lock_guard lock(mu);
        maxResets = std::max(maxResets, ++resets);
    }
    void DecrementResetCount() override {
        std::lock_guard lock(mu);
        --resets;
    }

    RecordingTarget panel;
    RecordingTarget robot;
    bool stop = false;
    bool hasRobot = true;
    bool hasSummary = true;
    uint32_t key = 0x0102;

    std::mutex mu;
    int32_t phyType = 0;
    DevInst instance = 0;  // 0: a worker never bound to an instance
    DevInst pendingReturn = 0;
    std::function<DevInst()> findReader;
    std::vector<Msg> controller;
    int resets = 0;  // the controller's reset counter as this worker moves it
    int maxResets = 0;
};

// The operator at the station: answers each card prompt of a result panel
// at the moment it is shown, by inserting a card of the prompted kind into
// the reader's port or taking it out. A test may script other answers per
// prompt (a wrong card, nothing at all, a pulled reader); they are used in
// order, and the default answer follows once they run out.
class Operator {
public:
    using Action = std::function<void()>;

    Operator(std::function<void(const std::string&)> insert,
             std::function<void(const std::string&)> remove)
        : insert_(std::move(insert)), remove_(std::move(remove)) {}

    void On(uint32_t prompt, Action action) {
        std::lock_guard lock(mu_);
        script_[prompt].push_back(std::move(action));
    }
    // Does nothing when this prompt is shown, from now on.
    void Ignore(uint32_t prompt) {
        std::lock_guard lock(mu_);
        ignored_.push_back(prompt);
    }

    void OnPost(const Msg& msg) {
        if (msg.message != WM_RESULT_WAIT) {
            return;
        }
        const uint32_t prompt = static_cast<uint32_t>(msg.wParam);
        Action action;
        {
            std::lock_guard lock(mu_);
            prompts_.push_back(prompt);
            auto it = script_.find(prompt);
            if (it != script_.end() && !it->second.empty()) {
                action = std::move(it->second.front());
                it->second.pop_front();
            } else if (std::find(ignored_.begin(), ignored_.end(), prompt) != ignored_.end()) {
                return;
            }
        }
        if (action) {
            action();
        } else if (prompt >= kPromptInsertBase && prompt < kPromptInsertBase + 40) {
            insert_(std::to_string(prompt - kPromptInsertBase));
        } else if (prompt >= kPromptRemoveBase && prompt < kPromptRemoveBase + 40) {
            remove_(std::to_string(prompt - kPromptRemoveBase));
        }
    }
    std::vector<uint32_t> Prompts() const {
        std::lock_guard lock(mu_);
        return prompts_;
    }

private:
    std::function<void(const std::string&)> insert_;
    std::function<void(const std::string&)> remove_;
    mutable std::mutex mu_;
    std::map<uint32_t, std::deque<Action>> script_;
    std::vector<uint32_t> ignored_;
    std::vector<uint32_t> prompts_;
};

}  // namespace qmv::enginetest
