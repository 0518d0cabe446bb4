// What the dashboard takes from a request: where to listen, a period, a
// serial number, the page's language.
#include <gtest/gtest.h>

#include "lineserve/LineRequest.h"
#include "reports/Report.h"

namespace qmv::lineserve {
namespace {

TEST(LineRequest, ListenAddresses) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
    };
    for (const Case& c : {Case{"127.0.0.1:8080", true, "127.0.0.1", 8080},
                          Case{":9000", true, "127.0.0.1", 9000}, Case{"[::1]:0", true, "::1", 0},
                          Case{"0.0.0.0:80", true, "0.0.0.0", 80}, Case{"::1:80", false, "", 0},
                          Case{"localhost", false, "", 0}, Case{"127.0.0.1:65536", false, "", 0},
                          Case{"127.0.0.1:8o", false, "", 0}, Case{"127.0.0.1:", false, "", 0}}) {
        SCOPED_TRACE(c.text);
        std::string host, error;
        int port = -1;
        EXPECT_EQ(ParseListen(c.text, host, port, error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        } else {
            EXPECT_NE(error.find(c.text), std::string::npos) << error;
        }
    }
    EXPECT_TRUE(IsLoopback("127.0.0.1"));
    EXPECT_TRUE(IsLoopback("127.3.2.1"));
    EXPECT_TRUE(IsLoopback("::1"));
    EXPECT_TRUE(IsLoopback("localhost"));
    EXPECT_FALSE(IsLoopback("0.0.0.0"));
    EXPECT_FALSE(IsLoopback("10.0.0.5"));
    EXPECT_FALSE(IsLoopback("::"));
}

TEST(LineRequest, PeriodsAsTheReportTakesThem) {
    using P = std::vector<std::pair<std::string, std::string>>;
    const int64_t day = *reports::ParseLocalTime("2026-03-01");
    std::string error;
    auto p = ParsePeriod({}, day, error);
    ASSERT_TRUE(p) << error;
    EXPECT_EQ(p->sinceMs, day);
    EXPECT_EQ(p->untilMs, reports::kNoUntil);
    p = ParsePeriod(P{{"since", "2026-02-01"}, {"until", "2026-03-01T06:30"}}, day, error);
    ASSERT_TRUE(p) << error;
    EXPECT_EQ(p->sinceMs, *reports::ParseLocalTime("2026-02-01"));
    EXPECT_EQ(p->untilMs, *reports::ParseLocalTime("2026-03-01T06:30"));
    struct Bad {
        P params;
        const char* why;
    };
    for (const Bad& b : {Bad{{{"since", "yesterday"}}, "since needs a local time"},
                         Bad{{{"since", "2026-02-30"}}, "not '2026-02-30'"},
                         Bad{{{"until", "2026-02-01"}}, "since is not before until"},
                         Bad{{{"since", "2026-02-01"}, {"since", "2026-02-02"}}, "given twice"},
                         Bad{{{"format", "csv"}},
                             "unknown parameter 'format'; this address takes since, until"}}) {
        EXPECT_FALSE(ParsePeriod(b.params, day, error));
        EXPECT_NE(error.find(b.why), std::string::npos) << error;
    }
}

TEST(LineRequest, SerialNumbers) {
    EXPECT_EQ(CheckSerial("SN004711"), "");
    EXPECT_EQ(CheckSerial("序列-1"), "");
    EXPECT_NE(CheckSerial(""), "");
    EXPECT_NE(CheckSerial(std::string(65, 'A')), "");
    EXPECT_NE(CheckSerial("SN\n1"), "");
    EXPECT_NE(CheckSerial(std::string("SN\0001", 4)), "");
    EXPECT_NE(CheckSerial("SN\xff"), "");
    EXPECT_EQ(PathSegment("SN-04_7.~"), "SN-04_7.~");
    EXPECT_EQ(PathSegment("a b/c?<"), "a%20b%2Fc%3F%3C");
    EXPECT_EQ(PathSegment("序"), "%E5%BA%8F");
}

TEST(LineRequest, TheBrowsersLanguageOrTheSwitch) {
    EXPECT_EQ(PickLanguage("", ""), Language::English);
    EXPECT_EQ(PickLanguage("", "zh-CN,zh;q=0.9,en;q=0.8"), Language::Chinese);
    EXPECT_EQ(PickLanguage("", "de-DE, en-GB;q=0.8, zh;q=0.5"), Language::English);
    EXPECT_EQ(PickLanguage("", "fr, ZH-TW"), Language::Chinese);
    EXPECT_EQ(PickLanguage("en", "zh-CN"), Language::English);
    EXPECT_EQ(PickLanguage("zh", "en"), Language::Chinese);
}

}  // namespace
}  // namespace qmv::lineserve
