// Files taken in: reading paths whole or by range, the clipboard's choice, bitmaps, names,
// albums, size lines and retention.
#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QMimeData>
#include <QTemporaryDir>
#include <QUrl>
#include <QtEndian>
#include <gtest/gtest.h>

#include "chat/composer_media.h"
#include "chat/file_intake.h"
#include "chat/native_file_drop.h"
#include "chat/send_caption_dialog.h"
#include "errors.h"
#include "png_bytes.h"
#include "run_task.h"

namespace pelk::test {
namespace {

using pelk::testing::runTask;

// Writes at most 16 fill bytes at the start and leaves the rest as zeros: size 3 gives "aaa", 32
// MiB gives 16 letters and then zeros. The checks are EXPECT because ASSERT needs a function that
// returns void.
QString writeFile(const QTemporaryDir& dir, const QString& name, qint64 size, char fill = 'a') {
  const QString path = dir.filePath(name);
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::WriteOnly));
  if (size > 0) {
    EXPECT_TRUE(f.resize(size));  // sparse: reads as zeros
    f.seek(0);
    f.write(QByteArray(std::min<qint64>(size, 16), fill));
  }
  return path;
}

// Runs the read to its end and gives the text of the error it threw, or an empty string when it
// succeeded.
QString errorOf(QCoro::Task<QByteArray> task) {
  try {
    runTask(std::move(task));
  } catch (const std::exception& e) {
    return errorText(e);
  }
  return QString();
}

TEST(ReadPath, WholeBelowTheThresholdAndRangedFromIt) {
  QTemporaryDir dir;
  struct Case {
    qint64 size;
    bool ranged;
  };
  // The threshold is 32 MiB, 32 × 1024 × 1024 = 33554432 bytes. One byte less is still read whole,
  // and so is an empty file, whose bytes are set though there are none.
  for (const Case c : {Case{0, false}, Case{33554431, false}, Case{33554432, true}}) {
    const QString path = writeFile(dir, QStringLiteral("f%1.bin").arg(c.size), c.size);
    const IncomingFile f = runTask(readPath(QStringLiteral("f.bin"), path));
    EXPECT_EQ(f.source.has_value(), c.ranged) << c.size;
    EXPECT_EQ(f.bytes.has_value(), !c.ranged) << c.size;
    EXPECT_EQ(f.size(), c.size);
    EXPECT_EQ(f.path, path);
    // With the first option false the file is read the same way, but its path is not kept in the
    // result.
    const IncomingFile forgotten = runTask(readPath(QStringLiteral("f.bin"), path, {false, {}}));
    EXPECT_FALSE(forgotten.path.has_value()) << c.size;
  }
}

