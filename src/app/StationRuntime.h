#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "app/StationCommands.h"

namespace qmv {

class CQmvThread;
struct CStationSettings;

// What a main frame does for the station engine: at its creation it loads
// the reader library (g_pZuLib) and starts the controller thread, registered
// in the station tables; at its destruction, once the controller has ended,
// it frees the library.
//
// The close sequence of a frame: on a close request it posts WM_QUIT to the
// controller (found in the station tables); the controller stops the station
// and, as it ends, posts WM_FRAME_CLOSE_NOW to the main frame; the frame's
// handler of that message calls End() (which returns once the controller
// thread has ended) and then closes for real. Start and Stop are called on
// the frame's own thread, never on the controller's.
class StationRuntime : public StationCommands {
public:
    struct Options {
        // Where libZuCRLib.so is taken from. Empty: the executable's
        // directory, or its "sim" folder on a simulated line
        // (ZuLibDirectory), the only places a station ever loads it from.
        std::string libraryDir;
        // Whether the workers keep test records (records.db); off only for
        // measurements (--no-records).
        bool testRecords = true;
    };

    StationRuntime() = default;
    // Stops what still runs (End()).
    ~StationRuntime() override;
    StationRuntime(const StationRuntime&) = delete;
    StationRuntime& operator=(const StationRuntime&) = delete;

    // Loads and binds the reader library, creates the controller thread with
    // a copy of the live settings `settings` (which stay the caller's: its
    // thread owns them), registers it as the station's controller and starts
    // it. A missing library is no error: the station runs and every reader
    // operation fails; the frame is told once ("reader library not found:
    // PATH"), as the trace is, and so it is of a library that lacks exports. False when the
    // controller is already running or its thread cannot be started.
    bool Start(CStationSettings& settings);
    bool Start(CStationSettings& settings, const Options& options);

    // Ends the controller if it still runs (posting WM_QUIT, which stops the
    // station), waits for its thread, takes it out of the station tables,
    // copies the serial numbers it issued into the live settings and frees
    // the reader library. Harmless when nothing runs.
    void End();

    // StationCommands
    bool Runs() const override;
    void Restart() override;
    void Stop() override;
    bool Close() override;
    void Finish() override;
    bool Drain() override;
    std::optional<WorkerDevice> WorkerDeviceOf(int index) const override;
    bool PushKey(int index, char16_t key) override;
    void PostToWorker(int index, uint32_t message, uintptr_t wParam, intptr_t lParam) override;

    // The station is about to close or stop: the controller hands no reader
    // over from now on, even at a poll still queued before the frame's
    // WM_QUIT (any thread; harmless when nothing runs).
    void RefuseNewReaders();

    // The user-interface thread has changed the live settings (the sheet
    // closed): the controller's next restart runs with a copy of them. Every
    // restart a front end asks for comes after this.
    void SettingsChanged();
    // The serial numbers the controller issued so far, into the live settings
    // (before the sheet shows them; Stop does it for the exit save).
    void CopyIssuedSerials();

    bool IsStarted() const;
    // The controller thread, null before Start and after Stop.
    std::shared_ptr<CQmvThread> Controller() const;

private:
    mutable std::mutex m_mu;
    std::shared_ptr<CQmvThread> m_controller;
    // The station's live settings, which the caller's thread owns.
    CStationSettings* m_pLive = nullptr;
    bool m_bOwnsLibrary = false;
};

}  // namespace qmv
