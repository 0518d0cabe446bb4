#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace qmv::lineserve {

struct ServeOptions {
    std::string conninfo;  // may hold a password: never shown
    std::string host = "127.0.0.1";
    int port = 8080;  // 0: a free one, printed
    uint32_t refreshMs = 5000;
};

// Serves the line's page, its API and its metrics until SIGINT or SIGTERM;
// what it does goes to `log` (standard error), the address it serves on to
// `out` once it listens. 0 after a signal, 1 when it cannot listen.
int RunServe(const ServeOptions& options, std::FILE* out, std::FILE* log);

}  // namespace qmv::lineserve
