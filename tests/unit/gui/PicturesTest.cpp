// The picture set rendered into bin/BMP by the build, the table of bitmaps and
// the picture buttons that draw white as transparent.
#include <gtest/gtest.h>

#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPalette>
#include <QPixmap>
#include <QTemporaryDir>
#include <QWidget>

#include <string>

#include "ui/BmpPic.h"
#include "ui/PicButton.h"
#include "views/PicturePanel.h"

namespace qmv::ui {
namespace {

QString BmpDir() {
    return QStringLiteral(QMV_BIN_DIR "/BMP");
}

QString FileOf(std::string_view name) {
    return BmpDir() + QLatin1Char('/') +
           QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
}

// Bits per pixel from the file's header (BITMAPINFOHEADER biBitCount).
int BitsPerPixel(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const QByteArray head = f.read(30);
    if (head.size() < 30 || !head.startsWith("BM")) {
        return -1;
    }
    return static_cast<unsigned char>(head[28]) | (static_cast<unsigned char>(head[29]) << 8);
}

bool IsWhite(QRgb p) {
    return (p & 0xFFFFFFu) == 0xFFFFFFu;
}

// A rendered picture of the table as the station expects it: 24 bits, its
// size, a fair share of drawing and a white (transparent) background at the
// corners.
void ExpectGoodPicture(std::string_view name, int width, int height, bool whiteCorners) {
    SCOPED_TRACE(std::string(name));
    const QString path = FileOf(name);
    ASSERT_TRUE(QFile::exists(path)) << "render with the qmv_pictures target";
    EXPECT_EQ(BitsPerPixel(path), 24);
    const QImage image(path);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(width, height));
    int drawn = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            drawn += IsWhite(image.pixel(x, y)) ? 0 : 1;
        }
    }
    EXPECT_GT(drawn, image.width() * image.height() / 8) << "nearly blank";
    if (whiteCorners) {
        for (const QPoint corner : {QPoint(0, 0), QPoint(width - 4, 0), QPoint(0, height - 4),
                                    QPoint(width - 4, height - 4)}) {
            for (int dy = 0; dy < 4; ++dy) {
                for (int dx = 0; dx < 4; ++dx) {
                    EXPECT_TRUE(IsWhite(image.pixel(corner + QPoint(dx, dy))))
                        << "corner " << corner.x() << "," << corner.y();
                }
            }
        }
    }
}

TEST(Pictures, EveryNumberWithAPictureHasItsRenderedFile) {
    int count = 0;
    for (int n = 0; n < kGuidancePictureCount; ++n) {
        // The table agrees with the panels' list of numbers that have a picture.
        EXPECT_EQ(!GuidancePictureFile(n).empty(), views::HasGuidancePicture(n)) << n;
        if (!GuidancePictureFile(n).empty()) {
            ++count;
            ExpectGoodPicture(GuidancePictureFile(n), kPictureSize, kPictureSize, true);
        }
    }
    EXPECT_EQ(count, 26 + 26 + 13);
    EXPECT_EQ(GuidancePictureFile(2), "INSERT_SD.BMP");
    EXPECT_EQ(GuidancePictureFile(44), "REMOVE_SD.BMP");
    EXPECT_EQ(GuidancePictureFile(84), "");
    EXPECT_EQ(GuidancePictureFile(-1), "");
    EXPECT_EQ(GuidancePictureFile(100), "");
    ExpectGoodPicture(kPassPictureFile, kPictureSize, kPictureSize, true);
    ExpectGoodPicture(kFailPictureFile, kPictureSize, kPictureSize, true);
    ExpectGoodPicture(kSplashPictureFile, kSplashWidth, kSplashHeight, false);
}

TEST(Pictures, LoadAllReadsEveryPictureWithWhiteTransparent) {
    CBmpPic pics;
    pics.LoadAll(BmpDir());
    for (int n = -1; n <= kGuidancePictureCount; ++n) {
        EXPECT_EQ(pics.Guidance(n).isNull(), GuidancePictureFile(n).empty()) << n;
    }
    ASSERT_FALSE(pics.Pass().isNull());
    ASSERT_FALSE(pics.Fail().isNull());
    const QImage sd = pics.Guidance(2).toImage();
    EXPECT_EQ(qAlpha(sd.pixel(0, 0)), 0);        // the white background
    EXPECT_EQ(qAlpha(sd.pixel(128, 230)), 255);  // the reader's front
    pics.FreeAll();
    EXPECT_TRUE(pics.Guidance(2).isNull());
    EXPECT_TRUE(pics.Pass().isNull());
    EXPECT_FALSE(LoadSplashPicture(BmpDir()).hasAlphaChannel());
}

