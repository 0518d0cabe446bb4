// The line's dashboard over a line database that two stations on simulated
// lines fill: its figures are the report's, a programmed serial number leads
// to its record and station, its metrics parse as Prometheus reads them, the
// page shows every station and the charts in a real browser, and it says so
// when the line database is gone and recovers by itself when it is back.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../unit/linedb/LineDbTestUtil.h"
#include "E2eSupport.h"

namespace qmv::e2e {
namespace {

using linedb::test::Pg;
using test::PgServer;

// Every wait for the dashboard to see a change is bounded by this; the
// dashboard reads the line database every second here.
constexpr auto kSeeBound = std::chrono::seconds(60);

std::string Today(int plusDays = 0) {
    std::time_t t = std::time(nullptr) + plusDays * 86400;
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

class LineDashboard : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "qmv-e2e-dash-XXXXXX").string();
        base_ = ::mkdtemp(tmpl.data());
    }
    void TearDown() override {
        if (HasFailure()) {
            std::fprintf(stderr, "scratch directories kept in %s\n", base_.c_str());
        } else {
            fs::remove_all(base_);
        }
    }
    std::string World(int i) const { return base_ + "/w" + std::to_string(i); }
    std::string Station(int i) const { return base_ + "/st" + std::to_string(i); }

    void Sim(std::vector<std::string> args) {
        const Finished r = Child(QMV_SIM_TOOL, std::move(args)).Finish();
        EXPECT_EQ(r.status, 0) << r.err;
    }
    // A station of four positions programming FLASH and EEPROM with
    // counting serial numbers leased from the line database.
    void MakeStation(int i, const std::string& lineDb) {
        Sim({"init", World(i), "--hubs", "1", "--ports", "4"});
        Sim({"settings", World(i), "--ready-ms", "20"});
        fs::create_directories(Station(i));
        std::vector<char> flash(8192, static_cast<char>(0x5C));
        PutInfoBlock(flash, flash.size() - 256, "SN000000");
        std::ofstream(Station(i) + "/flash.bin", std::ios::binary).write(flash.data(), 8192);
        std::vector<char> eeprom(128, static_cast<char>(0xFF));
        PutInfoBlock(eeprom, 0, "EE000000");
        std::ofstream(Station(i) + "/eeprom.bin", std::ios::binary).write(eeprom.data(), 128);
        std::ofstream(Station(i) + "/config.ini", std::ios::binary)
            << "[QMV Config]\r\nDetect Mode=1\r\nView Num=4\r\nPicture Only=0\r\nWaitTime=2\r\n"
            << "Station ID=LINE-ST" << i << "\r\nLine Database=" << lineDb
            << "\r\nLine Serial Block=20\r\n"
            << "[QMV Device]\r\nCardsToBeTested=2,4\r\n"
            << "[QMV EFFFEE]\r\nUpdate FLASH=1\r\nFLASH File=flash.bin\r\n"
            << "FLASH Serial Number=SN000000\r\nFF SNMode=1\r\n"
            << "Update EEPROM=1\r\nEEPROM File=eeprom.bin\r\n"
            << "EEPROM Serial Number=EE000000\r\nEE SNMode=1\r\n";
    }
    std::unique_ptr<Child> Start(int i, const std::string& profile, int readers) {
        return std::make_unique<Child>(
            QMV_BINARY, std::vector<std::string>{
                            "--headless", "--station-dir", Station(i), "--sim-world", World(i),
                            "--time-scale", std::to_string(kTimeScale), "--auto-operator", profile,
                            "--max-readers", std::to_string(readers), "--duration", "3000"});
    }

    std::string base_;
};

// GET of a path of the dashboard: status and body (status -1: no answer).
struct Answer {
    int status = -1;
    std::string body;
    std::string contentType;
};
Answer Get(const std::string& host, int port, const std::string& path) {
    httplib::Client client(host, port);
    client.set_read_timeout(60, 0);
    Answer a;
    if (auto r = client.Get(path.c_str())) {
        a.status = r->status;
        a.body = r->body;
        a.contentType = r->get_header_value("Content-Type");
    }
    return a;
}

