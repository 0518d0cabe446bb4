#include "ui/BmpPic.h"

#include <QFileInfo>

#include "platform/FileHelpers.h"

namespace qmv::ui {

namespace {

QString InDir(const QString& dir, std::string_view file) {
    return dir + QLatin1Char('/') +
           QString::fromLatin1(file.data(), static_cast<qsizetype>(file.size()));
}

QImage ReadImage(const QString& path) {
    // Only regular files: a folder or a device named like a picture is no picture.
    if (!QFileInfo(path).isFile()) {
        return {};
    }
    return QImage(path);
}

}  // namespace

QImage WhiteToTransparent(const QImage& image) {
    if (image.isNull()) {
        return {};
    }
    QImage out = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < out.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            // Pure white goes; every other pixel is drawn opaque, as a
            // bitmap copied with a transparent colour would be.
            line[x] = (line[x] & 0x00FFFFFFu) == 0x00FFFFFFu ? 0u : (line[x] | 0xFF000000u);
        }
    }
    return out.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

QPixmap LoadPicture(const QString& path) {
    const QImage image = ReadImage(path);
    if (image.isNull()) {
        return {};
    }
    return QPixmap::fromImage(WhiteToTransparent(image));
}

QPixmap LoadSplashPicture(const QString& dir) {
    const QImage image = ReadImage(InDir(dir, kSplashPictureFile));
    if (image.isNull()) {
        return {};
    }
    return QPixmap::fromImage(image);
}

QString CBmpPic::DefaultDirectory() {
    return QString::fromStdString(GetProgramDir()) + QStringLiteral("BMP");
}

void CBmpPic::LoadAll(const QString& dir) {
    FreeAll();
    m_dir = dir;
}

void CBmpPic::FreeAll() {
    m_dir.clear();
    m_pass = Slot{};
    m_fail = Slot{};
    for (Slot& slot : m_guidance) {
        slot = Slot{};
    }
}

const QPixmap& CBmpPic::Read(Slot& slot, std::string_view file) const {
    if (!slot.read && !m_dir.isEmpty() && !file.empty()) {
        slot.read = true;
        slot.picture = LoadPicture(InDir(m_dir, file));
        ++m_nFilesRead;
    }
    return slot.picture;
}

const QPixmap& CBmpPic::Pass() const {
    return Read(m_pass, kPassPictureFile);
}

const QPixmap& CBmpPic::Fail() const {
    return Read(m_fail, kFailPictureFile);
}

const QPixmap& CBmpPic::Guidance(int number) const {
    static const QPixmap kNone;
    if (number < 0 || number >= kGuidancePictureCount) {
        return kNone;
    }
    return Read(m_guidance[static_cast<size_t>(number)], GuidancePictureFile(number));
}

}  // namespace qmv::ui
