/*
 * Checks the bitmap's exact bytes, the choice of frame, the handover to a channel and the result
 * on the application's clipboard. Pictures are built in memory, wrapped by producing() into the
 * coroutine that copyImage expects and run to completion by runTask. The handover tests use a
 * recording channel with a fixed reply; the last test goes through the built-in one and needs a
 * running QGuiApplication.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImageReader>
#include <QMimeData>

#include "platform/clipboard.h"
#include "run_task.h"

using namespace pelk;
using pelk::testing::runTask;

namespace {

// Opaque red, then opaque blue: the two differ in just the channels that the bitmap swaps, so a
// wrong byte order shows.
QImage twoPixels() {
  QImage image(2, 1, QImage::Format_ARGB32);
  image.setPixelColor(0, 0, QColor(255, 0, 0, 255));
  image.setPixelColor(1, 0, QColor(0, 0, 255, 255));
  return image;
}

QByteArray encode(const QImage& image, const char* format) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return bytes;
}

// A 1 x 1 GIF of two frames: red, then blue.
QByteArray animatedGif() {
  // Shared by both frames, which differ only in the data that follows it.
  const QByteArray frameHeader = QByteArray::fromHex("21f904000a000000" "2c0000000001000100" "00" "02");
  return QByteArray("GIF89a") + QByteArray::fromHex("0100010080" "0000" "ff0000" "0000ff") +
         QByteArray::fromHex("21ff0b") + "NETSCAPE2.0" + QByteArray::fromHex("030100" "0000") + frameHeader +
         QByteArray::fromHex("02440100") + frameHeader + QByteArray::fromHex("024c0100") + QByteArray("\x3b");
}

std::function<QCoro::Task<QByteArray>()> producing(QByteArray bytes) {
  // The bytes live in the lambda, not in the coroutine it starts, so the lambda has to stay alive
  // until that coroutine ends; copyImage sees to it by holding the producer by value.
  return [bytes]() -> QCoro::Task<QByteArray> { co_return bytes; };
}

// Records what it is asked to write and answers with a fixed reply.
class FakeImageChannel final : public NativeChannel {
 public:
  explicit FakeImageChannel(QVariant reply) : _reply(std::move(reply)) {}
  QCoro::Task<QVariant> invoke(const QString& method, const QVariantMap& args) override {
    // Stores copies, because the references point at values of the calling coroutine, which is
    // gone by the time a test looks.
    calls.append({method, args});
    co_return QVariant(_reply);
  }
  QList<std::pair<QString, QVariantMap>> calls;

 private:
  QVariant _reply;
};

}  // namespace

TEST(ClipboardDib, TwoPixelBitmapBytes) {
  const QByteArray expected = QByteArray::fromHex(
      "28000000"  // header size 40
      "02000000"  // width 2
      "ffffffff"  // height -1: rows from the top
      "0100"      // planes
      "2000"      // 32 bits per pixel
      "00000000"  // uncompressed
      "08000000"  // 8 bytes of pixels
      "00000000000000000000000000000000"
      "0000ffff"    // red as blue, green, red, alpha
      "ff0000ff");  // blue
  const QByteArray dib = clipboardDib(twoPixels());
  EXPECT_EQ(dib.size(), 48);
  // Compared as hex text so that a mismatch prints readably.
  EXPECT_EQ(dib.toHex().toStdString(), expected.toHex().toStdString());
}

// The source is premultiplied on purpose: half-transparent red is stored there with red 128 and
// has to come out as ff with alpha 80, not as 80 with alpha 80.
TEST(ClipboardDib, RowsFromTheTopWithStraightAlpha) {
  QImage image(1, 2, QImage::Format_ARGB32_Premultiplied);
  image.setPixelColor(0, 0, QColor(0, 255, 0, 255));
  image.setPixelColor(0, 1, QColor(255, 0, 0, 128));
  const QByteArray dib = clipboardDib(image);
  ASSERT_EQ(dib.size(), 48);
  // The height field at offset 8 holds -2 in little-endian order.
  EXPECT_EQ(dib.mid(8, 4).toHex(), QByteArray("feffffff"));
  EXPECT_EQ(dib.mid(40).toHex(), QByteArray("00ff00ff" "0000ff80"));
}

TEST(ClipboardImage, DecodesTheFirstFrame) {
  const QByteArray gif = animatedGif();
  QBuffer buffer;
  buffer.setData(gif);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  EXPECT_EQ(reader.read().pixelColor(0, 0), QColor(255, 0, 0));
  EXPECT_EQ(reader.read().pixelColor(0, 0), QColor(0, 0, 255));  // the file really is animated

  EXPECT_EQ(decodeClipboardImage(gif).pixelColor(0, 0), QColor(255, 0, 0));
  EXPECT_THROW(decodeClipboardImage(QByteArray("not a picture")), FormatError);
}

TEST(ClipboardImage, HandsPngAndBitmapToTheChannel) {
  FakeImageChannel channel(true);
  // JPEG input shows that the picture is re-encoded and not passed through. Since JPEG is lossy,
  // the bitmap is checked below against the PNG the channel received, not against twoPixels().
  runTask(copyImage(producing(encode(twoPixels(), "JPEG")), channel));
  ASSERT_EQ(channel.calls.size(), 1);
  EXPECT_EQ(channel.calls[0].first, QStringLiteral("write"));
  const QVariantMap args = channel.calls[0].second;
  // QVariantMap keeps its keys sorted, hence "dib" before "png".
  EXPECT_EQ(args.keys(), (QStringList{"dib", "png"}));
  const QImage png = QImage::fromData(args.value("png").toByteArray(), "PNG");
  ASSERT_FALSE(png.isNull());
  EXPECT_EQ(png.size(), QSize(2, 1));
  EXPECT_EQ(args.value("dib").toByteArray(), clipboardDib(png));

  FakeImageChannel gifChannel(true);
  runTask(copyImage(producing(animatedGif()), gifChannel));
  EXPECT_EQ(QImage::fromData(gifChannel.calls[0].second.value("png").toByteArray()).pixelColor(0, 0),
            QColor(255, 0, 0));
}

TEST(ClipboardImage, FailuresReachTheCaller) {
  // A plain no, an empty reply and a string that toBool would read as true: each must count as a
  // refusal.
  for (const QVariant& reply : {QVariant(false), QVariant(), QVariant(QStringLiteral("true"))}) {
    FakeImageChannel refusing(reply);
    try {
      runTask(copyImage(producing(encode(twoPixels(), "PNG")), refusing));
      // Unlike FAIL, this does not leave the test, so the remaining replies are still tried.
      ADD_FAILURE() << "a refusal must fail";
    } catch (const StateError& e) {
      EXPECT_EQ(e.message(), QStringLiteral("Буфер обмена недоступен"));
    }
  }
  FakeImageChannel channel(true);
  EXPECT_THROW(runTask(copyImage(producing(QByteArray("garbage")), channel)), FormatError);
  // The channel would have answered true, so the error comes from the decoding, before the channel
  // is asked.
  EXPECT_TRUE(channel.calls.isEmpty());
}

TEST(ClipboardSystem, TextAndPictureLandOnTheClipboard) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  runTask(copyText(QStringLiteral("привет, @alice")));
  EXPECT_EQ(clipboard->text(), QStringLiteral("привет, @alice"));

  runTask(copyImage(producing(encode(twoPixels(), "PNG"))));
  const QMimeData* data = clipboard->mimeData();
  ASSERT_NE(data, nullptr);
  ASSERT_TRUE(data->hasFormat(QStringLiteral("image/png")));
  // Blue is read from the PNG bytes and red from the decoded image, so both forms on the clipboard
  // are checked.
  EXPECT_EQ(QImage::fromData(data->data(QStringLiteral("image/png")), "PNG").pixelColor(1, 0), QColor(0, 0, 255));
  ASSERT_TRUE(data->hasImage());
  EXPECT_EQ(qvariant_cast<QImage>(data->imageData()).pixelColor(0, 0), QColor(255, 0, 0));

  // The built-in channel knows "write" alone and rejects another method before it looks at the
  // arguments.
  EXPECT_THROW(runTask(ImageClipboardChannel::instance().invoke(QStringLiteral("read"), {})), ChannelMissing);
}
