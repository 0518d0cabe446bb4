#include "lineserve/LinePages.h"

#include <cstdio>

#include "config/CardTypes.h"
#include "lineserve/LineJson.h"
#include "platform/TextEscape.h"
#include "reports/Report.h"

extern const unsigned char kDashboardHtml[];
extern const std::size_t kDashboardHtml_size;

namespace qmv::lineserve {

namespace {

struct Text {
    const char* key;
    const char* en;
    const char* zh;
};

// The page's own texts; result codes and steps come from the string tables.
constexpr Text kTexts[] = {
    {"title", "QMV line", "QMV 产线"},
    {"today", "Today", "今日"},
    {"this_hour", "This hour", "本小时"},
    {"tested", "Tested", "测试数"},
    {"passed", "Passed", "通过"},
    {"failed", "Failed", "失败"},
    {"yield", "Yield", "良率"},
    {"first_pass_yield", "First-pass yield", "直通率"},
    {"fpy_short", "First pass", "直通率"},
    {"stations", "Stations", "工位"},
    {"no_stations", "No station has sent a test yet.", "尚无工位发送测试记录。"},
    {"pass", "PASS", "通过"},
    {"fail", "FAIL", "失败"},
    {"cancel", "CANCEL", "取消"},
    {"active_since", "last verdict {t} ago", "{t}前出结果"},
    {"idle_for", "idle for {t}", "已空闲 {t}"},
    {"seconds", "{n} s", "{n} 秒"},
    {"minutes", "{n} min", "{n} 分钟"},
    {"hours", "{h} h {m} min", "{h} 小时 {m} 分钟"},
    {"days", "{n} days", "{n} 天"},
    {"chart_yield", "Yield per hour, last 24 hours (%)", "每小时良率，最近 24 小时（%）"},
    {"chart_throughput", "Tests per hour, last 24 hours", "每小时测试数，最近 24 小时"},
    {"by_result", "Failures by result code, today", "按结果代码统计的失败，今日"},
    {"by_step", "Failures by step, today", "按步骤统计的失败，今日"},
    {"no_failures", "No failure today.", "今日无失败。"},
    {"speeds", "Copy speeds per card kind, today (KB/s)", "各类卡的复制速度，今日（KB/s）"},
    {"card", "Card", "卡"},
    {"streams", "Serial numbers not yet leased", "尚未租用的序列号"},
    {"stream", "Stream", "序列"},
    {"next", "Next", "下一个"},
    {"left", "Left", "剩余"},
    {"none", "None.", "无。"},
    {"serial_number", "Serial number", "序列号"},
    {"find", "Find", "查找"},
    {"updated", "updated {t}", "更新于 {t}"},
    {"database_unreachable", "The line database cannot be read: {error}.",
     "无法读取产线数据库：{error}。"},
    {"figures_of", "The figures shown are those of {t}.", "所示数据为 {t} 的数据。"},
    {"server_unreachable", "The dashboard cannot be reached; it is asked again every few seconds.",
     "无法连接看板；每隔几秒重试。"},
    {"serial_title", "Serial number {sn}", "序列号 {sn}"},
    {"serial_records", "{n} test records carry this number, newest first.",
     "{n} 条测试记录带有此序列号，最新的在前。"},
    {"serial_never",
     "No test record carries this serial number and no station leased it: it was never issued on "
     "this line.",
     "没有测试记录带有此序列号，也没有工位租用过它：此产线从未发出该序列号。"},
    {"serial_leased_only", "No test record carries this serial number.",
     "没有测试记录带有此序列号。"},
    {"serial_lease", "{stream}: leased to station {station} at {t}.",
     "{stream}：于 {t} 租给工位 {station}。"},
    {"station", "Station", "工位"},
    {"position", "Position", "位置"},
    {"operator", "Operator", "操作员"},
    {"started", "Started", "开始"},
    {"ended", "Ended", "结束"},
    {"verdict", "Verdict", "结果"},
    {"result", "Result code", "结果代码"},
    {"barcode", "Barcode", "条码"},
    {"serials", "Serial numbers", "序列号"},
    {"steps", "Steps", "步骤"},
    {"duration", "Duration", "用时"},
    {"cards", "Cards", "卡"},
    {"write", "Write KB/s", "写入 KB/s"},
    {"read", "Read KB/s", "读取 KB/s"},
    {"detail", "Detail", "详细信息"},
    {"back", "Back to the line", "返回产线"},
    {"not_found", "Not found", "未找到"},
    {"bad_request", "Bad request", "请求有误"},
    {"unavailable", "The line database cannot be read", "无法读取产线数据库"},
};

const char* LangKey(Language lang) {
    return lang == Language::Chinese ? "zh" : "en";
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// `{name}` in the text of `key` filled in; the values are escaped for HTML.
std::string Html(const std::string& key, Language lang,
                 std::initializer_list<std::pair<const char*, std::string>> values = {}) {
    std::string text = HtmlEscape(UiText(key, lang));
    for (const auto& [name, value] : values) {
        text = Replace(text, std::string("{") + name + "}", HtmlEscape(value));
    }
    return text;
}

constexpr const char* kPageStyle =
    "body{margin:0;background:#10151c;color:#e8eef5;font-family:\"Noto Sans\",\"Noto Sans CJK "
    "SC\",\"DejaVu Sans\",sans-serif;font-size:18px}"
    "main{padding:0.8rem 1.2rem;max-width:90rem}h1{font-size:1.6rem;margin:0.2rem 0 0.6rem}"
    "a{color:#7cc0ff}.rec{background:#1a222d;border:1px solid #2c3846;border-radius:6px;"
    "padding:0.5rem 0.9rem;margin:0.7rem 0}.rec h2{font-size:1.2rem;margin:0.2rem 0}"
    "table{border-collapse:collapse;margin:0.3rem 0}th,td{padding:0.15rem 0.6rem;"
    "border-bottom:1px solid #2c3846;text-align:left;vertical-align:top}th{color:#93a4b8;"
    "font-weight:normal}td.n{text-align:right;font-variant-numeric:tabular-nums}"
    ".pass{color:#3fbf6f}.fail{color:#ff5a52}.cancel{color:#e0b33a}"
    "pre{white-space:pre-wrap;background:#10151c;padding:0.4rem;border:1px solid #2c3846;"
    "max-height:20rem;overflow:auto;font-size:0.85rem}.msg{font-size:1.2rem}";

std::string Head(const std::string& title, Language lang, int retrySeconds) {
    std::string out = std::string("<!DOCTYPE html>\n<html lang=\"") +
                      (lang == Language::Chinese ? "zh-CN" : "en") +
                      "\">\n<head>\n<meta charset=\"utf-8\">\n"
                      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    if (retrySeconds > 0) {
        out += "<meta http-equiv=\"refresh\" content=\"" + std::to_string(retrySeconds) + "\">\n";
    }
    out += "<title>" + title + "</title>\n<style>" + kPageStyle +
           "</style>\n</head>\n<body>\n<main>\n";
    return out;
}

std::string Duration(int64_t ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(ms) / 1000.0);
    return buf;
}

}  // namespace

std::string UiText(const std::string& key, Language lang) {
    for (const Text& t : kTexts) {
        if (key == t.key) {
            return lang == Language::Chinese ? t.zh : t.en;
        }
    }
    return key;
}

std::string DashboardPage(const std::string& liveJson, uint32_t refreshMs) {
    std::string texts = "{";
    for (const Text& t : kTexts) {
        texts += std::string(texts.size() > 1 ? ", " : "") + JsonString(t.key) +
                 ": {\"en\": " + JsonString(t.en) + ", \"zh\": " + JsonString(t.zh) + "}";
    }
    texts += "}";
    std::string page(reinterpret_cast<const char*>(kDashboardHtml), kDashboardHtml_size);
    page = Replace(page, "/*QMV-TEXTS*/null", ScriptSafe(texts));
    page = Replace(page, "/*QMV-LIVE*/null", ScriptSafe(liveJson));
    page = Replace(page, "/*QMV-REFRESH*/5000", std::to_string(refreshMs));
    return page;
}

std::string SerialPage(const SerialFound& found, Language lang) {
    const std::string title = Html("serial_title", lang, {{"sn", found.serial}});
    std::string out = Head(title, lang, 0);
    out += "<p><a href=\"../?lang=" + std::string(LangKey(lang)) + "\">" + Html("back", lang) +
           "</a></p>\n<h1>" + title + "</h1>\n";
    if (found.records.empty()) {
        out += "<p class=\"msg\" id=\"verdict\">" +
               Html(found.leases.empty() ? "serial_never" : "serial_leased_only", lang) + "</p>\n";
    } else {
        out += "<p class=\"msg\">" +
               Html("serial_records", lang, {{"n", std::to_string(found.records.size())}}) +
               "</p>\n";
    }
    for (const SerialLease& l : found.leases) {
        out += "<p>" +
               Html("serial_lease", lang,
                    {{"stream", l.stream},
                     {"station", l.stationId},
                     {"t", reports::FormatLocalTime(l.leasedAtMs)}}) +
               "</p>\n";
    }
    for (const linedb::LineTestRow& row : found.records) {
        const TestRecord& r = row.record;
        const char* verdict = VerdictKey(r.verdict);
        out += "<div class=\"rec\" data-record=\"" + HtmlEscape(r.recordId) + "\">\n<h2>" +
               HtmlEscape(r.stationId) + " · " + HtmlEscape(reports::FormatLocalTime(r.endMs)) +
               " · <span class=\"" + verdict + "\">" + Html(verdict, lang) + "</span></h2>\n";
        out += "<table>\n";
        const auto field = [&](const char* key, const std::string& value) {
            out += "<tr><th>" + Html(key, lang) + "</th><td>" + HtmlEscape(value) + "</td></tr>\n";
        };
        field("station", r.stationId);
        field("position", std::to_string(r.position + 1));
        field("operator", r.operatorId);
        field("barcode", r.barcode);
        field("started", reports::FormatLocalTime(r.startMs));
        field("ended", reports::FormatLocalTime(r.endMs));
        field("result", r.resultCode == 0 ? std::string("0")
                                          : std::to_string(r.resultCode) + " " +
                                                ResultTextIn(lang, r.resultCode, r.resultText));
        std::string serials;
        for (const auto& s : r.serials) {
            std::string kind = s.kind;
            for (char& c : kind) {
                c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
            }
            serials += (serials.empty() ? "" : ", ") + kind + " " + s.value;
        }
        field("serials", serials);
        out += "</table>\n";
        if (!r.steps.empty()) {
            out += "<table><tr><th>" + Html("steps", lang) + "</th><th>" + Html("verdict", lang) +
                   "</th><th>" + Html("duration", lang) + "</th></tr>\n";
            for (const auto& st : r.steps) {
                const char* v = st.passed ? "pass" : "fail";
                out += "<tr><td>" + HtmlEscape(StepTextIn(lang, st.textId)) + "</td><td class=\"" +
                       v + "\">" + Html(v, lang) + "</td><td class=\"n\">" +
                       Duration(st.durationMs) + "</td></tr>\n";
            }
            out += "</table>\n";
        }
        if (!r.cards.empty()) {
            out += "<table><tr><th>" + Html("cards", lang) + "</th><th>" + Html("write", lang) +
                   "</th><th>" + Html("read", lang) + "</th></tr>\n";
            for (const auto& c : r.cards) {
                out += "<tr><td>" + HtmlEscape(std::string(CardTypeName(c.kind))) +
                       "</td><td class=\"n\">" + (c.writeKBs ? std::to_string(*c.writeKBs) : "–") +
                       "</td><td class=\"n\">" + (c.readKBs ? std::to_string(*c.readKBs) : "–") +
                       "</td></tr>\n";
            }
            out += "</table>\n";
        }
        if (!r.detailLog.empty()) {
            out += "<details><summary>" + Html("detail", lang) + "</summary><pre>" +
                   HtmlEscape(r.detailLog) + "</pre></details>\n";
        }
        out += "</div>\n";
    }
    out += "</main>\n</body>\n</html>\n";
    return out;
}

std::string MessagePage(const std::string& title, const std::string& message, Language lang,
                        const std::string& home, int retrySeconds) {
    std::string out = Head(HtmlEscape(title), lang, retrySeconds);
    out += "<p><a href=\"" + HtmlEscape(home) + "?lang=" + LangKey(lang) + "\">" +
           Html("back", lang) + "</a></p>\n<h1>" + HtmlEscape(title) + "</h1>\n<p class=\"msg\">" +
           HtmlEscape(message) + "</p>\n</main>\n</body>\n</html>\n";
    return out;
}

}  // namespace qmv::lineserve
