// qmv-line: the line database seen from a browser (serve), and its schema
// brought up to date (migrate). Needs no window toolkit.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "linedb/LineConnection.h"
#include "linedb/LineMigration.h"
#include "linedb/LineSchema.h"
#include "lineserve/LineRequest.h"
#include "lineserve/LineServer.h"
#include "platform/BuildInfo.h"

namespace {

constexpr const char* kUsage =
    "usage: qmv-line serve [--line-db URL] [--listen HOST:PORT] [--refresh SECONDS]\n"
    "       qmv-line migrate [--line-db URL]\n"
    "       qmv-line --version | --help\n"
    "\n"
    "  serve     serves the line's page, /serial/SN, /api/summary, /api/serial/SN and\n"
    "            /metrics, reading the line database (use the reporting role)\n"
    "  migrate   brings the line database's tables to the schema version of this\n"
    "            program (run it as the tables' owner)\n"
    "\n"
    "  --line-db URL       the line database's connection string (else QMV_LINE_DB);\n"
    "                      keep its password in ~/.pgpass, never on the command line\n"
    "  --listen HOST:PORT  where to serve (default 127.0.0.1:8080; port 0: any free one);\n"
    "                      another address than loopback belongs behind a reverse proxy\n"
    "                      with authentication\n"
    "  --refresh SECONDS   how often the line database is read (1 to 300, default 5)\n";

int Usage(const std::string& why) {
    std::fprintf(stderr, "qmv-line: %s\n%s", why.c_str(), kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        return Usage("a command is needed");
    }
    if (args[0] == "--help" || args[0] == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (args[0] == "--version") {
        std::printf("qmv-line %s\n", qmv::BuildFileVersion());
        return 0;
    }
    const std::string command = args[0];
    if (command != "serve" && command != "migrate") {
        return Usage("unknown command '" + command + "'");
    }
    std::string lineDb, listen = "127.0.0.1:8080";
    int refresh = 5;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (a == "--line-db" && hasValue) {
            lineDb = args[++i];
        } else if (a == "--listen" && hasValue && command == "serve") {
            listen = args[++i];
        } else if (a == "--refresh" && hasValue && command == "serve") {
            const std::string& v = args[++i];
            char* end = nullptr;
            const long n = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || n < 1 || n > 300) {
                return Usage("--refresh needs a number of seconds from 1 to 300, not '" + v + "'");
            }
            refresh = static_cast<int>(n);
        } else {
            return Usage("'" + a + "' is not an option of " + command +
                         (hasValue ? "" : " (or its value is missing)"));
        }
    }
    if (lineDb.empty()) {
        const char* env = std::getenv("QMV_LINE_DB");
        lineDb = env != nullptr ? env : "";
    }
    if (lineDb.empty()) {
        return Usage("the line database is needed: --line-db URL or QMV_LINE_DB");
    }
    if (command == "migrate") {
        int from = 0;
        const std::string error = qmv::linedb::MigrateLineSchema(lineDb, from);
        if (!error.empty()) {
            std::fprintf(stderr, "qmv-line: %s\n", error.c_str());
            return 1;
        }
        const std::string name = qmv::linedb::DescribeLineDb(lineDb);
        if (from == qmv::linedb::kLineSchemaVersion) {
            std::printf("line database %s has schema version %d already\n", name.c_str(), from);
        } else {
            std::printf("line database %s: schema version %d -> %d\n", name.c_str(), from,
                        qmv::linedb::kLineSchemaVersion);
        }
        return 0;
    }
    qmv::lineserve::ServeOptions options;
    options.conninfo = lineDb;
    options.refreshMs = static_cast<uint32_t>(refresh) * 1000;
    std::string why;
    if (!qmv::lineserve::ParseListen(listen, options.host, options.port, why)) {
        return Usage(why);
    }
    return qmv::lineserve::RunServe(options, stdout, stderr);
}
