#include "app/CommandLine.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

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

}  // namespace

std::string UsageText() {
    return "Usage: qmv [--station-dir DIR] [-s] [--headless] [--sim-world WORLD] [--time-scale X]\n"
           "           [--show-serials] [--version] [--help]\n"
           "\n"
           "  --station-dir DIR  directory of config.ini, the trace, logs and pictures\n"
           "                     (default: the directory of the qmv executable)\n"
           "  -s                 initialise the settings and the trace, save config.ini, end\n"
           "  --headless         run the station on the console, without a window\n"
           "  --sim-world WORLD  test the readers of a simulated line (see qmv-sim)\n"
           "  --time-scale X     run station time X times faster (X > 0, default 1);\n"
           "                     meant for simulated lines\n"
           "  --show-serials     print the FLASH, EEPROM and sector serial numbers and their\n"
           "                     modes (one line each: kind, number, mode, mode name), end\n"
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
        } else if (name == "--time-scale") {
            std::string text;
            if (!takeValue(text)) {
                return std::nullopt;
            }
            errno = 0;
            char* end = nullptr;
            const double x = std::strtod(text.c_str(), &end);
            if (text.empty() || end == nullptr || *end != '\0' || errno != 0 || !std::isfinite(x) ||
                x <= 0) {
                error = "--time-scale needs a number above 0, not '" + text + "'";
                return std::nullopt;
            }
            cmd.timeScale = x;
        } else if (name == "--headless" && !hasInline) {
            cmd.headless = true;
        } else if (name == "--show-serials" && !hasInline) {
            cmd.showSerials = true;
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
    return cmd;
}

}  // namespace qmv
