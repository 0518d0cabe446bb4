// Renders the station's pictures (docs/pictures.md): for every name of the
// table in ui/BmpPic.h (and PASS, FAIL, SPLASH), <NAME>.svg from the first
// source folder that has it, to <out>/<NAME>.BMP: 256 x 256 (the splash
// 512 x 384), 24 bits, on white. Fails on a missing source or on any warning
// of the SVG renderer (a drawing it does not understand).
//
//   qmv_render_pictures --out DIR --svg DIR [--svg DIR ...] [--sheet FILE.png]
//
// --sheet writes a contact sheet of the rendered pictures instead: each at
// 128 x 128 with white transparent, on a panel grey, with its number and
// file name, two of them with the PASS and FAIL mark, and the splash.
#include <QColor>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QStringList>
#include <QSvgRenderer>

#include <cstdio>
#include <string>
#include <vector>

#include "ui/BmpPic.h"

namespace {

using qmv::ui::GuidancePictureFile;

struct Picture {
    int number;    // -1 for PASS, FAIL and SPLASH
    QString name;  // "INSERT_SD", without ".BMP"
    QSize size;
};

QString BaseName(std::string_view file) {
    QString name = QString::fromLatin1(file.data(), static_cast<qsizetype>(file.size()));
    name.chop(4);  // ".BMP"
    return name;
}

std::vector<Picture> AllPictures() {
    const QSize square(qmv::ui::kPictureSize, qmv::ui::kPictureSize);
    std::vector<Picture> pictures;
    for (int n = 0; n < qmv::ui::kGuidancePictureCount; ++n) {
        if (!GuidancePictureFile(n).empty()) {
            pictures.push_back({n, BaseName(GuidancePictureFile(n)), square});
        }
    }
    pictures.push_back({-1, BaseName(qmv::ui::kPassPictureFile), square});
    pictures.push_back({-1, BaseName(qmv::ui::kFailPictureFile), square});
    pictures.push_back({-1, BaseName(qmv::ui::kSplashPictureFile),
                        QSize(qmv::ui::kSplashWidth, qmv::ui::kSplashHeight)});
    return pictures;
}

// Warnings of the SVG module while a picture is rendered.
QStringList g_warnings;

void CollectWarnings(QtMsgType type, const QMessageLogContext& /*context*/, const QString& text) {
    if (type == QtDebugMsg || type == QtInfoMsg) {
        return;
    }
    g_warnings.append(text);
}

bool Render(const QString& svgPath, const Picture& picture, const QString& bmpPath) {
    g_warnings.clear();
    QSvgRenderer renderer(svgPath);
    QImage image(picture.size, QImage::Format_RGB32);
    image.fill(Qt::white);
    if (renderer.isValid()) {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::TextAntialiasing);
        renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(picture.size)));
    }
    if (!renderer.isValid() || !g_warnings.isEmpty()) {
        std::fprintf(stderr, "%s: not rendered cleanly\n", qPrintable(svgPath));
        for (const QString& w : g_warnings) {
            std::fprintf(stderr, "  %s\n", qPrintable(w));
        }
        return false;
    }
    // 24 bits per pixel; written beside and renamed, so that a station never
    // reads half a file.
    const QString tmp = bmpPath + QStringLiteral(".tmp");
    if (!image.convertToFormat(QImage::Format_RGB888).save(tmp, "BMP")) {
        std::fprintf(stderr, "%s: cannot be written\n", qPrintable(tmp));
        return false;
    }
    QFile::remove(bmpPath);
    return QFile::rename(tmp, bmpPath);
}

int RenderAll(const QString& outDir, const QStringList& svgDirs) {
    if (!QDir().mkpath(outDir)) {
        std::fprintf(stderr, "%s: cannot be created\n", qPrintable(outDir));
        return 1;
    }
    int failed = 0;
    for (const Picture& picture : AllPictures()) {
        QString source;
        for (const QString& dir : svgDirs) {
            const QString candidate =
                dir + QLatin1Char('/') + picture.name + QStringLiteral(".svg");
            if (QFile::exists(candidate)) {
                source = candidate;
                break;
            }
        }
        if (source.isEmpty()) {
            std::fprintf(stderr, "%s.svg: no source for picture %d\n", qPrintable(picture.name),
                         picture.number);
            ++failed;
            continue;
        }
        if (!Render(source, picture,
                    outDir + QLatin1Char('/') + picture.name + QStringLiteral(".BMP"))) {
            ++failed;
        }
    }
    return failed == 0 ? 0 : 1;
}

// The contact sheet: rows of eight cells of 128 x 128 with a caption, the
// insert pictures, the remove pictures, the others, the marks; the splash at
// the end.
QImage Transparent(const QImage& image) {
    QImage out = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < out.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            if ((line[x] & 0x00FFFFFFu) == 0x00FFFFFFu) {
                line[x] = 0;
            }
        }
    }
    return out;
}

