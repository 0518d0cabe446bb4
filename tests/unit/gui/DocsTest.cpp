// The manual the build renders into bin/doc for the Help command: a page for
// README.md and every docs/*.md, links that lead to files that are there, the
// tables, code and characters of the Markdown in the pages; and the renderer's
// answers to a broken link and a missing page.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

namespace qmv::ui {
namespace {

// Tests the manual from two sides. The first three tests only read: they compare the HTML already
// lying in the doc directory beside the binaries with the Markdown of the source tree, so the
// manual must have been rendered before they run. The last two write small pages into a temporary
// directory, start the renderer there as a child process through Render, and judge its exit code,
// its error output and, where it succeeds, the pages it wrote.
QString DocDir() {
    return QStringLiteral(QMV_BIN_DIR "/doc");
}

// cleanPath folds the ".." parts as text, so fixtures at /r/tests/fixtures give /r.
QString SourceDir() {
    return QDir::cleanPath(QStringLiteral(QMV_FIXTURES_DIR "/../.."));
}

// A file that cannot be opened reads like an empty one, so a caller that needs the page has to
// check for empty text.
QString ReadText(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Replaces what the file held. f closes, and so flushes, on return, which lets a renderer started
// afterwards read the whole text.
bool WriteText(const QString& path, const QString& text) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(text.toUtf8()) >= 0;
}

// Every Markdown page with the HTML page it becomes.
QList<std::pair<QString, QString>> Pages() {
    QList<std::pair<QString, QString>> pages = {
        {SourceDir() + "/README.md", QStringLiteral("index.html")}};
    const QDir docs(SourceDir() + "/docs");
    for (const QFileInfo& md : docs.entryInfoList({"*.md"}, QDir::Files, QDir::Name)) {
        // Only the last suffix is dropped: a.b.md becomes a.b.html. Subdirectories of docs are not
        // searched.
        pages.append({md.filePath(), md.completeBaseName() + ".html"});
    }
    return pages;
}

TEST(Manual, EveryPageIsRenderedWithItsWayBackToTheIndex) {
    ASSERT_TRUE(QFileInfo(DocDir() + "/index.html").isFile()) << DocDir().toStdString();
    const auto pages = Pages();
    // Without this floor a wrong source path would leave the README alone in the list, and the
    // loop would check next to nothing.
    ASSERT_GT(pages.size(), 10);
    for (const auto& [md, html] : pages) {
        const QString text = ReadText(DocDir() + '/' + html);
        // Empty text also stands for a page that is absent; the assertion ends the test there, as
        // the checks below need the text.
        ASSERT_FALSE(text.isEmpty()) << html.toStdString() << " for " << md.toStdString();
        EXPECT_TRUE(text.contains(QLatin1String("<meta charset=\"utf-8\">"))) << html.toStdString();
        EXPECT_TRUE(text.contains(QLatin1String("href=\"index.html\""))) << html.toStdString();
        EXPECT_FALSE(text.contains(QLatin1String("<script"))) << html.toStdString();
    }
}

TEST(Manual, EveryRelativeLinkLeadsToAFileOfTheManual) {
    static const QRegularExpression link(QStringLiteral("(?:href|src)=\"([^\"]*)\""));
    // A letter first, then a colon after scheme characters: "https:" and "mailto:" match,
    // "page.html" does not.
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*:"));
    const QDir dir(DocDir());
    const QFileInfoList files = dir.entryInfoList({"*.html"}, QDir::Files);
    ASSERT_FALSE(files.isEmpty());
    QStringList broken;
    int checked = 0;
    for (const QFileInfo& page : files) {
        const QString text = ReadText(page.filePath());
        for (auto it = link.globalMatch(text); it.hasNext();) {
            // Attribute values are HTML-escaped, so the ampersand is restored before the value is
            // read as a link.
            QString target = it.next().captured(1).replace(QLatin1String("&amp;"), "&");
            if (target.isEmpty() || target.startsWith('#') || scheme.match(target).hasMatch()) {
                continue;
            }
            // "page.html?x#part" is checked as "page.html"; whether the fragment exists in that
            // page is not looked at.
            target = target.section('#', 0, 0).section('?', 0, 0);
            ++checked;
            // A leading slash counts as broken even if such a file exists. Percent codes are
            // decoded first, as "a%20b.html" names the file "a b.html" on disk.
            if (target.startsWith('/') ||
                !QFileInfo(dir.filePath(QUrl::fromPercentEncoding(target.toUtf8()))).isFile()) {
                broken << page.fileName() + ": " + target;
            }
        }
    }
    // Also guards the check below: if the pattern matched nothing, the list of broken links would
    // be empty too.
    EXPECT_GT(checked, files.size());  // the pages do link to each other
    EXPECT_TRUE(broken.isEmpty()) << broken.join('\n').toStdString();
}

TEST(Manual, TablesCodeAndCharactersComeThrough) {
    // The repeated group demands a second column, so "|---|:-:|" counts as a table while a plain
    // "---" rule does not.
    static const QRegularExpression delimiterRow(
        QStringLiteral("^\\s*\\|?\\s*:?-+:?\\s*(\\|\\s*:?-+:?\\s*)+\\|?\\s*$"));
    int tablesSeen = 0;
    int codeSeen = 0;
    for (const auto& [md, html] : Pages()) {
        const QString source = ReadText(md);
        const QString page = ReadText(DocDir() + '/' + html);
        int tables = 0;
        int code = 0;
        bool inCode = false;
        for (const QString& line : source.split('\n')) {
            const QString t = line.trimmed();
            if (t.startsWith(QLatin1String("```"))) {
                // Counts on the opening fence only, so a pair of fences is one block. Table-like
                // lines between them are skipped.
                code += inCode ? 0 : 1;
                inCode = !inCode;
            } else if (!inCode && delimiterRow.match(line).hasMatch()) {
                ++tables;
            }
        }
        EXPECT_EQ(page.count(QLatin1String("<table>")), tables) << html.toStdString();
        // At least, not exactly: Markdown also makes code blocks of indented lines, which the scan
        // above does not count.
        EXPECT_GE(page.count(QLatin1String("<pre>")), code) << html.toStdString();
        tablesSeen += tables;
        codeSeen += code;

        // Every character beyond ASCII (dashes, ellipses, Chinese) as it was.
        QString missing;
        // Goes by UTF-16 units and tests presence only, not number or order. A character outside
        // the basic plane is looked up as its two surrogates.
        for (const QChar c : source) {
            if (c.unicode() > 0x7F && !page.contains(c) && !missing.contains(c)) {
                missing += c;
            }
        }
        EXPECT_TRUE(missing.isEmpty()) << html.toStdString() << ": " << missing.toStdString();
    }
    EXPECT_GT(tablesSeen, 0);
    EXPECT_GT(codeSeen, 0);
}

struct RenderRun {
    int exitCode = -1;
    QString errors;
};

RenderRun Render(const QString& dir, const QStringList& pages) {
    QProcess p;
    p.setWorkingDirectory(dir);
    // The page names are relative and resolve against the working directory set above; the output
    // path is given in full.
    p.start(QStringLiteral(QMV_RENDER_DOCS), QStringList{"--out", dir + "/out"} + pages);
    p.waitForFinished(-1);
    RenderRun run;
    // A crash has no exit code of its own and is reported as -1.
    run.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    run.errors = QString::fromUtf8(p.readAllStandardError());
    return run;
}

TEST(Manual, RendererWarnsOfABrokenLinkAndKeepsChinese) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Opening a file for writing creates no directories, so docs has to exist first.
    ASSERT_TRUE(QDir(dir.path()).mkpath("docs"));
    ASSERT_TRUE(WriteText(dir.filePath("README.md"),
                          QString::fromUtf8("# 读卡器测试\n\n[页面](docs/page.md#第二节) and "
                                            "[gone](docs/gone.md)\n")));
    ASSERT_TRUE(WriteText(dir.filePath("docs/page.md"),
                          QString::fromUtf8("# Page\n\n## 第二节\n\n[back](../README.md)\n")));

