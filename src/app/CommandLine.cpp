#include "app/CommandLine.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace qmv {

namespace {

// Splits "--name=value"; returns false when there is no "=".
bool SplitInline(const std::string& arg, std::string& name, std::string& value) {
    const auto eq = arg.find('=');
    if (eq == std::string::npos) {
        return false;
    }
    name = arg.substr(0, eq);
    value = arg.substr(eq + 1);
    return true;
}

constexpr int kMaxReaders = 1000000;
constexpr double kMaxSeconds = 1.0e6;
// Station time may run from a hundredth of real time (slow demonstrations)
// to a thousand times faster (tests on simulated lines). Outside that range
// waits are either longer than any run or too short for a thread to keep up.
constexpr double kMinTimeScale = 0.01;
constexpr double kMaxTimeScale = 1000.0;

// A whole decimal number from 1 to 1 000 000.
bool ParseCount(const std::string& text, int& out) {
    if (text.empty() || text.size() > 7 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const long n = std::strtol(text.c_str(), nullptr, 10);
    if (n < 1 || n > kMaxReaders) {
        return false;
    }
    out = static_cast<int>(n);
    return true;
}

// A number of seconds above 0 (fractions allowed).
bool ParseSeconds(const std::string& text, double& out) {
    errno = 0;
    char* end = nullptr;
    const double x = std::strtod(text.c_str(), &end);
    if (text.empty() || end == nullptr || *end != '\0' || errno != 0 || !std::isfinite(x) ||
        x <= 0 || x > kMaxSeconds) {
        return false;
    }
    out = x;
    return true;
}

// "PROFILE", then options after commas: "barcode=TEXT" (the last option:
// the text may hold commas) and "model=NAME".
bool ParseAutoOperator(const std::string& spec, CommandLine& cmd, std::string& error) {
    size_t comma = spec.find(',');
    const std::string profile = spec.substr(0, comma);
    if (!IsAutoOperatorProfile(profile)) {
        error = "--auto-operator needs good, wrong-card, slow or none, not '" + profile + "'";
        return false;
    }
    cmd.autoOperator = profile;
    static constexpr std::string_view kBarcode = "barcode=";
    static constexpr std::string_view kModel = "model=";
    while (comma != std::string::npos) {
        const size_t next = spec.find(',', comma + 1);
        std::string option = spec.substr(comma + 1);
        if (option.rfind(kBarcode, 0) == 0) {
            if (option == kBarcode) {
                error = "--auto-operator: barcode= needs the text to type (barcode=TEXT)";
                return false;
            }
            cmd.autoBarcode = option.substr(kBarcode.size());
            return true;
        }
        option = spec.substr(comma + 1,
                             next == std::string::npos ? std::string::npos : next - comma - 1);
        if (option.rfind(kModel, 0) == 0 && option.size() > kModel.size()) {
            cmd.autoModel = option.substr(kModel.size());
        } else {
            error = "--auto-operator: unknown option '" + option +
                    "' (barcode=TEXT and model=NAME are the options)";
            return false;
        }
        comma = next;
    }
    return true;
}

}  // namespace

bool IsAutoOperatorProfile(const std::string& name) {
    return name == "good" || name == "wrong-card" || name == "slow" || name == "none";
}

std::string UsageText() {
    return "Usage: qmv [--station-dir DIR] [-s] [--headless] [--sim-world WORLD] [--time-scale X]\n"
           "           [--reader-library maker|std]\n"
           "           [--auto-operator PROFILE[,model=NAME][,barcode=TEXT]] [--max-readers N]\n"
           "           [--duration S] [--quiet] [--no-records] [--show-serials] [--list-ports]\n"
           "           [--version] [--help]\n"
           "       qmv --report [--station-dir DIR] [--since T] [--until T]\n"
           "           [--format text|csv|json|html] [--out FILE] [--line [--line-db URL]]\n"
           "\n"
           "  --station-dir DIR  directory of config.ini, the trace, logs and pictures\n"
           "                     (default: the directory of the qmv executable)\n"
           "  -s                 initialise the settings and the trace, save config.ini, end\n"
           "  --headless         run the station on the console, without a window\n"
           "  --sim-world WORLD  test the readers of a simulated line (see qmv-sim)\n"
           "  --reader-library maker|std\n"
           "                     the reader chip maker's library beside qmv (default), or\n"
           "                     the one for standard USB mass-storage card readers in std/:\n"
           "                     memory-card, copy, format and burn-in tests, no chip steps\n"
           "  --time-scale X     run station time X times faster (0.01 to 1000, default 1);\n"
           "                     meant for simulated lines\n"
           "  --auto-operator PROFILE[,model=NAME][,barcode=TEXT]\n"
           "                     with --sim-world: an operator that plugs readers, inserts and\n"
           "                     removes cards as the panels ask; PROFILE is good, wrong-card\n"
           "                     (offers a wrong card first), slow (lets every card wait run\n"
           "                     out) or none; barcode=TEXT types TEXT when a barcode is asked\n"
           "                     for (%n: the reader's number in the run); model=NAME plugs\n"
           "                     readers of that model (qmv-sim models)\n"
           "  --max-readers N    end after N verdicts (1 to 1000000)\n"
           "  --duration S       end after S seconds of station time (S / X wall seconds,\n"
           "                     at most 1000000)\n"
           "  --quiet            print only the verdicts and the summary\n"
           "  --no-records       keep no test records in records.db (for measurements only:\n"
           "                     a production station keeps them)\n"
           "  --show-serials     print the FLASH, EEPROM and sector serial numbers and their\n"
           "                     modes (one line each: kind, number, mode, mode name); on a\n"
           "                     line also the leased blocks (lease, stream, next, last,\n"
           "                     left), end\n"
           "  --list-ports       print the serial ports of this machine (name, device), end\n"
           "  --report           print the figures of the test records in records.db (tests\n"
           "                     ended in [--since, --until), T as YYYY-MM-DD or\n"
           "                     YYYY-MM-DDThh:mm, local time) without starting the station;\n"
           "                     --format text (default), csv, json or html; --out FILE\n"
           "                     replaces FILE instead of printing; --line reports on the\n"
           "                     line database (every station of the line) instead: the\n"
           "                     one named by --line-db URL, else by QMV_LINE_DB, else by\n"
           "                     Line Database in config.ini\n"
           "  --version          print the version and end\n"
           "  --help             print this text and end\n";
}

std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& args,
                                            std::string& error) {
    CommandLine cmd;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        std::string name = arg;
        std::string value;
        const bool hasInline = arg.rfind("--", 0) == 0 && SplitInline(arg, name, value);
        auto takeValue = [&](std::string& out) -> bool {
            if (hasInline) {
                out = value;
                return true;
            }
            if (i + 1 >= args.size()) {
                error = "option " + name + " needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };

        if (name == "--station-dir") {
            if (!takeValue(cmd.stationDir)) {
                return std::nullopt;
            }
            if (cmd.stationDir.empty()) {
                error = "--station-dir needs a directory";
                return std::nullopt;
            }
        } else if (name == "--sim-world") {
            if (!takeValue(cmd.simWorld)) {
                return std::nullopt;
            }
            if (cmd.simWorld.empty()) {
                error = "--sim-world needs a world directory";
                return std::nullopt;
            }
        } else if (name == "--reader-library") {
            if (!takeValue(cmd.readerLibrary)) {
                return std::nullopt;
            }
            if (cmd.readerLibrary != "maker" && cmd.readerLibrary != "std") {
                error = "--reader-library needs maker or std, not '" + cmd.readerLibrary + "'";
                return std::nullopt;
            }
        } else if (name == "--time-scale") {
            std::string text;
            if (!takeValue(text)) {
                return std::nullopt;
            }
            char* end = nullptr;
            const double x = std::strtod(text.c_str(), &end);
            if (text.empty() || end == nullptr || *end != '\0' || !std::isfinite(x) ||
                x < kMinTimeScale || x > kMaxTimeScale) {
                error = "--time-scale needs a number from 0.01 to 1000, not '" + text + "'";
                return std::nullopt;
            }
            cmd.timeScale = x;
        } else if (name == "--auto-operator") {
            std::string spec;
            if (!takeValue(spec) || !ParseAutoOperator(spec, cmd, error)) {
                return std::nullopt;
            }
        } else if (name == "--max-readers") {
            std::string text;
            if (!takeValue(text)) {
                return std::nullopt;
            }
            if (!ParseCount(text, cmd.maxReaders)) {
                error = "--max-readers needs a whole number from 1 to 1000000, not '" + text + "'";
                return std::nullopt;
            }
        } else if (name == "--duration") {
            std::string text;
            if (!takeValue(text)) {
                return std::nullopt;
            }
            if (!ParseSeconds(text, cmd.durationSeconds)) {
                error = "--duration needs a number of seconds above 0 and at most 1000000, not '" +
                        text + "'";
                return std::nullopt;
            }
        } else if (name == "--since" || name == "--until" || name == "--format" ||
                   name == "--out") {
            std::string& target = name == "--since"    ? cmd.reportSince
                                  : name == "--until"  ? cmd.reportUntil
                                  : name == "--format" ? cmd.reportFormat
                                                       : cmd.reportOut;
            if (!takeValue(target)) {
                return std::nullopt;
            }
            if (target.empty()) {
                error = "option " + name + " needs a value";
                return std::nullopt;
            }
        } else if (name == "--line-db") {
            if (!takeValue(cmd.reportLineDb)) {
                return std::nullopt;
            }
            if (cmd.reportLineDb.empty()) {
                error = "--line-db needs a connection string (postgresql://USER@HOST/DATABASE)";
                return std::nullopt;
            }
        } else if (name == "--line" && !hasInline) {
            cmd.reportLine = true;
        } else if (name == "--report" && !hasInline) {
            cmd.report = true;
        } else if (name == "--quiet" && !hasInline) {
            cmd.quiet = true;
        } else if (name == "--no-records" && !hasInline) {
            cmd.noRecords = true;
        } else if (name == "--headless" && !hasInline) {
            cmd.headless = true;
        } else if (name == "--show-serials" && !hasInline) {
            cmd.showSerials = true;
        } else if (name == "--list-ports" && !hasInline) {
            cmd.listPorts = true;
        } else if (name == "--version" && !hasInline) {
            cmd.showVersion = true;
        } else if ((name == "--help" || name == "-h") && !hasInline) {
            cmd.showHelp = true;
        } else if (arg.rfind("-s", 0) == 0) {
            cmd.settingsOnly = true;
        } else {
            error = "unknown argument '" + arg + "'";
            return std::nullopt;
        }
    }
    if (!cmd.report &&
        (!cmd.reportSince.empty() || !cmd.reportUntil.empty() || !cmd.reportFormat.empty() ||
         !cmd.reportOut.empty() || cmd.reportLine || !cmd.reportLineDb.empty())) {
        error = "--since, --until, --format, --out, --line and --line-db go with --report";
        return std::nullopt;
    }
    if (!cmd.reportLineDb.empty() && !cmd.reportLine) {
        error = "--line-db goes with --line";
        return std::nullopt;
    }
    if (cmd.readerLibrary == "std" && !cmd.simWorld.empty()) {
        // Two reader libraries never meet in one station.
        error =
            "--reader-library std tests real readers; a simulated line (--sim-world) has "
            "its own library";
        return std::nullopt;
    }
    if (!cmd.autoOperator.empty() && cmd.simWorld.empty()) {
        error = "--auto-operator works only on a simulated line (--sim-world)";
        return std::nullopt;
    }
    return cmd;
}

}  // namespace qmv
