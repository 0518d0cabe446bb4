#include "ui/DialogText.h"

#include <map>
#include <string>

#include "log/StringTable.h"

namespace qmv::ui {

namespace {

// The ids of the dialogs' texts in the string tables.
constexpr uint32_t kFirstDialogText = 46101;
constexpr uint32_t kLastDialogText = 46199;

const std::map<std::string, uint32_t>& IdsByEnglish() {
    static const std::map<std::string, uint32_t> ids = [] {
        std::map<std::string, uint32_t> m;
        for (uint32_t id = kFirstDialogText; id <= kLastDialogText; ++id) {
            const std::string_view en = LoadText(Language::English, id);
            if (!en.empty()) {
                m.emplace(std::string(en), id);
            }
        }
        return m;
    }();
    return ids;
}

}  // namespace

QString DialogText(const char* english) {
    const auto& ids = IdsByEnglish();
    const auto it = ids.find(english);
    if (it == ids.end()) {
        return QString::fromUtf8(english);
    }
    return TableText(it->second);
}

QString TableText(uint32_t id) {
    const std::string_view t = LoadText(id);
    return QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size()));
}

}  // namespace qmv::ui
