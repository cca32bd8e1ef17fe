// Photo preparation and MIME detection.
#include <QBuffer>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <gtest/gtest.h>

#include "errors.h"
#include "media/mime.h"
#include "media/photo_prepare.h"
#include "run_task.h"

namespace pelk {
namespace {

using testing::runTask;

// The red quarter breaks the symmetry, so a turned or mirrored result can be told apart by its
// corner. The white lines from (x, 0) to (w - x, h) add detail across the picture, and RGB32 has
// no alpha channel to lose in a JPEG.
QImage picture(int w, int h) {
  QImage image(w, h, QImage::Format_RGB32);
  QPainter p(&image);
  p.fillRect(0, 0, w, h, QColor(30, 90, 160));
  p.fillRect(0, 0, w / 2, h / 2, QColor(220, 40, 40));  // marks the top left corner
  p.setPen(Qt::white);
  for (int x = 0; x < w; x += 37) p.drawLine(x, 0, w - x, h);
  return image;
}

// A quality of -1 leaves the choice to the writer. A failed write is reported as a test failure,
// but the function still returns what the buffer holds, so later checks may fail as well.
QByteArray encoded(const QImage& image, const char* format, int quality = -1) {
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, format);
  writer.setQuality(quality);
  EXPECT_TRUE(writer.write(image));
  return out;
}

// A JPEG with an EXIF orientation tag (6: turn 90 degrees clockwise to show).
QByteArray withOrientation(const QByteArray& jpeg, quint16 orientation) {
  // The length is given explicitly because the header holds NUL bytes, at which a plain C string
  // would end. "MM" means the high byte comes first, which is why the values below are appended
  // high byte first.
  QByteArray tiff("MM\x00\x2A\x00\x00\x00\x08", 8);
  tiff += QByteArray("\x00\x01", 2);                               // one entry
  tiff += QByteArray("\x01\x12\x00\x03\x00\x00\x00\x01", 8);       // orientation, SHORT, 1
  tiff += char(orientation >> 8);
  tiff += char(orientation & 0xff);
  // The value field is four bytes wide and a SHORT fills the first two, so two more bytes pad it.
  tiff += QByteArray(2, '\0');
  tiff += QByteArray(4, '\0');                                     // no next IFD
  const QByteArray payload = QByteArray("Exif\x00\x00", 6) + tiff;
  // The length counts its own two bytes but not the marker. Here the payload is 6 + 26 = 32 bytes,
  // so 34 is written as 00 22.
  const int length = payload.size() + 2;
  QByteArray app1("\xFF\xE1", 2);
  app1 += char(length >> 8);
  app1 += char(length & 0xff);
  app1 += payload;
  // The segment goes directly behind the two-byte start marker of the JPEG, ahead of its other
  // segments.
  return jpeg.left(2) + app1 + jpeg.mid(2);
}

// The smallest GIF: one pixel.
const QByteArray kGif = QByteArray::fromHex(
    "47494638396101000100800000ff000000000021f90401000000002c00000000010001000002024401003b");

// Bytes that do not decode leave the image null, which gives 0 x 0 and fails the size comparisons.
QSize sizeOf(const QByteArray& bytes) {
  QImage image;
  image.loadFromData(bytes);
  return image.size();
}

// The long side is held to 2048: 4000 x 3000 becomes 2048 x 1536, and 100 x 5000 becomes 40.96,
// rounded to 41, by 2048. High quality keeps 4000 x 3000, and a 300 x 200 picture is not enlarged.
TEST(PhotoPrepareTest, SizesQualitiesAndTypes) {
  const QByteArray big = encoded(picture(4000, 3000), "jpeg", 90);
  const QByteArray tall = encoded(picture(100, 5000), "png");
  struct Case {
    const char* what;
    QByteArray input;
    bool high;
    std::optional<QString> mime;
    QSize size;
    int quality;  // 0: the input is sent unchanged
  };
  const std::vector<Case> cases{
      {"large photo", big, false, QStringLiteral("image/jpeg"), {2048, 1536}, 85},
      {"large photo, high quality", big, true, QStringLiteral("image/jpeg"), {4000, 3000}, 94},
      {"tall picture", tall, false, QStringLiteral("image/png"), {41, 2048}, 85},
      {"png", encoded(picture(300, 200), "png"), false, QStringLiteral("image/png"), {300, 200}, 85},
  };
  for (const Case& c : cases) {
    const PreparedPhoto out = runTask(ImageTools::preparePhoto(c.input, c.high, c.mime));
    EXPECT_EQ(QSize(out.width, out.height), c.size) << c.what;
    EXPECT_EQ(sizeOf(out.bytes), c.size) << c.what;
    EXPECT_EQ(out.mime, QStringLiteral("image/jpeg")) << c.what;
    // The expected bytes are made again from the same input with the limit and quality of the
    // case. Equality therefore pins the quality, which the size checks alone would not notice.
    const auto decoded = ImageTools::decode(c.input, c.high ? ImageTools::kHighLimit : ImageTools::kNormalLimit);
    EXPECT_TRUE(out.bytes == ImageTools::jpeg(decoded.image, c.quality)) << c.what;
    const QSize thumb = sizeOf(out.thumbnail);
    EXPECT_EQ(std::max(thumb.width(), thumb.height()), 48) << c.what;
    const auto small = ImageTools::decode(c.input, ImageTools::kThumbLimit);
    EXPECT_TRUE(out.thumbnail == ImageTools::jpeg(small.image, ImageTools::kThumbQuality)) << c.what;
  }
}

// The input was written at quality 5, so encoding it again would make it larger. The original
// bytes are kept when the caller states the JPEG type.
TEST(PhotoPrepareTest, SmallJpegThatWouldGrowIsSentUnchanged) {
  const QByteArray tiny = encoded(picture(64, 64), "jpeg", 5);
  const PreparedPhoto out = runTask(ImageTools::preparePhoto(tiny, false, QStringLiteral("image/jpeg")));
  EXPECT_TRUE(out.bytes == tiny);
  EXPECT_EQ(out.mime, QStringLiteral("image/jpeg"));
  // Without the JPEG type it is re-encoded.
  const PreparedPhoto again = runTask(ImageTools::preparePhoto(tiny, false, std::nullopt));
  EXPECT_FALSE(again.bytes == tiny);
}

// The stated type is PNG, yet the answer is image/gif, so the content decides. The thumbnail stays
// 1 x 1 because small pictures are not scaled up to 48.
TEST(PhotoPrepareTest, GifIsPassedThroughWhateverTheType) {
  const PreparedPhoto out = runTask(ImageTools::preparePhoto(kGif, false, QStringLiteral("image/png")));
  EXPECT_TRUE(out.bytes == kGif);
  EXPECT_EQ(out.mime, QStringLiteral("image/gif"));
  EXPECT_EQ(QSize(out.width, out.height), QSize(1, 1));
  EXPECT_EQ(sizeOf(out.thumbnail), QSize(1, 1));
}

// Orientation 6 swaps the sides, 200 x 100 to 100 x 200. The red quarter then covers x from 50 and
// y below 100, so (90, 10) is red and (10, 10) shows the background.
TEST(PhotoPrepareTest, ExifOrientationIsApplied) {
  const QByteArray rotated = withOrientation(encoded(picture(200, 100), "jpeg", 90), 6);
  const PreparedPhoto out = runTask(ImageTools::preparePhoto(rotated));
  EXPECT_EQ(QSize(out.width, out.height), QSize(100, 200));
  QImage shown;
  ASSERT_TRUE(shown.loadFromData(out.bytes));
  // The red corner was top left; turned clockwise it is top right.
  EXPECT_GT(qRed(shown.pixel(90, 10)), 150);
  EXPECT_LT(qRed(shown.pixel(10, 10)), 100);
  // Scaled on the long side of the picture as shown.
  const QByteArray wide = withOrientation(encoded(picture(4000, 1000), "jpeg", 80), 6);
  // Turned first, the picture is 1000 x 4000. Halving it to about 2048 on the long side gives 512
  // x 2048.
  const PreparedPhoto scaled = runTask(ImageTools::preparePhoto(wide));
  EXPECT_EQ(QSize(scaled.width, scaled.height), QSize(512, 2048));
}

// Preparation throws for unreadable input, while the thumbnail function answers with an empty
// optional. A real 480 x 240 picture is reduced tenfold to 48 x 24.
TEST(PhotoPrepareTest, NotAPictureFailsAndHasNoThumbnail) {
  EXPECT_THROW(runTask(ImageTools::preparePhoto("plain text, no picture")), FormatError);
  EXPECT_FALSE(runTask(ImageTools::thumbFromImage("plain text, no picture")));
  const auto thumb = runTask(ImageTools::thumbFromImage(encoded(picture(480, 240), "png")));
  ASSERT_TRUE(thumb);
  EXPECT_EQ(sizeOf(*thumb), QSize(48, 24));
}

// Upper case in the suffix makes no difference, and a name without a suffix falls back to
// application/octet-stream.
TEST(MimeTest, TypesBySuffix) {
  const std::vector<std::pair<QString, QString>> cases{
      {"photo.JPG", "image/jpeg"},         {"clip.MKV", "video/x-matroska"},
      {"archive.tar.gz", "application/octet-stream"}, {"a.jpeg", "image/jpeg"},
      {"voice.ogg", "audio/ogg"},          {"song.m4a", "audio/mp4"},
      {"app.apk", "application/vnd.android.package-archive"},
      {"notes.txt", "text/plain"},         {"noext", "application/octet-stream"},
      {"picture.webp", "image/webp"},      {"disk.iso", "application/x-iso9660-image"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(mimeForName(name), type) << name.toStdString();
}

}  // namespace
}  // namespace pelk
