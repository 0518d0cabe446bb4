#include "lineserve/LineRequest.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "records/TestRecord.h"
#include "reports/Report.h"

namespace qmv::lineserve {

bool ParseListen(const std::string& text, std::string& host, int& port, std::string& error) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        error = "--listen needs HOST:PORT, not '" + text + "'";
        return false;
    }
    host = text.substr(0, colon);
    const std::string portText = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        error = "--listen: write an IPv6 address in brackets, [::1]:PORT, not '" + text + "'";
        return false;
    }
    if (host.empty()) {
        host = "127.0.0.1";
    }
    if (portText.empty() || portText.size() > 5 ||
        !std::all_of(portText.begin(), portText.end(),
                     [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(portText) > 65535) {
        error = "--listen: the port of '" + text + "' is not a number from 0 to 65535";
        return false;
    }
    port = std::stoi(portText);
    return true;
}

bool IsLoopback(const std::string& host) {
    if (host == "localhost" || host == "::1") {
        return true;
    }
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    return false;
}

std::string CheckParams(const std::vector<std::pair<std::string, std::string>>& params,
                        const std::vector<std::string>& allowed) {
    std::set<std::string> seen;
    for (const auto& [name, value] : params) {
        if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
            std::string list;
            for (const std::string& a : allowed) {
                list += (list.empty() ? "" : ", ") + a;
            }
            return "unknown parameter '" + ToValidUtf8(name) + "'" +
                   (allowed.empty() ? std::string(": this address takes none")
                                    : "; this address takes " + list);
        }
        if (!seen.insert(name).second) {
            return "the parameter '" + name + "' is given twice";
        }
    }
    return {};
}

std::optional<Period> ParsePeriod(const std::vector<std::pair<std::string, std::string>>& params,
                                  int64_t defaultSinceMs, std::string& error) {
    error = CheckParams(params, {"since", "until"});
    if (!error.empty()) {
        return std::nullopt;
    }
    Period p{defaultSinceMs, reports::kNoUntil};
    for (const auto& [name, value] : params) {
        const auto ms = reports::ParseLocalTime(value);
        if (!ms) {
            error = name + " needs a local time YYYY-MM-DD or YYYY-MM-DDThh:mm, not '" +
                    ToValidUtf8(value) + "'";
            return std::nullopt;
        }
        (name == "since" ? p.sinceMs : p.untilMs) = *ms;
    }
    if (p.sinceMs >= p.untilMs) {
        error = "since is not before until";
        return std::nullopt;
    }
    return p;
}

std::string CheckSerial(const std::string& serial) {
    if (serial.empty()) {
        return "no serial number is given";
    }
    if (serial.size() > 64) {
        return "a serial number has at most 64 characters";
    }
    if (ToValidUtf8(serial) != serial) {
        return "the serial number is not UTF-8 text";
    }
    for (const char c : serial) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            return "a serial number holds no control characters";
        }
    }
    return {};
}

Language PickLanguage(const std::string& lang, const std::string& acceptLanguage) {
    if (lang == "zh") {
        return Language::Chinese;
    }
    if (lang == "en") {
        return Language::English;
    }
    // "zh-CN,zh;q=0.9,en;q=0.8": the first that we have, in the browser's order.
    size_t at = 0;
    while (at < acceptLanguage.size()) {
        size_t end = acceptLanguage.find(',', at);
        if (end == std::string::npos) {
            end = acceptLanguage.size();
        }
        std::string tag = acceptLanguage.substr(at, end - at);
        tag.erase(0, tag.find_first_not_of(' '));
        std::transform(tag.begin(), tag.end(), tag.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (tag.rfind("zh", 0) == 0) {
            return Language::Chinese;
        }
        if (tag.rfind("en", 0) == 0) {
            return Language::English;
        }
        at = end + 1;
    }
    return Language::English;
}

std::string PathSegment(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace qmv::lineserve
