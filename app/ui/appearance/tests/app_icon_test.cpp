/*
 * Checks the drawn application icon, its ICO wrapping, and what applying a style does to the
 * window icon, the disk and the log. Pictures are converted to ARGB32 and probed at single pixels,
 * and the window icon is read back the same way. The window icon and the log sink belong to the
 * whole process, so tests take their own baseline pixel first and the sink is cleared when its
 * holder goes out of scope.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QImage>
#include <QTemporaryDir>
#include <QtEndian>
#include <sys/stat.h>

#include "app/desktop_shell.h"
#include "appearance/app_icon.h"
#include "log.h"

using namespace pelk;

namespace {

QImage decoded(const QByteArray& png) { return QImage::fromData(png, "PNG").convertToFormat(QImage::Format_ARGB32); }

// Samples the centre of the current window icon, the point where the sunset drawing has its white
// dot.
QRgb iconPixel() {
  const QIcon icon = QApplication::windowIcon();
  return icon.pixmap(256, 256).toImage().convertToFormat(QImage::Format_ARGB32).pixel(128, 128);
}

// The sink captures this object, so the destructor has to clear it before the list of lines is
// destroyed.
struct LogCapture {
  QStringList lines;
  LogCapture() { setLogSink([this](const QString& line) { lines << line; }); }
  ~LogCapture() { setLogSink({}); }
};

}  // namespace

TEST(AppIcon, DrawsTheStylesDiscRingAndDot) {
  const QImage image = decoded(renderAppIcon(AppIconStyle::sunset));
  ASSERT_EQ(image.size(), QSize(256, 256));
  EXPECT_EQ(qAlpha(image.pixel(2, 2)), 0);                 // outside the disc
  EXPECT_EQ(image.pixel(128, 128), 0xFFFFFFFFu);           // the dot
  EXPECT_EQ(image.pixel(128 + 62, 128), 0xFFFFFFFFu);      // on the ring
  const QColor between = QColor::fromRgba(image.pixel(128 + 40, 128));  // gradient between dot and ring
  EXPECT_NE(between.rgba(), 0xFFFFFFFFu);
  // The check against white alone would accept transparent black; a red channel above 200 rules
  // that out.
  EXPECT_GT(between.red(), 200);
}

TEST(AppIcon, IconFileWrapsThePngAfterA22ByteHeader) {
  const QByteArray png = renderAppIcon(AppIconStyle::sunset);
  const QByteArray ico = icoFromPng(png);
  ASSERT_EQ(ico.size(), png.size() + 22);
  const auto* b = reinterpret_cast<const uchar*>(ico.constData());
  EXPECT_EQ(qFromLittleEndian<quint16>(b + 0), 0);
  EXPECT_EQ(qFromLittleEndian<quint16>(b + 2), 1);
  EXPECT_EQ(qFromLittleEndian<quint16>(b + 4), 1);
  // Width, height, palette size and a reserved byte. A zero width or height means 256 in the ICO
  // format, which matches the picture's size.
  EXPECT_EQ(ico.mid(6, 4), QByteArray(4, '\0'));
  EXPECT_EQ(qFromLittleEndian<quint16>(b + 10), 1);
  EXPECT_EQ(qFromLittleEndian<quint16>(b + 12), 32);
  EXPECT_EQ(qFromLittleEndian<quint32>(b + 14), quint32(png.size()));
  // The picture starts right after the 6-byte header and the single 16-byte entry: 6 + 16 = 22.
  EXPECT_EQ(qFromLittleEndian<quint32>(b + 18), 22u);
  EXPECT_EQ(ico.mid(22), png);
}

TEST(AppIcon, AppliedStylesWriteTheirFileAndNightRestoresTheBuiltInIcon) {
  DesktopShell::init(nullptr);
  QTemporaryDir dir;
  const QString sunset = dir.filePath("icons/pelk-sunset.ico");

  applyAppIcon(AppIconStyle::night, dir.path());
  // Taken before any other style is applied, as the baseline for the return to night at the end.
  const QRgb builtIn = iconPixel();
  EXPECT_FALSE(QFileInfo::exists(dir.filePath("icons")));

  applyAppIcon(AppIconStyle::sunset, dir.path());
  ASSERT_TRUE(QFileInfo::exists(sunset));
  EXPECT_EQ(iconPixel(), 0xFFFFFFFFu);

  // The same style again draws and writes the file again.
  QFile(sunset).resize(3);
  // The file was just cut to 3 bytes, so only a real rewrite can bring the full size back.
  applyAppIcon(AppIconStyle::sunset, dir.path());
  EXPECT_EQ(QFileInfo(sunset).size(), icoFromPng(renderAppIcon(AppIconStyle::sunset)).size());

  applyAppIcon(AppIconStyle::night, dir.path());
  EXPECT_EQ(iconPixel(), builtIn);
  EXPECT_TRUE(QFileInfo::exists(sunset));  // the earlier file stays
}

// The icon sits in the profile: closed to other users whatever the umask.
TEST(AppIcon, TheIconFileAndItsFolderAreClosedToOthers) {
  DesktopShell::init(nullptr);
  // With 022, new folders would get 0755 and files 0644 by default, so the modes expected below
  // cannot come from a strict umask on the machine. The umask is process-wide and is put back
  // straight after the call.
  const mode_t before = ::umask(022);
  QTemporaryDir dir;
  applyAppIcon(AppIconStyle::sunset, dir.path());
  ::umask(before);
  const auto modeOf = [](const QString& path) {
    struct stat st {};
    // A failed stat gives 0, which matches neither expected mode, so a missing path fails the
    // test.
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 0777 : 0u;
  };
  EXPECT_EQ(modeOf(dir.filePath("icons")), 0700u);
  EXPECT_EQ(modeOf(dir.filePath("icons/pelk-sunset.ico")), 0600u);
}

TEST(AppIcon, UnwritableFolderKeepsTheIconAndLogsOneLine) {
  DesktopShell::init(nullptr);
  QTemporaryDir dir;
  applyAppIcon(AppIconStyle::mint, dir.path());
  const QRgb mint = iconPixel();

  // A regular file in the folder's place makes the write fail even for root, which a change of
  // permissions would not.
  QFile blocker(dir.filePath("blocked"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));  // a file where the folder would go
  blocker.close();
  LogCapture log;
  applyAppIcon(AppIconStyle::violet, dir.filePath("blocked"));
  EXPECT_EQ(iconPixel(), mint);
  ASSERT_EQ(log.lines.size(), 1);
  EXPECT_TRUE(log.lines[0].startsWith(QStringLiteral("значок приложения: "))) << log.lines[0].toStdString();
}
