// The four report formats. Every text from the database passes through the
// escaping of its format: HtmlEscape, JsonString or CsvField.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "reports/Report.h"
#include "reports/ReportText.h"

namespace qmv::reports {

namespace {

std::string Fixed1(double x) {
    char buf[320];
    std::snprintf(buf, sizeof buf, "%.1f", x);
    return buf;
}

std::string PercentOr(const std::optional<double>& p, const std::string& none) {
    return p ? Fixed1(*p) : none;
}

std::string SinceText(const ReportData& d) {
    return d.sinceMs == kNoSince ? "the first record" : FormatLocalTime(d.sinceMs);
}

std::string UntilText(const ReportData& d) {
    return d.untilMs == kNoUntil ? "the last record" : FormatLocalTime(d.untilMs);
}

// One table: its title, the column names, the rows; every value is a text.
struct Table {
    std::string key;    // csv section and json member name
    std::string title;  // heading in text and html
    std::vector<std::string> columns;
    std::vector<bool> numeric;  // right-aligned in text and html
    std::vector<std::vector<std::string>> rows;
};

std::string SpeedCell(const SpeedStats& s, int which, const std::string& none) {
    if (s.count == 0) {
        return none;
    }
    switch (which) {
        case 0:
            return std::to_string(s.min);
        case 1:
            return Fixed1(s.median);
        default:
            return std::to_string(s.max);
    }
}

// The tables every format shows, in order; `none` stands for a figure that
// cannot be computed (no tests to compute it over).
std::vector<Table> Tables(const ReportData& d, const std::string& none) {
    std::vector<Table> tables;

    Table summary{"summary", "Summary", {"figure", "value"}, {false, true}, {}};
    summary.rows = {
        {"tested", std::to_string(d.tested)},
        {"passed", std::to_string(d.passed)},
        {"failed", std::to_string(d.failed)},
        {"cancelled", std::to_string(d.cancelled)},
        {"yield %", PercentOr(d.yieldPercent, none)},
        {"first tests", std::to_string(d.firstTests)},
        {"first tests passed", std::to_string(d.firstPassed)},
        {"first-pass yield %", PercentOr(d.firstPassYieldPercent, none)},
    };
    tables.push_back(summary);

    Table hours{"yield_per_hour",
                "Yield per hour",
                {"hour", "tested", "passed", "failed", "cancelled", "yield %"},
                {false, true, true, true, true, true},
                {}};
    for (const HourRow& h : d.hours) {
        hours.rows.push_back({h.label, std::to_string(h.tested), std::to_string(h.passed),
                              std::to_string(h.failed), std::to_string(h.cancelled),
                              PercentOr(h.yieldPercent, none)});
    }
    tables.push_back(hours);

    Table results{"failures_by_result",
                  "Failures by result code",
                  {"code", "text", "count", "%", "cumulative %"},
                  {true, false, true, true, true},
                  {}};
    for (const ParetoRow& r : d.byResult) {
        results.rows.push_back({std::to_string(r.id), r.text, std::to_string(r.count),
                                Fixed1(r.percent), Fixed1(r.cumulative)});
    }
    tables.push_back(results);

    Table steps{"failures_by_step",
                "Failures by step",
                {"text id", "step", "count", "%", "cumulative %"},
                {true, false, true, true, true},
                {}};
    for (const ParetoRow& r : d.byStep) {
        steps.rows.push_back({std::to_string(r.id), r.text, std::to_string(r.count),
                              Fixed1(r.percent), Fixed1(r.cumulative)});
    }
    tables.push_back(steps);

    Table positions{"throughput_per_position",
                    "Throughput per position",
                    {"position", "tests", "tests/hour"},
                    {true, true, true},
                    {}};
    for (const PositionRow& p : d.positions) {
        positions.rows.push_back(
            {std::to_string(p.position), std::to_string(p.tests), Fixed1(p.testsPerHour)});
    }
    tables.push_back(positions);

    Table speeds{"copy_speeds",
                 "Copy speeds (KB/s)",
                 {"kind", "card", "writes", "write min", "write median", "write max", "reads",
                  "read min", "read median", "read max"},
                 {true, false, true, true, true, true, true, true, true, true},
                 {}};
    for (const SpeedRow& s : d.speeds) {
        speeds.rows.push_back({std::to_string(s.kind), s.name, std::to_string(s.write.count),
                               SpeedCell(s.write, 0, none), SpeedCell(s.write, 1, none),
                               SpeedCell(s.write, 2, none), std::to_string(s.read.count),
                               SpeedCell(s.read, 0, none), SpeedCell(s.read, 1, none),
                               SpeedCell(s.read, 2, none)});
    }
    tables.push_back(speeds);
    return tables;
}

// ---- text ----

std::string Pad(const std::string& cell, size_t width, bool right) {
    const size_t w = DisplayWidth(cell);
    const std::string fill(w < width ? width - w : 0, ' ');
    return right ? fill + cell : cell + fill;
}

// Tabs and line breaks of a text would break the columns.
std::string OneLine(const std::string& text) {
    std::string out = text;
    std::replace_if(
        out.begin(), out.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
    return out;
}

std::string RenderText(const ReportData& d) {
    std::string out = "QMV test report\n";
    out += "Tests ended from " + SinceText(d) + " to " + UntilText(d) + " (local time)\n";
    for (const Table& t : Tables(d, "-")) {
        out += "\n" + t.title + "\n";
        if (t.rows.empty()) {
            out += "  (none)\n";
            continue;
        }
        std::vector<size_t> widths(t.columns.size());
        for (size_t c = 0; c < t.columns.size(); ++c) {
            widths[c] = DisplayWidth(t.columns[c]);
            for (const auto& row : t.rows) {
                widths[c] = std::max(widths[c], DisplayWidth(OneLine(row[c])));
            }
        }
        auto line = [&](const std::vector<std::string>& cells) {
            std::string l = " ";
            for (size_t c = 0; c < cells.size(); ++c) {
                l += " " + Pad(OneLine(cells[c]), widths[c], t.numeric[c]);
            }
            while (!l.empty() && l.back() == ' ') {
                l.pop_back();
            }
            out += l + "\n";
        };
        line(t.columns);
        for (const auto& row : t.rows) {
            line(row);
        }
    }
    return out;
}

// ---- csv ----

std::string RenderCsv(const ReportData& d) {
    std::string out;
    auto line = [&](const std::vector<std::string>& cells) {
        for (size_t c = 0; c < cells.size(); ++c) {
            out += (c > 0 ? "," : "") + CsvField(cells[c]);
        }
        out += "\r\n";
    };
    line({"section", "period"});
    line({"since", "until"});
    line({d.sinceMs == kNoSince ? "" : FormatLocalTime(d.sinceMs),
          d.untilMs == kNoUntil ? "" : FormatLocalTime(d.untilMs)});
    for (const Table& t : Tables(d, "")) {
        out += "\r\n";
        line({"section", t.key});
        line(t.columns);
        for (const auto& row : t.rows) {
            line(row);
        }
    }
    return out;
}

// ---- json ----

std::string JsonNumber(double x) {
    return Fixed1(x);
}

std::string JsonPercent(const std::optional<double>& p) {
    return p ? Fixed1(*p) : "null";
}

std::string JsonSpeed(const SpeedStats& s) {
    if (s.count == 0) {
        return "null";
    }
    return "{\"count\": " + std::to_string(s.count) + ", \"min\": " + std::to_string(s.min) +
           ", \"median\": " + JsonNumber(s.median) + ", \"max\": " + std::to_string(s.max) + "}";
}

std::string RenderJson(const ReportData& d) {
    std::string out = "{\n";
    out += "  \"period\": {\"since\": " +
           (d.sinceMs == kNoSince ? std::string("null") : JsonString(FormatLocalTime(d.sinceMs))) +
           ", \"until\": " +
           (d.untilMs == kNoUntil ? std::string("null") : JsonString(FormatLocalTime(d.untilMs))) +
           "},\n";
    out += "  \"summary\": {\"tested\": " + std::to_string(d.tested) +
           ", \"passed\": " + std::to_string(d.passed) +
           ", \"failed\": " + std::to_string(d.failed) +
           ", \"cancelled\": " + std::to_string(d.cancelled) +
           ", \"yield_percent\": " + JsonPercent(d.yieldPercent) +
           ", \"first_tests\": " + std::to_string(d.firstTests) +
           ", \"first_passed\": " + std::to_string(d.firstPassed) +
           ", \"first_pass_yield_percent\": " + JsonPercent(d.firstPassYieldPercent) + "},\n";

    auto array = [&](const char* key, size_t n, auto item, bool last) {
        out += std::string("  \"") + key + "\": [";
        for (size_t i = 0; i < n; ++i) {
            out += (i > 0 ? ",\n    " : "\n    ") + item(i);
        }
        out += n > 0 ? "\n  ]" : "]";
        out += last ? "\n" : ",\n";
    };
    array(
        "yield_per_hour", d.hours.size(),
        [&](size_t i) {
            const HourRow& h = d.hours[i];
            return "{\"hour\": " + JsonString(h.label) +
                   ", \"tested\": " + std::to_string(h.tested) +
                   ", \"passed\": " + std::to_string(h.passed) +
                   ", \"failed\": " + std::to_string(h.failed) +
                   ", \"cancelled\": " + std::to_string(h.cancelled) +
                   ", \"yield_percent\": " + JsonPercent(h.yieldPercent) + "}";
        },
        false);
    auto pareto = [&](const ParetoRow& r, const char* idKey) {
        return std::string("{\"") + idKey + "\": " + std::to_string(r.id) +
               ", \"text\": " + JsonString(r.text) + ", \"count\": " + std::to_string(r.count) +
               ", \"percent\": " + JsonNumber(r.percent) +
               ", \"cumulative_percent\": " + JsonNumber(r.cumulative) + "}";
    };
    array(
        "failures_by_result", d.byResult.size(),
        [&](size_t i) { return pareto(d.byResult[i], "code"); }, false);
    array(
        "failures_by_step", d.byStep.size(),
        [&](size_t i) { return pareto(d.byStep[i], "text_id"); }, false);
    array(
        "throughput_per_position", d.positions.size(),
        [&](size_t i) {
            const PositionRow& p = d.positions[i];
            return "{\"position\": " + std::to_string(p.position) +
                   ", \"tests\": " + std::to_string(p.tests) +
                   ", \"tests_per_hour\": " + JsonNumber(p.testsPerHour) + "}";
        },
        false);
    array(
        "copy_speeds", d.speeds.size(),
        [&](size_t i) {
            const SpeedRow& s = d.speeds[i];
            return "{\"kind\": " + std::to_string(s.kind) + ", \"name\": " + JsonString(s.name) +
                   ", \"write_kbs\": " + JsonSpeed(s.write) +
                   ", \"read_kbs\": " + JsonSpeed(s.read) + "}";
        },
        true);
    out += "}\n";
    return out;
}

// ---- html ----

struct Bar {
    std::string label;
    double value = 0;
    std::string valueText;
};

// How wide a chart text is drawn, in view-box units at the chart's 13 px
// font: per character at least the advance of the widest common sans-serif
// faces, so that a browser never draws it wider.
double ChartTextWidth(std::string_view text) {
    constexpr double kFontPx = 13;
    double em = 0;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= '0' && c <= '9') {
            em += 0.64;
        } else if (c == ' ' || c == '.' || c == ',') {
            em += 0.32;
        } else if (c == '(' || c == ')') {
            em += 0.4;
        } else if (c == '%') {
            em += 0.96;
        } else if (c < 0x80 || c >= 0xC0) {
            em += 1.0;  // any other character, the wide East Asian ones included
        }
    }
    return em * kFontPx;
}

// Horizontal bars scaled to `maxValue`, drawn into a view box that the page
// stretches to its width. The bars leave room for the widest value label
// after the longest bar.
std::string BarChart(const std::string& title, const std::vector<Bar>& bars, double maxValue) {
    constexpr int kWidth = 600;
    constexpr int kRow = 24;
    constexpr int kLabelWidth = 230;
    constexpr int kBarLeft = 240;
    constexpr int kMaxBarSpace = 300;
    constexpr int kMinBarSpace = 60;
    constexpr int kValueGap = 4;   // between a bar and its value label
    constexpr int kRightEdge = 4;  // kept free at the right
    double widest = 0;
    for (const Bar& b : bars) {
        widest = std::max(widest, ChartTextWidth(b.valueText));
    }
    const int barSpace =
        std::clamp(kWidth - kRightEdge - kBarLeft - kValueGap - static_cast<int>(std::ceil(widest)),
                   kMinBarSpace, kMaxBarSpace);
    const int height = static_cast<int>(bars.size()) * kRow + 8;
    std::string svg = "<svg class=\"chart\" viewBox=\"0 0 " + std::to_string(kWidth) + " " +
                      std::to_string(height) +
                      "\" role=\"img\" xmlns=\"http://www.w3.org/2000/svg\"><title>" +
                      HtmlEscape(title) + "</title>\n";
    for (size_t i = 0; i < bars.size(); ++i) {
        const Bar& b = bars[i];
        const int y = static_cast<int>(i) * kRow + 4;
        const double fraction = maxValue > 0 ? std::clamp(b.value / maxValue, 0.0, 1.0) : 0.0;
        const int w = static_cast<int>(fraction * barSpace + 0.5);
        svg += "<text x=\"" + std::to_string(kLabelWidth) + "\" y=\"" + std::to_string(y + 16) +
               "\" text-anchor=\"end\">" + HtmlEscape(Abbreviate(OneLine(b.label), 32)) + "</text>";
        svg += "<rect x=\"" + std::to_string(kBarLeft) + "\" y=\"" + std::to_string(y + 3) +
               "\" width=\"" + std::to_string(w) + "\" height=\"" + std::to_string(kRow - 6) +
               "\"/>";
        svg += "<text x=\"" + std::to_string(kBarLeft + w + kValueGap) + "\" y=\"" +
               std::to_string(y + 16) + "\">" + HtmlEscape(b.valueText) + "</text>\n";
    }
    svg += "</svg>\n";
    return svg;
}

std::string HtmlTable(const Table& t) {
    std::string out = "<h2>" + HtmlEscape(t.title) + "</h2>\n";
    if (t.rows.empty()) {
        return out + "<p class=\"none\">None.</p>\n";
    }
    out += "<div class=\"scroll\"><table>\n<tr>";
    for (size_t c = 0; c < t.columns.size(); ++c) {
        out += std::string(t.numeric[c] ? "<th class=\"n\">" : "<th>") + HtmlEscape(t.columns[c]) +
               "</th>";
    }
    out += "</tr>\n";
    for (const auto& row : t.rows) {
        out += "<tr>";
        for (size_t c = 0; c < row.size(); ++c) {
            out += std::string(t.numeric[c] ? "<td class=\"n\">" : "<td>") + HtmlEscape(row[c]) +
                   "</td>";
        }
        out += "</tr>\n";
    }
    out += "</table></div>\n";
    return out;
}

constexpr const char* kStyle =
    "body{font-family:sans-serif;margin:0 auto;padding:0.5em 1em;max-width:60em;color:#222}"
    "h1{font-size:1.4em}h2{font-size:1.15em;margin-top:1.5em}"
    ".scroll{overflow-x:auto}"
    "table{border-collapse:collapse;min-width:50%}"
    "th,td{border-bottom:1px solid #ccc;padding:0.25em 0.6em;text-align:left}"
    "th.n,td.n{text-align:right}"
    ".chart{width:100%;height:auto;max-width:50em;display:block;font-size:13px}"
    ".chart rect{fill:#3a7bbf}.chart text{fill:#222}"
    ".none{color:#666}";

std::string RenderHtml(const ReportData& d) {
    const std::vector<Table> tables = Tables(d, "\xE2\x80\x93");
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>QMV test report</title>\n<style>";
    out += kStyle;
    out += "</style>\n</head>\n<body>\n<h1>QMV test report</h1>\n";
    out += "<p>Tests ended from " + HtmlEscape(SinceText(d)) + " to " + HtmlEscape(UntilText(d)) +
           " (local time).</p>\n";

    out += HtmlTable(tables[0]);

    out += HtmlTable(tables[1]);
    if (!d.hours.empty()) {
        std::vector<Bar> bars;
        for (const HourRow& h : d.hours) {
            bars.push_back({h.label, h.yieldPercent.value_or(0),
                            h.yieldPercent ? Fixed1(*h.yieldPercent) + " %" : "\xE2\x80\x93"});
        }
        out += BarChart("Yield per hour", bars, 100.0);
    }

    for (size_t k = 0; k < 2; ++k) {
        const auto& rows = k == 0 ? d.byResult : d.byStep;
        out += HtmlTable(tables[2 + k]);
        if (!rows.empty()) {
            std::vector<Bar> bars;
            for (const ParetoRow& r : rows) {
                bars.push_back({r.text, static_cast<double>(r.count),
                                std::to_string(r.count) + " (" + Fixed1(r.percent) + " %)"});
            }
            out += BarChart(tables[2 + k].title, bars, static_cast<double>(rows.front().count));
        }
    }
    out += HtmlTable(tables[4]);
    out += HtmlTable(tables[5]);
    out += "</body>\n</html>\n";
    return out;
}

}  // namespace

std::string RenderReport(const ReportData& data, ReportFormat format) {
    switch (format) {
        case ReportFormat::Csv:
            return RenderCsv(data);
        case ReportFormat::Json:
            return RenderJson(data);
        case ReportFormat::Html:
            return RenderHtml(data);
        case ReportFormat::Text:
            break;
    }
    return RenderText(data);
}

}  // namespace qmv::reports
