#include "ui/DialogText.h"

#include <QRegularExpression>

#include <array>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "log/StringTable.h"

namespace qmv::ui {

namespace {

// The ids of the window's own texts in the string tables.
constexpr std::array<std::pair<uint32_t, uint32_t>, 2> kDialogTextRanges = {
    {{46101, 46199}, {46300, 46499}}};

struct Index {
    std::map<std::string, uint32_t> byEnglish;
    // Formats with exactly one "%s": what comes before and after it.
    struct Format {
        std::string before;
        std::string after;
        uint32_t id;
    };
    std::vector<Format> formats;
};

const Index& DialogIndex() {
    static const Index index = [] {
        Index ix;
        for (const auto& [first, last] : kDialogTextRanges) {
            for (uint32_t id = first; id <= last; ++id) {
                const std::string en(LoadText(Language::English, id));
                if (en.empty()) {
                    continue;
                }
                // The first of equal texts is the one used.
                ix.byEnglish.emplace(en, id);
                const size_t at = en.find("%s");
                if (at != std::string::npos && en.find('%', at + 2) == std::string::npos &&
                    en.find('%') == at) {
                    ix.formats.push_back({en.substr(0, at), en.substr(at + 2), id});
                }
            }
        }
        return ix;
    }();
    return index;
}

// Replaces the "%s" and "%d" conversions of a format in order.
QString Fill(QString format, std::initializer_list<QString> args) {
    auto arg = args.begin();
    static const QRegularExpression kConversion(QStringLiteral("%[sd]"));
    qsizetype from = 0;
    while (arg != args.end()) {
        const QRegularExpressionMatch m = kConversion.match(format, from);
        if (!m.hasMatch()) {
            break;
        }
        format.replace(m.capturedStart(), m.capturedLength(), *arg);
        from = m.capturedStart() + arg->size();
        ++arg;
    }
    return format;
}

}  // namespace

QString DialogText(const char* english) {
    return DialogText(QString::fromUtf8(english));
}

QString DialogText(const QString& english) {
    const Index& ix = DialogIndex();
    const std::string key = english.toStdString();
    if (const auto it = ix.byEnglish.find(key); it != ix.byEnglish.end()) {
        return TableText(it->second);
    }
    for (const Index::Format& f : ix.formats) {
        if (key.size() > f.before.size() + f.after.size() && key.starts_with(f.before) &&
            key.ends_with(f.after)) {
            const std::string middle =
                key.substr(f.before.size(), key.size() - f.before.size() - f.after.size());
            return Fill(TableText(f.id), {QString::fromStdString(middle)});
        }
    }
    return english;
}

QString DialogText(const char* englishFormat, std::initializer_list<QString> args) {
    return Fill(DialogText(englishFormat), args);
}

QString TableText(uint32_t id) {
    const std::string_view t = LoadText(id);
    return QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size()));
}

QString CommandTitle(uint32_t id) {
    QString text = TableText(id);
    const qsizetype tab = text.indexOf('\t');
    if (tab >= 0) {
        text.truncate(tab);
    }
    static const QRegularExpression kMnemonic(QStringLiteral("\\(&.\\)"));
    text.remove(kMnemonic);
    text.remove('&');
    text.remove(QStringLiteral("..."));
    return text.trimmed();
}

}  // namespace qmv::ui