TEST(ReadPath, RangedReadsCheckTheFileEachTime) {
  QTemporaryDir dir;
  // Exactly the threshold, the smallest size that gives a source to read by range.
  const qint64 size = 33554432;
  const QString path = writeFile(dir, QStringLiteral("big.bin"), size, 'z');
  const IncomingFile f = runTask(readPath(QStringLiteral("big.bin"), path));
  ASSERT_TRUE(f.source);
  EXPECT_EQ(runTask(f.source->read(0, 4)), QByteArray("zzzz"));
  // The last two bytes lie far behind the 16 written ones, so they are zeros.
  EXPECT_EQ(runTask(f.source->read(size - 2, 2)), QByteArray(2, '\0'));
  // Asks for two bytes past the end: a short read is an error, not a shorter result.
  EXPECT_EQ(errorOf(f.source->read(size - 2, 4)), QStringLiteral("Исходный файл прочитан не полностью"));

  // Touched: same size, another modification time.
  QFile touched(path);
  // setFileTime needs an open file, and ReadWrite opens it without cutting its content, so the
  // size stays the same.
  ASSERT_TRUE(touched.open(QIODevice::ReadWrite));
  ASSERT_TRUE(touched.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
  touched.close();
  EXPECT_EQ(errorOf(f.source->read(0, 4)), QStringLiteral("Исходный файл изменился. Выберите его заново."));
  // Taken again after the new time, so that this source matches the file and only the removal can
  // make its read fail.
  const IncomingFile again = runTask(readPath(QStringLiteral("big.bin"), path));
  ASSERT_TRUE(QFile::remove(path));
  EXPECT_EQ(errorOf(again.source->read(0, 4)), QStringLiteral("Исходный файл изменился. Выберите его заново."));
}

TEST(ReadPath, OnlyRegularFiles) {
  QTemporaryDir dir;
  // A folder exists but is no regular file; the other path doesn't exist. Both must give the same
  // error.
  for (const QString& path : {dir.path(), dir.filePath(QStringLiteral("missing"))}) {
    try {
      runTask(readPath(QStringLiteral("x"), path));
      // Reached only when nothing was thrown, which would otherwise let the test pass.
      ADD_FAILURE() << path.toStdString();
    } catch (const StateError& e) {
      EXPECT_EQ(e.message(), QStringLiteral("Файл недоступен"));
    }
  }
}

TEST(FileIntake, ImageOverText) {
  // True means the picture wins over the text beside it. That holds for blank text and for a
  // single address once the spaces around it are trimmed; a space inside, words before it or a
  // scheme in capitals make it ordinary text.
  const std::vector<std::pair<QString, bool>> cases = {
      {"", true},
      {"   \n ", true},
      {"  https://e.org/a.png  ", true},
      {"file:///tmp/a.png", true},
      {"data:image/png;base64,AAAA", true},
      {"HTTPS://e.org/a.png", false},
      {"see https://e.org/a.png", false},
      {"https://e.org/a b.png", false},
      {"Обычное предложение", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(FileIntake::imageOverText(text), want) << text.toStdString();
}

// A bitmap information block: header, optional masks and palette, pixels.
QByteArray dib(quint32 headerSize, quint16 bits, quint32 compression, quint32 used, int w = 2, int h = 2) {
  // The block is 40 bytes whatever headerSize claims, so a test can describe a header or palette
  // larger than the data. The fields are written little-endian at the fixed offsets of the Windows
  // bitmap header.
  QByteArray d(40, '\0');
  auto* p = reinterpret_cast<uchar*>(d.data());
  qToLittleEndian<quint32>(headerSize, p);
  qToLittleEndian<qint32>(w, p + 4);
  qToLittleEndian<qint32>(h, p + 8);
  qToLittleEndian<quint16>(1, p + 12);
  qToLittleEndian<quint16>(bits, p + 14);
  qToLittleEndian<quint32>(compression, p + 16);
  qToLittleEndian<quint32>(used, p + 32);
  return d;
}

TEST(Clipboard, DibPixelOffsets) {
  struct Case {
    const char* name;
    QByteArray block;
    std::optional<quint64> offset;
  };
  // 0x40000000 colours of 4 bytes make 2^32, which is 0 in 32 bits. Summed in 64 bits the offset
  // is 14 + 4294967280 + 4294967296 = 8589934590.
  QByteArray forged = dib(0xFFFFFFF0u, 32, 0, 0x40000000u);
  // The offset counts from a 14-byte file header put before the block: 14 + 40 = 54. With no
  // colour count, 8 bits mean 256 colours of 4 bytes, so 54 + 1024 = 1078; bit fields add three
  // 4-byte masks, so 54 + 12 = 66.
  const std::vector<Case> cases = {
      {"24-bit", dib(40, 24, 0, 0), 54},
      {"8-bit, all colours", dib(40, 8, 0, 0), 1078},
      {"32-bit bit fields", dib(40, 32, 3, 0), 66},
      {"forged sizes do not wrap", forged, quint64(14) + 0xFFFFFFF0u + quint64(0x40000000u) * 4},
      {"20 bytes", QByteArray(20, '\0'), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(dibPixelOffset(c.block), c.offset) << c.name;
  // An offset can be computed for this block, but it points far past its 40 bytes, so the
  // conversion must give nothing.
  EXPECT_FALSE(dibToPng(forged));
  EXPECT_FALSE(dibToPng(QByteArray(20, '\0')));
}

QByteArray bmpOf(const QImage& image) {
  QByteArray out;
  QBuffer b(&out);
  b.open(QIODevice::WriteOnly);
  image.save(&b, "BMP");
  return out;
}

TEST(Clipboard, ChoosesFilesThenPngThenBitmap) {
  QTemporaryDir dir;
  const QString file = writeFile(dir, QStringLiteral("a.txt"), 3);
  QImage image(4, 3, QImage::Format_RGB32);
  image.fill(Qt::red);
  const QByteArray png = pngOf(image);
  const QByteArray bmp = bmpOf(image);

  struct Case {
    const char* name;
    std::function<void(QMimeData&)> fill;
    // Checked apart from the names because the two can differ. A lone folder counts as files but
    // reads as none, while a picture beside a sentence doesn't count, though readClipboard() would
    // still return it.
    bool hasFiles;
    QStringList names;
  };
  const std::vector<Case> cases = {
      {"files beside a picture: the files",
       [&](QMimeData& m) {
         m.setUrls({QUrl::fromLocalFile(file), QUrl::fromLocalFile(dir.path())});
         m.setData(QStringLiteral("image/png"), png);
       },
       true, {"a.txt"}},
      {"a folder alone: nothing", [&](QMimeData& m) { m.setUrls({QUrl::fromLocalFile(dir.path())}); }, true, {}},
      {"PNG and bitmap: the PNG", [&](QMimeData& m) {
         m.setData(QStringLiteral("image/png"), png);
         m.setData(QStringLiteral("image/bmp"), bmp);
       },
       true, {"Картинка.png"}},
      {"a bitmap alone", [&](QMimeData& m) { m.setData(QStringLiteral("image/bmp"), bmp); }, true, {"Картинка.png"}},
      {"a picture beside an address", [&](QMimeData& m) {
         m.setData(QStringLiteral("image/png"), png);
         m.setText(QStringLiteral("https://e.org/pic.png"));
       },
       true, {"Картинка.png"}},
      {"a picture beside a sentence: text is pasted", [&](QMimeData& m) {
         m.setData(QStringLiteral("image/png"), png);
         m.setText(QStringLiteral("смотри"));
       },
       false, {"Картинка.png"}},
      {"text only", [&](QMimeData& m) { m.setText(QStringLiteral("смотри")); }, false, {}},
  };
  for (const auto& c : cases) {
    QMimeData data;
    c.fill(data);
    // The source only points at data, which lives until the end of this pass; runTask() finishes
    // the read before that.
    ClipboardSource source{[&data] { return &data; }};
    EXPECT_EQ(clipboardHasFiles(source), c.hasFiles) << c.name;
    const QList<IncomingFile> files = runTask(readClipboard(source));
    QStringList names;
    for (const auto& f : files) names << f.name;
    EXPECT_EQ(names, c.names) << c.name;
  }
  // The PNG is taken unchanged; the bitmap comes back as a PNG of the same picture.
  QMimeData both;
  both.setData(QStringLiteral("image/png"), png);
  // Compares the bytes, so a PNG decoded and encoded again would fail even with the same picture.
  EXPECT_EQ(*runTask(readClipboard({[&both] { return &both; }})).front().bytes, png);
  QMimeData bitmap;
  bitmap.setData(QStringLiteral("image/bmp"), bmp);
  const QImage back = QImage::fromData(*runTask(readClipboard({[&bitmap] { return &bitmap; }})).front().bytes, "PNG");
  EXPECT_EQ(back.size(), image.size());
  // PNG loses nothing, so the colour must match exactly.
  EXPECT_EQ(back.pixelColor(1, 1), QColor(Qt::red));
}

TEST(ComposerMedia, PhotoAndVideoNames) {
  // The extension follows the type, not the old name, and only the last one is replaced: a.b.heic
  // becomes a.b.jpg. A leading dot starts no extension, so .profile gets one added.
  const std::vector<std::tuple<QString, QString, QString>> photos = {
      {"IMG_0001.PNG", "image/jpeg", "IMG_0001.jpg"},
      {"anim.gif", "image/gif", "anim.gif"},
      {".profile", "image/jpeg", ".profile.jpg"},
      {"a.b.heic", "image/jpeg", "a.b.jpg"},
  };
  for (const auto& [name, mime, want] : photos) EXPECT_EQ(photoName(name, mime), want) << name.toStdString();
  EXPECT_EQ(videoName(QStringLiteral("clip.mov"), QStringLiteral("video/mp4")), QStringLiteral("clip.mp4"));
  EXPECT_EQ(videoName(QStringLiteral("clip"), QStringLiteral("video/webm")), QStringLiteral("clip.webm"));
}

TEST(ComposerMedia, AlbumsOfConsecutivePhotosAndVideos) {
  // Turns the ids into positions, since only which items share an id matters, not its value. For
  // example, three photos in one album give 0, 0, 0.
  auto shape = [](const std::vector<QString>& kinds) {
    const auto ids = albumIds(kinds);
    // Each position as the index of its album's first position, or -1.
    std::vector<int> out;
    for (size_t i = 0; i < ids.size(); ++i) {
      int first = -1;
      // An item without an id skips this loop and keeps -1.
      for (size_t k = 0; k <= i && ids[i]; ++k) {
        if (ids[k] == ids[i]) {
          first = int(k);
          break;
        }
      }
      out.push_back(first);
    }
    return out;
  };
  const QString p = QStringLiteral("photo"), v = QStringLiteral("video"), f = QStringLiteral("file");
  // An album holds at most ten, and the eleventh photo is left alone. A single item makes no
  // album, so it gets -1.
  std::vector<QString> eleven(11, p);
  std::vector<int> elevenWant(10, 0);
  elevenWant.push_back(-1);
  EXPECT_EQ(shape(eleven), elevenWant);
  // The file breaks the run, leaving two single photos that make no album.
  EXPECT_EQ(shape({p, f, p}), (std::vector<int>{-1, -1, -1}));
  EXPECT_EQ(shape({p, p, p, v, v}), (std::vector<int>{0, 0, 0, 0, 0}));
  EXPECT_EQ(shape({p}), (std::vector<int>{-1}));
  EXPECT_EQ(shape({f, f}), (std::vector<int>{-1, -1}));
  // 23 videos split into 10, 10 and 3, so positions 0 and 10 belong to different albums.
  std::vector<QString> many(23, v);
  const auto ids = albumIds(many);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), ids[0]), 10);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), ids[22]), 3);
  EXPECT_NE(ids[0], ids[10]);
}