int WriteSheet(const QString& outDir, const QString& sheetPath) {
    constexpr int kCell = 128;
    constexpr int kPad = 12;
    constexpr int kCaption = 18;
    constexpr int kColumns = 8;
    const auto load = [&](const QString& name) {
        return QImage(outDir + QLatin1Char('/') + name + QStringLiteral(".BMP"));
    };
    struct Cell {
        QString caption;
        QImage picture;
        QImage mark;
    };
    std::vector<std::vector<Cell>> groups(4);
    for (const Picture& p : AllPictures()) {
        if (p.number < 0) {
            continue;
        }
        const size_t group = p.number <= 25 ? 0 : (p.number >= 42 && p.number <= 67) ? 1 : 2;
        groups[group].push_back(
            {QString::number(p.number) + QLatin1Char(' ') + p.name, load(p.name), QImage()});
    }
    const QImage pass = load(QStringLiteral("PASS"));
    const QImage fail = load(QStringLiteral("FAIL"));
    groups[3].push_back({QStringLiteral("PASS"), pass, QImage()});
    groups[3].push_back({QStringLiteral("FAIL"), fail, QImage()});
    groups[3].push_back({QStringLiteral("2 + PASS"), load(QStringLiteral("INSERT_SD")), pass});
    groups[3].push_back({QStringLiteral("9 + FAIL"), load(QStringLiteral("INSERT_MICROSD")), fail});
    groups[3].push_back({QStringLiteral("36 + PASS"), load(QStringLiteral("DEV_FF")), pass});
    groups[3].push_back({QStringLiteral("40 + FAIL"), load(QStringLiteral("PIC_USB2")), fail});
    const QImage splash = load(QStringLiteral("SPLASH"));

    int rows = 0;
    for (const auto& g : groups) {
        rows += static_cast<int>((g.size() + kColumns - 1) / kColumns);
    }
    const int cellW = kCell + kPad;
    const int cellH = kCell + kCaption + kPad;
    const int width = kColumns * cellW + kPad;
    const int height = rows * cellH + kPad + qmv::ui::kSplashHeight + kPad;
    QImage sheet(width, height, QImage::Format_RGB32);
    sheet.fill(QColor(0xF0, 0xF0, 0xF0));  // the window's panel grey
    QPainter painter(&sheet);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setRenderHint(QPainter::TextAntialiasing);
    QFont font(QStringLiteral("DejaVu Sans Condensed"));
    font.setPixelSize(10);
    painter.setFont(font);
    int row = 0;
    bool ok = !splash.isNull();
    for (const auto& g : groups) {
        for (size_t i = 0; i < g.size(); ++i) {
            const int x = kPad + static_cast<int>(i % kColumns) * cellW;
            const int y = kPad + (row + static_cast<int>(i / kColumns)) * cellH;
            const QRect box(x, y, kCell, kCell);
            painter.setPen(QColor(0xC8, 0xC8, 0xC8));
            painter.drawRect(box.adjusted(-1, -1, 0, 0));
            if (g[i].picture.isNull()) {
                ok = false;
            } else {
                painter.drawImage(box, Transparent(g[i].picture));
            }
            if (!g[i].mark.isNull()) {
                painter.drawImage(box, Transparent(g[i].mark));
            }
            painter.setPen(Qt::black);
            painter.drawText(QRect(x, y + kCell + 2, kCell, kCaption),
                             Qt::AlignHCenter | Qt::AlignTop, g[i].caption);
        }
        row += static_cast<int>((g.size() + kColumns - 1) / kColumns);
    }
    const int splashX = (width - qmv::ui::kSplashWidth) / 2;
    painter.drawImage(QPoint(splashX, kPad + rows * cellH), splash);
    painter.end();
    if (!ok) {
        std::fprintf(stderr, "%s: pictures are missing; render them first\n", qPrintable(outDir));
        return 1;
    }
    if (!sheet.save(sheetPath, "PNG")) {
        std::fprintf(stderr, "%s: cannot be written\n", qPrintable(sheetPath));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // Only warnings while a picture is rendered count (and fail it).
    qInstallMessageHandler(CollectWarnings);
    // Text on the pictures needs the font database of a GUI application.
    QGuiApplication app(argc, argv);
    QString outDir;
    QString sheet;
    QStringList svgDirs;
    const QStringList args = QGuiApplication::arguments();
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString& a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (a == QStringLiteral("--out") && hasValue) {
            outDir = args[++i];
        } else if (a == QStringLiteral("--svg") && hasValue) {
            svgDirs.append(args[++i]);
        } else if (a == QStringLiteral("--sheet") && hasValue) {
            sheet = args[++i];
        } else {
            std::fprintf(stderr,
                         "usage: %s --out DIR --svg DIR [--svg DIR ...] [--sheet FILE.png]\n",
                         argv[0]);
            return 2;
        }
    }
    if (outDir.isEmpty() || (svgDirs.isEmpty() && sheet.isEmpty())) {
        std::fprintf(stderr, "usage: %s --out DIR --svg DIR [--svg DIR ...] [--sheet FILE.png]\n",
                     argv[0]);
        return 2;
    }
    if (!sheet.isEmpty()) {
        return WriteSheet(outDir, sheet);
    }
    return RenderAll(outDir, svgDirs);
}
