#include "ui/ToolkitTexts.h"

#include <QCoreApplication>
#include <QTranslator>

#include <cstring>

#include "log/StringTable.h"
#include "ui/DialogText.h"

namespace qmv::ui {

namespace {

// The toolkit's words asked for in English: the station's table knows them
// by the same English (DialogText); only the contexts that draw what an
// operator meets are answered.
class TableTranslator : public QTranslator {
public:
    using QTranslator::QTranslator;

    bool isEmpty() const override { return false; }

    QString translate(const char* context, const char* sourceText, const char* /*disambiguation*/,
                      int /*n*/) const override {
        if (context == nullptr || sourceText == nullptr || CurrentLanguage() != Language::Chinese) {
            return {};
        }
        static constexpr const char* kContexts[] = {"QPlatformTheme",   "QWidgetTextControl",
                                                    "QLineEdit",        "QAbstractSpinBox",
                                                    "QDialogButtonBox", "QMessageBox"};
        bool known = false;
        for (const char* c : kContexts) {
            known = known || std::strcmp(c, context) == 0;
        }
        if (!known) {
            return {};
        }
        const QString english = QString::fromUtf8(sourceText);
        const QString text = DialogText(english);
        return text == english ? QString() : text;
    }
};

}  // namespace

void InstallToolkitTexts() {
    QCoreApplication* app = QCoreApplication::instance();
    static const QString kName = QStringLiteral("qmvTableTranslator");
    if (app == nullptr || app->findChild<QTranslator*>(kName) != nullptr) {
        return;
    }
    auto* translator = new TableTranslator(app);
    translator->setObjectName(kName);
    QCoreApplication::installTranslator(translator);
}

}  // namespace qmv::ui