TEST(SendCaption, RetentionTiersAndEstimates) {
  const std::array<int, 3> days{5, 2, 1};
  // Each limit still belongs to the tier below it: 200 MiB (209715200) has no term, and one byte
  // more gives 5 days. One byte over 500 MiB gives 2 days, and 2 GiB gives 1.
  const std::vector<std::pair<qint64, std::optional<int>>> tiers = {
      {209715200, std::nullopt}, {209715201, 5}, {300LL << 20, 5}, {524288001, 2}, {2LL << 30, 1}};
  for (const auto& [size, want] : tiers) EXPECT_EQ(retentionDays(size, days), want) << size;
  // The video alone takes 1600000 × 60 / 8 = 12000000 bytes; the estimate adds 1228800 to that.
  EXPECT_EQ(videoEstimate(1LL << 30, 1600000, 60), 13228800);
  // The estimate never exceeds the source: 1000 bytes stay 1000, though the rate and length would
  // give millions.
  EXPECT_EQ(videoEstimate(1000, 1600000, 60), 1000);
}

TEST(NativeFileDrop, NamesAfterEitherSeparator) {
  // Both separators are recognised whatever the platform, and a name without one comes back whole.
  EXPECT_EQ(droppedName(QStringLiteral("D:\\docs\\report.pdf")), QStringLiteral("report.pdf"));
  EXPECT_EQ(droppedName(QStringLiteral("D:/docs/report.pdf")), QStringLiteral("report.pdf"));
  EXPECT_EQ(droppedName(QStringLiteral("report.pdf")), QStringLiteral("report.pdf"));
}

}  // namespace
}  // namespace pelk::test