TEST(Pictures, AMissingOrUnreadableFileLeavesOnlyItsNumberEmpty) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const QString& name : QDir(BmpDir()).entryList({QStringLiteral("*.BMP")}, QDir::Files)) {
        ASSERT_TRUE(QFile::copy(BmpDir() + QLatin1Char('/') + name, dir.filePath(name)));
    }
    ASSERT_TRUE(QFile::remove(dir.filePath(QStringLiteral("INSERT_SD.BMP"))));
    QFile junk(dir.filePath(QStringLiteral("REMOVE_SD.BMP")));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly | QIODevice::Truncate));
    junk.write("BM not a bitmap");
    junk.close();

    CBmpPic pics;
    pics.LoadAll(dir.path());
    EXPECT_TRUE(pics.Guidance(2).isNull());
    EXPECT_TRUE(pics.Guidance(44).isNull());
    EXPECT_FALSE(pics.Guidance(3).isNull());
    EXPECT_FALSE(pics.Guidance(45).isNull());
    EXPECT_FALSE(pics.Pass().isNull());
    EXPECT_TRUE(LoadSplashPicture(QStringLiteral("/nonexistent")).isNull());
}

// A 64 x 64 picture: the left half blue, the right half white; a mark: white
// with a red square in the middle.
QPixmap HalfBlue() {
    QImage image(64, 64, QImage::Format_RGB32);
    image.fill(Qt::white);
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 32; ++x) {
            image.setPixel(x, y, qRgb(0, 0, 255));
        }
    }
    return QPixmap::fromImage(image);
}

QPixmap RedSquareMark() {
    QImage image(64, 64, QImage::Format_RGB32);
    image.fill(Qt::white);
    for (int y = 24; y < 40; ++y) {
        for (int x = 24; x < 40; ++x) {
            image.setPixel(x, y, qRgb(255, 0, 0));
        }
    }
    return QPixmap::fromImage(image);
}

TEST(PicButton, DrawsWhiteAsTransparentOverTheParentAndTheMarkOverThePicture) {
    QWidget panel;
    panel.resize(296, 148);
    QPalette palette = panel.palette();
    palette.setColor(QPalette::Window, QColor(0, 128, 0));
    panel.setPalette(palette);
    panel.setAutoFillBackground(true);
    CCardOrderButton card(36, &panel);
    card.setGeometry(10, 10, 128, 128);
    card.SetPicture(HalfBlue());
    CPicButton empty(&panel);
    empty.setGeometry(158, 10, 128, 128);
    EXPECT_EQ(card.Number(), 36);

    const QColor green(0, 128, 0);
    QImage shot = panel.grab().toImage();
    EXPECT_EQ(shot.pixelColor(10 + 32, 10 + 64), QColor(0, 0, 255));  // the picture's blue
    EXPECT_EQ(shot.pixelColor(10 + 96, 10 + 64), green);              // its white: the panel
    EXPECT_EQ(shot.pixelColor(158 + 64, 10 + 64), green);             // no picture: nothing drawn

    card.SetMark(RedSquareMark());
    shot = panel.grab().toImage();
    EXPECT_EQ(shot.pixelColor(10 + 60, 10 + 64), QColor(255, 0, 0));  // the mark over blue
    EXPECT_EQ(shot.pixelColor(10 + 68, 10 + 64), QColor(255, 0, 0));  // and over the panel
    EXPECT_EQ(shot.pixelColor(10 + 32, 10 + 20), QColor(0, 0, 255));  // the mark's white
    EXPECT_EQ(shot.pixelColor(10 + 96, 10 + 20), green);

    card.SetMark(QPixmap());
    shot = panel.grab().toImage();
    EXPECT_EQ(shot.pixelColor(10 + 68, 10 + 64), green);
}

}  // namespace
}  // namespace qmv::ui