// Waits until `done` holds for what the path answers; the last answer.
template <typename Done>
Answer GetUntil(const std::string& host, int port, const std::string& path, Done done) {
    const auto until = std::chrono::steady_clock::now() + kSeeBound;
    Answer a = Get(host, port, path);
    while (!done(a) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        a = Get(host, port, path);
    }
    return a;
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Chromium of Debian, headless, with a profile of its own in `dir`.
std::vector<std::string> BrowserArgs(const std::string& dir) {
    std::vector<std::string> args = {"--headless",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + dir,
                                     "--window-size=1920,1080",
                                     "--hide-scrollbars"};
    if (::geteuid() == 0) {
        args.push_back("--no-sandbox");  // the sandbox refuses to run as root
    }
    return args;
}

// Whether a program is there; in CI its absence fails the test.
bool Need(const std::string& path, const std::string& package) {
    if (::access(path.c_str(), X_OK) == 0) {
        return true;
    }
    if (std::getenv("CI") != nullptr) {
        ADD_FAILURE() << path << " is needed (Debian package " << package << ")";
    } else {
        std::fprintf(stderr, "%s is missing (Debian package %s): that part is left out\n",
                     path.c_str(), package.c_str());
    }
    return false;
}

TEST_F(LineDashboard, FiguresSerialsMetricsPageAndRecovery) {
    PgServer server;
    const std::string started = linedb::test::StartLineServer(server);
    QMV_NEED_PG(started);
    // The dashboard reads with the reporting role of docs/line-database.md.
    {
        Pg pg(server.Conninfo());
        ASSERT_EQ(pg.Exec("CREATE ROLE qmv_report LOGIN;"
                          "GRANT CONNECT ON DATABASE postgres TO qmv_report;"
                          "GRANT USAGE ON SCHEMA public TO qmv_report;"
                          "GRANT SELECT ON ALL TABLES IN SCHEMA public TO qmv_report"),
                  "");
    }
    const std::string reportDb = server.Conninfo("postgres", "qmv_report");

    Child dashboard(QMV_LINE_BINARY,
                    {"serve", "--line-db", reportDb, "--listen", "127.0.0.1:0", "--refresh", "1"});
    ASSERT_TRUE(dashboard.WaitForText("/\n")) << dashboard.Output();
    const std::string url = dashboard.Output().substr(0, dashboard.Output().find('\n'));
    ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
    const std::string host = "127.0.0.1";
    const int port = std::stoi(url.substr(17));

    // Two stations at once: one whose readers all pass, one whose operator
    // never answers, so that every reader of it fails.
    MakeStation(1, server.Conninfo());
    MakeStation(2, server.Conninfo());
    auto st1 = Start(1, "good", 6);
    auto st2 = Start(2, "slow", 3);
    const Finished r1 = st1->Finish();
    const Finished r2 = st2->Finish();
    ASSERT_FALSE(r1.timedOut || r2.timedOut);
    EXPECT_EQ(Count(r1.out, "--- Test Pass. ---"), 6u) << r1.out;
    EXPECT_EQ(r2.status, 1) << r2.out;
    EXPECT_EQ(Count(r2.out, "Time Out!"), 3u) << r2.out;

    Pg pg(server.Conninfo());
    const auto inLine = [&] { return pg.One("SELECT count(*) FROM tests"); };
    const auto until = std::chrono::steady_clock::now() + kSeeBound;
    while (inLine() != "9" && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(inLine(), "9");

    // The figures are the report's, from the dashboard's own copy of today
    // and from the line database for a longer period.
    for (const auto& [since, until2] :
         {std::pair{Today(), Today(1)}, std::pair{std::string("2000-01-01"), Today(1)}}) {
        SCOPED_TRACE(since);
        Child report(QMV_BINARY, {"--report", "--line", "--line-db", reportDb, "--format", "json",
                                  "--since", since, "--until", until2});
        const Finished rep = report.Finish();
        ASSERT_EQ(rep.status, 0) << rep.err;
        ASSERT_TRUE(Has(rep.out, "\"tested\": 9,")) << rep.out;
        const Answer a = GetUntil(host, port, "/api/summary?since=" + since + "&until=" + until2,
                                  [&](const Answer& x) { return x.body == rep.out; });
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, rep.out);
    }
    // A bad query string is refused with why.
    for (const char* bad : {"/api/summary?since=yesterday", "/api/summary?sinse=2026-01-01",
                            "/api/summary?since=2026-01-02&until=2026-01-01",
                            "/api/summary?since=2026-01-01&since=2026-01-02", "/metrics?x=1"}) {
        const Answer a = Get(host, port, bad);
        EXPECT_EQ(a.status, 400) << bad;
        EXPECT_TRUE(Has(a.body, "\"error\"")) << bad << ": " << a.body;
    }

    // A programmed number leads to its record and station.
    const auto row = pg.Rows(
        "SELECT s.value, t.station_id FROM serials s JOIN tests t USING (record_id)"
        " WHERE s.kind = 'flash' AND t.station_id = 'LINE-ST2' LIMIT 1");
    ASSERT_EQ(row.size(), 1u);
    const std::string serial = row[0][0];
    {
        const Answer json = Get(host, port, "/api/serial/" + serial);
        EXPECT_EQ(json.status, 200);
        EXPECT_TRUE(Has(json.body, "\"station\": \"LINE-ST2\"")) << json.body;
        EXPECT_TRUE(Has(json.body, "\"value\": \"" + serial + "\"")) << json.body;
        EXPECT_TRUE(Has(json.body, "\"issued\": true")) << json.body;
        const Answer page = Get(host, port, "/serial/" + serial);
        EXPECT_EQ(page.status, 200);
        EXPECT_TRUE(Has(page.body, "LINE-ST2")) << page.body;
        EXPECT_TRUE(Has(page.body, "Time Out!")) << page.body;
        const Answer never = Get(host, port, "/serial/ZZ424242");
        EXPECT_EQ(never.status, 200);
        EXPECT_TRUE(Has(never.body, "it was never issued on this line")) << never.body;
        // A text of the request never comes back as markup.
        const Answer markup = Get(host, port, "/serial/%3Cb%3Ex%3C%2Fb%3E");
        EXPECT_TRUE(Has(markup.body, "&lt;b&gt;x&lt;/b&gt;")) << markup.body;
        EXPECT_FALSE(Has(markup.body, "<b>x</b>")) << markup.body;
    }

    // The metrics as Prometheus' own parser reads them.
    const Answer metrics = Get(host, port, "/metrics");
    EXPECT_EQ(metrics.status, 200);
    EXPECT_TRUE(Has(metrics.contentType, "text/plain; version=0.0.4")) << metrics.contentType;
    if (Need("/usr/bin/python3", "python3-prometheus-client")) {
        const std::string file = base_ + "/metrics.txt";
        std::ofstream(file) << metrics.body;
        Child parse("/usr/bin/python3",
                    {"-c",
                     "import sys\n"
                     "from prometheus_client.parser import text_string_to_metric_families\n"
                     "for f in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
                     "    for s in f.samples:\n"
                     "        labels = ','.join(k + '=' + v for k, v in sorted(s.labels.items()))\n"
                     "        print(f.type, s.name, labels, s.value)\n",
                     file});
        const Finished p = parse.Finish();
        ASSERT_EQ(p.status, 0) << p.err << metrics.body;
        EXPECT_TRUE(Has(p.out, "counter qmv_tests_total station=LINE-ST1,verdict=pass 6.0\n"))
            << p.out;
        EXPECT_TRUE(Has(p.out, "counter qmv_tests_total station=LINE-ST2,verdict=fail 3.0\n"))
            << p.out;
        EXPECT_TRUE(Has(p.out, "histogram qmv_test_seconds_count station=LINE-ST1 6.0\n")) << p.out;
        EXPECT_TRUE(Has(p.out, "histogram qmv_test_seconds_bucket le=+Inf,station=LINE-ST2 3.0\n"))
            << p.out;
        EXPECT_TRUE(Has(p.out, "gauge qmv_last_verdict_timestamp_seconds station=LINE-ST1 "))
            << p.out;
        EXPECT_TRUE(Has(p.out, "gauge qmv_serials_left stream=FLASH SN###### ")) << p.out;
        EXPECT_TRUE(Has(p.out, "gauge qmv_line_database_up  1.0\n")) << p.out;
    }

    // The page in a browser: every station and both charts.
    const std::string browser = "/usr/bin/chromium";
    if (Need(browser, "chromium")) {
        GetUntil(host, port, "/api/live",
                 [](const Answer& a) { return Has(a.body, "\"station\": \"LINE-ST2\""); });
        std::vector<std::string> args = BrowserArgs(base_ + "/browser");
        args.push_back("--dump-dom");
        args.push_back(url);
        const Finished dom = Child(browser, args).Finish();
        ASSERT_EQ(dom.status, 0) << dom.err;
        for (const char* part :
             {"data-station=\"LINE-ST1\"", "data-station=\"LINE-ST2\"", "data-chart=\"yield\"",
              "data-chart=\"throughput\"", "data-chart=\"by-result\"", "Time Out!"}) {
            EXPECT_TRUE(Has(dom.out, part)) << part << " not in\n" << dom.out;
        }
        const char* keep = std::getenv("QMV_DASHBOARD_SHOT");
        const std::string shot = keep != nullptr && *keep != '\0' ? keep : base_ + "/page.png";
        args = BrowserArgs(base_ + "/browser");
        args.push_back("--screenshot=" + shot);
        args.push_back(url);
        const Finished picture = Child(browser, args).Finish();
        EXPECT_EQ(picture.status, 0) << picture.err;
        EXPECT_GT(fs::exists(shot) ? fs::file_size(shot) : 0, 10000u);
    }

    // The line database goes away: the page says so, the rest answers 503
    // with why, and the metrics say it is down.
    ASSERT_TRUE(server.Stop(true));
    Answer live = GetUntil(host, port, "/api/live",
                           [](const Answer& a) { return Has(a.body, "\"reachable\": false"); });
    EXPECT_TRUE(Has(live.body, "\"reachable\": false")) << live.body;
    EXPECT_TRUE(Has(live.body, "\"error\": \"line database qmv_report@")) << live.body;
    const Answer page = Get(host, port, "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(Has(page.body, "\"reachable\": false"));
    const Answer down = Get(host, port, "/serial/" + serial);
    EXPECT_EQ(down.status, 503);
    EXPECT_TRUE(Has(down.body, "http-equiv=\"refresh\"")) << down.body;
    // (The metrics are read again once a refresh has passed.)
    const Answer downMetrics = GetUntil(host, port, "/metrics", [](const Answer& a) {
        return Has(a.body, "qmv_line_database_up 0\n");
    });
    EXPECT_TRUE(Has(downMetrics.body, "qmv_line_database_up 0\n")) << downMetrics.body;
    // No password of the connection string anywhere.
    EXPECT_FALSE(Has(dashboard.OutputNow(), "password"));

    // Back: the same addresses answer again by themselves.
    ASSERT_EQ(server.Start(), "") << server.Log();
    live = GetUntil(host, port, "/api/live",
                    [](const Answer& a) { return Has(a.body, "\"reachable\": true"); });
    EXPECT_TRUE(Has(live.body, "\"reachable\": true")) << live.body;
    EXPECT_TRUE(Has(live.body, "\"tested\": 9,")) << live.body;
    const Answer back =
        GetUntil(host, port, "/serial/" + serial, [](const Answer& a) { return a.status == 200; });
    EXPECT_EQ(back.status, 200);
    const Answer upMetrics = GetUntil(host, port, "/metrics", [](const Answer& a) {
        return Has(a.body, "qmv_line_database_up 1\n");
    });
    EXPECT_TRUE(Has(upMetrics.body, "qmv_line_database_up 1\n")) << upMetrics.body;

    dashboard.Signal(SIGTERM);
    const Finished end = dashboard.Finish();
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_TRUE(Has(end.err, "is back")) << end.err;
}

}  // namespace
}  // namespace qmv::e2e
