#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qmv {

// What the station was asked to do on its command line.
struct CommandLine {
    std::string stationDir;     // empty: the executable's directory
    bool settingsOnly = false;  // -s: initialise settings and trace, then end
    bool headless = false;
    double timeScale = 1.0;
    bool showVersion = false;
    bool showHelp = false;
    bool showSerials = false;  // print the serial-number state and end
    bool listPorts = false;    // print the machine's serial ports and end
    std::string simWorld;      // a simulated line's world directory
    // The reader library: "maker" (the reader chip maker's, the default) or
    // "std" (standard USB mass-storage readers, from the folder std/).
    std::string readerLibrary = "maker";
    // The console station's auto operator (simulated lines only): its
    // profile ("good", "wrong-card", "slow", "none"; empty: no operator) and
    // the barcode it types when one is asked for ("%n" stands for the
    // reader's number in the run; empty: it types none).
    std::string autoOperator;
    std::string autoBarcode;
    // The reader model the auto operator plugs ("model=NAME"); empty: the
    // simulated line's default reader.
    std::string autoModel;
    int maxReaders = 0;          // end after this many verdicts; 0: no limit
    double durationSeconds = 0;  // end after this many station seconds; 0: no limit
    bool quiet = false;          // print only verdicts and the summary
    bool noRecords = false;      // keep no test records (for measurements)
    // --report: figures of the test records, without starting the station.
    // The texts are checked by the report itself (empty: its defaults).
    bool report = false;
    std::string reportSince;  // local time YYYY-MM-DD[Thh:mm]
    std::string reportUntil;
    std::string reportFormat;  // text, csv, json or html
    std::string reportOut;     // empty: standard output
    // --line: the line database instead of records.db; --line-db: its
    // connection string (empty: QMV_LINE_DB, then `Line Database`).
    bool reportLine = false;
    std::string reportLineDb;
};

// The auto operator's profiles.
bool IsAutoOperatorProfile(const std::string& name);

// Parses the arguments after the program name. On a bad argument returns
// nothing and says why in `error`. Any argument that begins with "-s" asks
// for the settings-only start, as " -s" anywhere on the command line always
// has.
std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& args,
                                            std::string& error);

std::string UsageText();

}  // namespace qmv