    const RenderRun run = Render(dir.path(), {"README.md", "docs/page.md"});
    // A broken link is only a warning; the run still succeeds.
    EXPECT_EQ(run.exitCode, 0) << run.errors.toStdString();
    EXPECT_TRUE(run.errors.contains("warning") && run.errors.contains("docs/gone.md"))
        << run.errors.toStdString();
    // The link with a fragment is a good one and must not be reported along with the broken one.
    EXPECT_FALSE(run.errors.contains("page.md#")) << run.errors.toStdString();

    const QString index = ReadText(dir.filePath("out/index.html"));
    EXPECT_TRUE(index.contains(QString::fromUtf8(">读卡器测试</h1>"))) << index.toStdString();
    // Output is flat: docs/page.md becomes page.html beside index.html, and the fragment is kept
    // as written.
    EXPECT_TRUE(index.contains(QString::fromUtf8("href=\"page.html#第二节\">页面</a>")))
        << index.toStdString();
    EXPECT_TRUE(ReadText(dir.filePath("out/page.html")).contains("href=\"index.html\">back</a>"));
}

TEST(Manual, RendererFailsOnAMissingPage) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The README exists, so docs/absent.md is the only input that can make the run fail.
    ASSERT_TRUE(WriteText(dir.filePath("README.md"), "# Index\n"));

    const RenderRun run = Render(dir.path(), {"README.md", "docs/absent.md"});
    EXPECT_NE(run.exitCode, 0);
    EXPECT_TRUE(run.errors.contains("docs/absent.md")) << run.errors.toStdString();
}

}  // namespace
}  // namespace qmv::ui
