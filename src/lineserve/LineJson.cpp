#include "lineserve/LineJson.h"

#include <cstdio>
#include <map>
#include <set>

#include "config/CardTypes.h"
#include "platform/TextEscape.h"

namespace qmv::lineserve {

namespace {

std::string Num(double x) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", x);
    return buf;
}

std::string Percent(const std::optional<double>& p) {
    return p ? Num(*p) : "null";
}

// The report's summary member: the same names as its JSON.
std::string SummaryJson(const reports::ReportData& d) {
    return "{\"tested\": " + std::to_string(d.tested) +
           ", \"passed\": " + std::to_string(d.passed) +
           ", \"failed\": " + std::to_string(d.failed) +
           ", \"cancelled\": " + std::to_string(d.cancelled) +
           ", \"yield_percent\": " + Percent(d.yieldPercent) +
           ", \"first_tests\": " + std::to_string(d.firstTests) +
           ", \"first_passed\": " + std::to_string(d.firstPassed) +
           ", \"first_pass_yield_percent\": " + Percent(d.firstPassYieldPercent) + "}";
}

// {"en": "...", "zh": "..."}
std::string BothTexts(const std::string& en, const std::string& zh) {
    return "{\"en\": " + JsonString(en) + ", \"zh\": " + JsonString(zh) + "}";
}

}  // namespace

const char* VerdictKey(TestRecord::Verdict verdict) {
    return VerdictName(verdict);
}

std::string ResultTextIn(Language lang, int64_t code, const std::string& stored) {
    if (code > 0 && code <= UINT32_MAX) {
        const std::string_view text = LoadText(lang, static_cast<uint32_t>(code));
        if (!text.empty()) {
            return std::string(text);
        }
    }
    return stored;
}

std::string StepTextIn(Language lang, int64_t textId) {
    if (textId >= 0 && textId <= UINT32_MAX) {
        const std::string_view text = LoadText(lang, static_cast<uint32_t>(textId));
        if (!text.empty()) {
            return std::string(text);
        }
    }
    return "text " + std::to_string(textId);
}

std::string ErrorJson(const std::string& message) {
    return "{\"error\": " + JsonString(message) + "}\n";
}

std::string ScriptSafe(std::string json) {
    std::string out;
    out.reserve(json.size());
    for (const char c : json) {
        if (c == '<') {
            out += "\\u003c";
        } else {
            out += c;
        }
    }
    return out;
}

std::string LiveJson(const LineSnapshot& s) {
    std::string out = "{\n";
    out += "\"as_of_ms\": " + std::to_string(s.asOfMs) + ",\n";
    out += "\"database\": {\"name\": " + JsonString(s.database) +
           ", \"reachable\": " + (s.reachable ? "true" : "false") +
           ", \"error\": " + (s.error.empty() ? "null" : JsonString(s.error)) +
           ", \"schema_version\": " + std::to_string(s.schemaVersion) + "},\n";
    out += "\"loaded\": " + std::string(s.loaded ? "true" : "false") + ",\n";
    out += "\"loaded_at_ms\": " + std::to_string(s.loadedAtMs) + ",\n";
    out += "\"today_ms\": " + std::to_string(s.todayMs) + ",\n";
    out += "\"hour_ms\": " + std::to_string(s.hourMs) + ",\n";
    // The line's figures exactly as the report gives them.
    std::string today = RenderReport(s.today, reports::ReportFormat::Json);
    std::string hour = RenderReport(s.hour, reports::ReportFormat::Json);
    out += "\"today\": " + today + ",\n";
    out += "\"hour\": " + hour + ",\n";
    out += "\"chart\": [";
    for (size_t i = 0; i < s.chart.size(); ++i) {
        const ChartHour& c = s.chart[i];
        out += std::string(i > 0 ? ",\n  " : "\n  ") + "{\"hour\": " + JsonString(c.label) +
               ", \"start_ms\": " + std::to_string(c.startMs) +
               ", \"tested\": " + std::to_string(c.tested) +
               ", \"passed\": " + std::to_string(c.passed) +
               ", \"failed\": " + std::to_string(c.failed) +
               ", \"yield_percent\": " + Percent(c.yieldPercent) + "}";
    }
    out += "],\n\"stations\": [";
    std::set<int64_t> codes;
    for (size_t i = 0; i < s.stations.size(); ++i) {
        const StationFigures& f = s.stations[i];
        codes.insert(f.last.resultCode);
        out += std::string(i > 0 ? ",\n  " : "\n  ") +
               "{\"station\": " + JsonString(f.last.stationId) +
               ", \"last\": {\"end_ms\": " + std::to_string(f.last.endMs) +
               ", \"verdict\": " + JsonString(VerdictKey(f.last.verdict)) +
               ", \"code\": " + std::to_string(f.last.resultCode) +
               ", \"text\": " + JsonString(f.last.resultText) +
               "}, \"today\": " + SummaryJson(f.today) + ", \"hour\": " + SummaryJson(f.hour) + "}";
    }
    out += "],\n\"streams\": [";
    for (size_t i = 0; i < s.streams.size(); ++i) {
        const StreamLeft& st = s.streams[i];
        out += std::string(i > 0 ? ",\n  " : "\n  ") +
               "{\"stream\": " + JsonString(st.stream.Name()) +
               ", \"next\": " + JsonString(st.stream.Format(st.nextValue)) +
               ", \"left\": " + std::to_string(st.left) + "}";
    }
    // Every text the figures name, in both languages: the page shows its own.
    std::map<int64_t, std::string> stored;
    for (const reports::ReportData* d : {&s.today, &s.hour}) {
        for (const reports::ParetoRow& r : d->byResult) {
            stored.emplace(r.id, r.text);
        }
    }
    for (const StationFigures& f : s.stations) {
        stored.emplace(f.last.resultCode, f.last.resultText);
    }
    out += "],\n\"texts\": {\"results\": {";
    bool first = true;
    for (const auto& [code, text] : stored) {
        if (code == 0) {
            continue;
        }
        out += std::string(first ? "" : ", ") + "\"" + std::to_string(code) + "\": " +
               BothTexts(ResultTextIn(Language::English, code, text),
                         ResultTextIn(Language::Chinese, code, text));
        first = false;
    }
    out += "}, \"steps\": {";
    std::set<int64_t> steps;
    for (const reports::ReportData* d : {&s.today, &s.hour}) {
        for (const reports::ParetoRow& r : d->byStep) {
            steps.insert(r.id);
        }
    }
    first = true;
    for (const int64_t id : steps) {
        out += std::string(first ? "" : ", ") + "\"" + std::to_string(id) + "\": " +
               BothTexts(StepTextIn(Language::English, id), StepTextIn(Language::Chinese, id));
        first = false;
    }
    out += "}}\n}\n";
    return out;
}

