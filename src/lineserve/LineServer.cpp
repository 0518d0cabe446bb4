#include "lineserve/LineServer.h"

#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "linedb/LineConnection.h"
#include "lineserve/LineJson.h"
#include "lineserve/LineLookup.h"
#include "lineserve/LineMetrics.h"
#include "lineserve/LinePages.h"
#include "lineserve/LineRequest.h"
#include "lineserve/LineSnapshot.h"
#include "records/TestRecord.h"
#include "reports/Report.h"

namespace qmv::lineserve {

namespace {

constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kJson = "application/json; charset=utf-8";
constexpr int kRetrySeconds = 5;

using Params = std::vector<std::pair<std::string, std::string>>;

Params ParamsOf(const httplib::Request& req) {
    return Params(req.params.begin(), req.params.end());
}

std::string Param(const httplib::Request& req, const char* name) {
    return req.has_param(name) ? req.get_param_value(name) : std::string();
}

Language LanguageOf(const httplib::Request& req) {
    return PickLanguage(Param(req, "lang"), req.get_header_value("Accept-Language"));
}

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The metrics' counts, read again at most once per refresh whatever the
// number of scrapers.
class CountsCache {
public:
    CountsCache(LineLookup& lookup, uint32_t refreshMs) : lookup_(lookup), refreshMs_(refreshMs) {}
    // False with why when the line database cannot be read.
    bool Get(LineCounts& out, std::string& error) {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        if (!valid_ || now - readAt_ >= std::chrono::milliseconds(refreshMs_)) {
            valid_ = lookup_.ReadCounts(counts_, error_);
            readAt_ = now;
        }
        out = counts_;
        error = error_;
        return valid_;
    }

private:
    LineLookup& lookup_;
    const uint32_t refreshMs_;
    std::mutex mutex_;
    bool valid_ = false;
    std::chrono::steady_clock::time_point readAt_{};
    LineCounts counts_;
    std::string error_;
};

void BadRequest(httplib::Response& res, const std::string& why, bool json, Language lang,
                const std::string& home) {
    res.status = 400;
    if (json) {
        res.set_content(ErrorJson(why), kJson);
    } else {
        res.set_content(MessagePage(UiText("bad_request", lang), why, lang, home), kHtml);
    }
}

void Unavailable(httplib::Response& res, const std::string& why, bool json, Language lang,
                 const std::string& home) {
    res.status = 503;
    res.set_header("Retry-After", std::to_string(kRetrySeconds));
    if (json) {
        res.set_content(ErrorJson(why), kJson);
    } else {
        res.set_content(MessagePage(UiText("unavailable", lang), why, lang, home, kRetrySeconds),
                        kHtml);
    }
}

}  // namespace

int RunServe(const ServeOptions& options, std::FILE* out, std::FILE* log) {
    std::mutex logMutex;
    const auto say = [&](const std::string& text) {
        std::lock_guard lock(logMutex);
        std::time_t now = std::time(nullptr);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
        std::fprintf(log, "%s qmv-line: %s\n", stamp, text.c_str());
        std::fflush(log);
    };
    // SIGINT and SIGTERM end the server from a thread of their own; every
    // other thread, the server's included, leaves them blocked.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    const std::string database = linedb::DescribeLineDb(options.conninfo);
    LineWatch::Options watchOptions;
    watchOptions.conninfo = options.conninfo;
    watchOptions.refreshMs = options.refreshMs;
    watchOptions.log = say;
    LineWatch watch(watchOptions);
    LineLookup lookup(options.conninfo);
    CountsCache counts(lookup, options.refreshMs);

    httplib::Server server;
    server.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                                {"Cache-Control", "no-store"},
                                {"Referrer-Policy", "no-referrer"},
                                {"X-Frame-Options", "DENY"}});
    // Only the page's own script and style; nothing from elsewhere.
    const auto htmlHeaders = [](httplib::Response& res) {
        res.set_header("Content-Security-Policy",
                       "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                       "connect-src 'self'; img-src 'self' data:; form-action 'self'; "
                       "base-uri 'none'; frame-ancestors 'none'");
    };

    server.Get("/", [&](const httplib::Request& req, httplib::Response& res) {
        const Language lang = LanguageOf(req);
        if (std::string why = CheckParams(ParamsOf(req), {"lang"}); !why.empty()) {
            return BadRequest(res, why, false, lang, "./");
        }
        htmlHeaders(res);
        res.set_content(DashboardPage(watch.Current()->liveJson, options.refreshMs), kHtml);
    });
    server.Get("/api/live", [&](const httplib::Request& req, httplib::Response& res) {
        if (std::string why = CheckParams(ParamsOf(req), {}); !why.empty()) {
            return BadRequest(res, why, true, Language::English, "");
        }
        res.set_content(watch.Current()->liveJson, kJson);
    });
    server.Get("/api/summary", [&](const httplib::Request& req, httplib::Response& res) {
        const auto snapshot = watch.Current();
        std::string why;
        const int64_t now = NowMs();
        const auto period = ParsePeriod(ParamsOf(req), LocalDayStart(now), why);
        if (!period) {
            return BadRequest(res, why, true, Language::English, "");
        }
        // A period the snapshot holds is figured from it; any other is read
        // from the line database as qmv --report --line reads it.
        if (snapshot->loaded && snapshot->reachable && period->sinceMs >= snapshot->windowStartMs) {
            const reports::ReportData data =
                FiguresOf(snapshot->tests, period->sinceMs, period->untilMs);
            return res.set_content(RenderReport(data, reports::ReportFormat::Json), kJson);
        }
        const auto data =
            reports::LoadLineReport(options.conninfo, period->sinceMs, period->untilMs, why);
        if (!data) {
            return Unavailable(res, why, true, Language::English, "");
        }
        res.set_content(RenderReport(*data, reports::ReportFormat::Json), kJson);
    });
    // /serial?sn=SN, as the search box sends it without a script.
    server.Get("/serial", [&](const httplib::Request& req, httplib::Response& res) {
        const Language lang = LanguageOf(req);
        if (std::string why = CheckParams(ParamsOf(req), {"sn", "lang"}); !why.empty()) {
            return BadRequest(res, why, false, lang, "./");
        }
        const std::string serial = Param(req, "sn");
        if (std::string why = CheckSerial(serial); !why.empty()) {
            return BadRequest(res, why, false, lang, "./");
        }
        res.status = 303;
        res.set_header("Location",
                       "serial/" + PathSegment(serial) +
                           (req.has_param("lang") ? "?lang=" + PathSegment(Param(req, "lang"))
                                                  : std::string()));
    });
    const auto serialRoute = [&](bool json) {
        return [&, json](const httplib::Request& req, httplib::Response& res) {
            const Language lang = LanguageOf(req);
            const std::string home = "../";
            if (std::string why =
                    CheckParams(ParamsOf(req), json ? std::vector<std::string>{}
                                                    : std::vector<std::string>{"lang"});
                !why.empty()) {
                return BadRequest(res, why, json, lang, home);
            }
            const std::string serial = req.matches[1];
            if (std::string why = CheckSerial(serial); !why.empty()) {
                return BadRequest(res, why, json, lang, home);
            }
            SerialFound found;
            std::string why;
            if (!lookup.FindSerial(serial, found, why)) {
                return Unavailable(res, why, json, lang, home);
            }
            if (json) {
                return res.set_content(SerialJson(found), kJson);
            }
            htmlHeaders(res);
            res.set_content(SerialPage(found, lang), kHtml);
        };
    };
    server.Get("/api/serial/(.+)", serialRoute(true));
    server.Get("/serial/(.+)", serialRoute(false));
    server.Get("/metrics", [&](const httplib::Request& req, httplib::Response& res) {
        if (std::string why = CheckParams(ParamsOf(req), {}); !why.empty()) {
            return BadRequest(res, why, true, Language::English, "");
        }
        LineCounts c;
        std::string why;
        const bool ok = counts.Get(c, why);
        res.set_content(MetricsText(ok ? &c : nullptr), "text/plain; version=0.0.4; charset=utf-8");
    });
    server.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
        if (res.status == 404 && res.body.empty()) {
            const Language lang = LanguageOf(req);
            res.set_content(
                MessagePage(UiText("not_found", lang),
                            "There is nothing at " + ToValidUtf8(req.path) + ".", lang, "/"),
                kHtml);
        }
    });

    int port = options.port;
    const bool bound = port == 0 ? (port = server.bind_to_any_port(options.host)) > 0
                                 : server.bind_to_port(options.host, port);
    if (!bound) {
        say("cannot listen on " + options.host + ":" + std::to_string(options.port) +
            " (the address is not this machine's, or the port is taken)");
        return 1;
    }
    if (!IsLoopback(options.host)) {
        say("listening on " + options.host +
            ", which the network can reach: put it behind a reverse proxy with authentication "
            "(docs/line-dashboard.md)");
    }
    watch.Start();
    const std::string where = options.host.find(':') != std::string::npos
                                  ? "[" + options.host + "]:" + std::to_string(port)
                                  : options.host + ":" + std::to_string(port);
    say("serving the line database " + database + " on http://" + where + "/");
    std::fprintf(out, "http://%s/\n", where.c_str());
    std::fflush(out);

    std::thread stopper([&] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        server.stop();
    });
    server.listen_after_bind();
    // The server ended without a signal (it cannot): let the stopper go.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    watch.Stop();
    say("stopped");
    return 0;
}

}  // namespace qmv::lineserve
