#pragma once

#include <QImage>
#include <QPixmap>
#include <QString>

#include <array>
#include <cstddef>
#include <string_view>

namespace qmv::ui {

// The station's pictures: files in the folder "BMP" of the station directory,
// drawn from the SVG sources in res/pictures (docs/pictures.md).

inline constexpr int kGuidancePictureCount = 100;

// The file name ("INSERT_SD.BMP") of a guidance picture number 0-99; "" for a
// number without a picture (26, 27, 30-33, 68, 69, 72-84, 86-99) or out of
// range. An insert picture has the card type's number t, its remove picture
// t + 42. The one table of names: the picture renderer draws exactly these.
constexpr std::string_view GuidancePictureFile(int number) {
    // The file names are spelled out (not built) so that they stay constant.
    constexpr std::array<std::string_view, 26> kInsert = {
        "INSERT_CF.BMP",         "INSERT_SM.BMP",         "INSERT_SD.BMP",
        "INSERT_MS.BMP",         "INSERT_XD.BMP",         "INSERT_MMC.BMP",
        "INSERT_MSPRO.BMP",      "INSERT_MD.BMP",         "INSERT_MINISD.BMP",
        "INSERT_MICROSD.BMP",    "INSERT_SDHC.BMP",       "INSERT_SDXC.BMP",
        "INSERT_MMCMOBILE.BMP",  "INSERT_MMCPLUS.BMP",    "INSERT_MMCMICRO.BMP",
        "INSERT_RSMMC.BMP",      "INSERT_MSDUO.BMP",      "INSERT_MSPRODUO.BMP",
        "INSERT_MSPROHGDUO.BMP", "INSERT_MSPROMICRO.BMP", "INSERT_WPSD.BMP",
        "INSERT_WPMSPRO.BMP",    "INSERT_SIM.BMP",        "INSERT_SLE5542.BMP",
        "INSERT_SLE5528.BMP",    "INSERT_SCNORMAL.BMP"};
    constexpr std::array<std::string_view, 26> kRemove = {
        "REMOVE_CF.BMP",         "REMOVE_SM.BMP",         "REMOVE_SD.BMP",
        "REMOVE_MS.BMP",         "REMOVE_XD.BMP",         "REMOVE_MMC.BMP",
        "REMOVE_MSPRO.BMP",      "REMOVE_MD.BMP",         "REMOVE_MINISD.BMP",
        "REMOVE_MICROSD.BMP",    "REMOVE_SDHC.BMP",       "REMOVE_SDXC.BMP",
        "REMOVE_MMCMOBILE.BMP",  "REMOVE_MMCPLUS.BMP",    "REMOVE_MMCMICRO.BMP",
        "REMOVE_RSMMC.BMP",      "REMOVE_MSDUO.BMP",      "REMOVE_MSPRODUO.BMP",
        "REMOVE_MSPROHGDUO.BMP", "REMOVE_MSPROMICRO.BMP", "REMOVE_WPSD.BMP",
        "REMOVE_WPMSPRO.BMP",    "REMOVE_SIM.BMP",        "REMOVE_SLE5542.BMP",
        "REMOVE_SLE5528.BMP",    "REMOVE_SCNORMAL.BMP"};
    if (number >= 0 && number <= 25) {
        return kInsert[static_cast<size_t>(number)];
    }
    if (number >= 42 && number <= 67) {
        return kRemove[static_cast<size_t>(number - 42)];
    }
    switch (number) {
        case 28:
            return "LED_ON.BMP";
        case 70:
            return "LED_OFF.BMP";
        case 29:
            return "HID_PRESS.BMP";
        case 71:
            return "HID_UNPRESS.BMP";
        case 34:
            return "INSERT_USBDEV.BMP";
        case 85:
            return "BARCODE.BMP";
        case 35:
            return "DEV_EFUSE.BMP";
        case 36:
            return "DEV_FF.BMP";
        case 37:
            return "DEV_EE.BMP";
        case 38:
            return "CARD_FLASH.BMP";
        case 39:
            return "CARD_COMBO.BMP";
        case 40:
            return "PIC_USB2.BMP";
        case 41:
            return "PIC_USB3.BMP";
        default:
            return {};
    }
}

inline constexpr std::string_view kPassPictureFile = "PASS.BMP";
inline constexpr std::string_view kFailPictureFile = "FAIL.BMP";
// The start-up picture, 512 x 384, drawn opaque (white stays white).
inline constexpr std::string_view kSplashPictureFile = "SPLASH.BMP";
inline constexpr int kPictureSize = 256;  // the rendered size of the pictures above
inline constexpr int kSplashWidth = 512;
inline constexpr int kSplashHeight = 384;

// A copy of the image with every pure white (255,255,255) pixel made fully
// transparent (premultiplied ARGB); other pixels keep their colour, opaque.
QImage WhiteToTransparent(const QImage& image);

// Reads a picture file with white made transparent; null if the file is
// missing or unreadable.
QPixmap LoadPicture(const QString& path);

// The start-up picture of the folder, as it is (opaque); null if missing or
// unreadable (then there is no splash window).
QPixmap LoadSplashPicture(const QString& dir);

// The table of all bitmaps (PASS, FAIL and the guidance pictures by number),
// read from a folder at their own size, white transparent. A missing or
// unreadable file leaves its picture null; nothing is reported.
//
// A picture is read and converted the first time it is asked for, not all at
// start: a station shows a few of the set, and converting every file would
// cost the start a good part of a second.
class CBmpPic {
public:
    // "BMP" in the station directory (the executable's directory unless the
    // station was pointed elsewhere), without a trailing "/".
    static QString DefaultDirectory();

    // Frees all, then takes the pictures from this folder.
    void LoadAll(const QString& dir = DefaultDirectory());
    // Empties every picture; none is read until the next LoadAll.
    void FreeAll();

    const QPixmap& Pass() const;
    const QPixmap& Fail() const;
    // The picture of a number; a null pixmap for a number without a picture,
    // a file that was missing or out of range.
    const QPixmap& Guidance(int number) const;
    // How many files have been read so far (for the tests).
    int FilesRead() const { return m_nFilesRead; }

private:
    struct Slot {
        QPixmap picture;
        bool read = false;
    };
    const QPixmap& Read(Slot& slot, std::string_view file) const;

    QString m_dir;  // empty: nothing to read
    mutable Slot m_pass;
    mutable Slot m_fail;
    mutable std::array<Slot, kGuidancePictureCount> m_guidance;
    mutable int m_nFilesRead = 0;
};

}  // namespace qmv::ui