std::string SerialJson(const SerialFound& found) {
    std::string out = "{\n\"serial\": " + JsonString(found.serial) + ",\n\"records\": [";
    for (size_t i = 0; i < found.records.size(); ++i) {
        const TestRecord& r = found.records[i].record;
        out += std::string(i > 0 ? ",\n  " : "\n  ") + "{\"record_id\": " + JsonString(r.recordId) +
               ", \"station\": " + JsonString(r.stationId) +
               ", \"position\": " + std::to_string(r.position) +
               ", \"operator\": " + JsonString(r.operatorId) +
               ", \"barcode\": " + JsonString(r.barcode) +
               ", \"start_ms\": " + std::to_string(r.startMs) +
               ", \"end_ms\": " + std::to_string(r.endMs) +
               ", \"start\": " + JsonString(reports::FormatLocalTime(r.startMs)) +
               ", \"verdict\": " + JsonString(VerdictKey(r.verdict)) +
               ", \"code\": " + std::to_string(r.resultCode) +
               ", \"text\": " + JsonString(r.resultText) + ", \"serials\": [";
        for (size_t k = 0; k < r.serials.size(); ++k) {
            out += std::string(k > 0 ? ", " : "") + "{\"kind\": " + JsonString(r.serials[k].kind) +
                   ", \"value\": " + JsonString(r.serials[k].value) + "}";
        }
        out += "], \"steps\": [";
        for (size_t k = 0; k < r.steps.size(); ++k) {
            const auto& st = r.steps[k];
            out += std::string(k > 0 ? ", " : "") + "{\"text_id\": " + std::to_string(st.textId) +
                   ", \"text\": " + JsonString(StepTextIn(Language::English, st.textId)) +
                   ", \"passed\": " + (st.passed ? "true" : "false") +
                   ", \"duration_ms\": " + std::to_string(st.durationMs) + "}";
        }
        out += "], \"cards\": [";
        for (size_t k = 0; k < r.cards.size(); ++k) {
            const auto& c = r.cards[k];
            out += std::string(k > 0 ? ", " : "") + "{\"kind\": " + std::to_string(c.kind) +
                   ", \"name\": " + JsonString(std::string(CardTypeName(c.kind))) +
                   ", \"write_kbs\": " + (c.writeKBs ? std::to_string(*c.writeKBs) : "null") +
                   ", \"read_kbs\": " + (c.readKBs ? std::to_string(*c.readKBs) : "null") + "}";
        }
        out += "], \"detail\": " + JsonString(r.detailLog) + "}";
    }
    out += "],\n\"leases\": [";
    for (size_t i = 0; i < found.leases.size(); ++i) {
        const SerialLease& l = found.leases[i];
        out += std::string(i > 0 ? ", " : "") + "{\"kind\": " + JsonString(l.kind) +
               ", \"stream\": " + JsonString(l.stream) +
               ", \"station\": " + JsonString(l.stationId) +
               ", \"leased_at_ms\": " + std::to_string(l.leasedAtMs) + "}";
    }
    out += "],\n\"issued\": " +
           std::string(found.records.empty() && found.leases.empty() ? "false" : "true") + "\n}\n";
    return out;
}

}  // namespace qmv::lineserve
