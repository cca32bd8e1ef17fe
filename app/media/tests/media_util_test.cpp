/*
 * Checks the media helpers directly, without a server: account keys and ids, the validating
 * patterns, unpacking of gzip pieces, and the files made for temporary and cached media. Plain
 * helpers are called as they are and coroutines go through runTask. The file tests work inside a
 * QTemporaryDir, which removes its folder at the end, and read modes back with stat, so they
 * depend on POSIX permissions.
 */
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include "media/media_file_index.h"
#include "media/media_source.h"
#include "media/media_util.h"
#include "media/video_compress.h"
#include "run_task.h"

using namespace pelk;
using pelk::testing::runTask;

namespace {

// Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own. The
// buffer is sized from deflateBound, so a single Z_FINISH call can complete the stream, and it is
// then cut to the bytes really written.
QByteArray gzip(const QByteArray& plain) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  QByteArray out(int(deflateBound(&z, plain.size())) + 32, Qt::Uninitialized);
  // The cast is there because next_in may be declared non-const; deflate does not write to its
  // input.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.constData()));
  z.avail_in = uInt(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(qsizetype(z.total_out));
  deflateEnd(&z);
  return out;
}

// Gives the message of a FormatError, or an empty string when fn raises nothing. Exceptions of
// other types pass through and fail the test.
QString formatErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const FormatError& e) {
    return e.message();
  }
  return {};
}

}  // namespace

TEST(MediaUtil, AccountKeyIsHashOfServerAndUser) {
  // sha256("https://chat.example|42")
  const QString key = mediaAccountKey(QStringLiteral("https://chat.example"), 42);
  EXPECT_EQ(key, QString::fromLatin1(
                     QCryptographicHash::hash("https://chat.example|42", QCryptographicHash::Sha256)
                         .toHex()));
  EXPECT_EQ(key.size(), 64);
  // Dot segments are resolved before hashing, so two spellings of one server address share a key.
  EXPECT_EQ(mediaAccountKey(QStringLiteral("https://chat.example/a/../b"), 0),
            mediaAccountKey(QStringLiteral("https://chat.example/b"), 0));
}

// An id is exactly 32 lowercase hex digits. The third value has 31; the last has 32 characters, so
// it is refused for its dots and slash and not for its length.
TEST(MediaUtil, MediaIds) {
  EXPECT_TRUE(isMediaId(QStringLiteral("0123456789abcdef0123456789abcdef")));
  EXPECT_FALSE(isMediaId(QStringLiteral("0123456789ABCDEF0123456789ABCDEF")));
  EXPECT_FALSE(isMediaId(QStringLiteral("0123456789abcdef0123456789abcde")));
  EXPECT_FALSE(isMediaId(QStringLiteral("../3456789abcdef0123456789abcdef")));
}

// "$" would also match before a final newline; every validating pattern ends at the very end.
TEST(MediaUtil, ValidatorsRefuseATrailingNewline) {
  // accepts turns each validator into a yes or no. The content type counts as accepted when it
  // comes back unchanged, the video name when its extension is kept in "source.mp4".
  struct Case {
    const char* name;
    QString good;
    std::function<bool(const QString&)> accepts;
  };
  const Case cases[] = {
      {"media id", QStringLiteral("0123456789abcdef0123456789abcdef"), isMediaId},
      {"content type", QStringLiteral("video/mp4"),
       [](const QString& v) { return ProgressiveMediaSource::contentTypeOf(v) == v.toLatin1(); }},
      {"video name", QStringLiteral("clip.mp4"),
       [](const QString& v) { return VideoCompression::sourceName(v) == QStringLiteral("source.mp4"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The good value must pass first, so that the refusals below can be blamed on the added
    // ending.
    EXPECT_TRUE(c.accepts(c.good));
    EXPECT_FALSE(c.accepts(c.good + QLatin1Char('\n')));
    EXPECT_FALSE(c.accepts(c.good + QStringLiteral("\r\nSet-Cookie: a=b")));
  }
}

TEST(MediaUtil, ExpandPieceBounds) {
  const QByteArray plain = QByteArray(5000, 'x') + QByteArray("tail");
  const QByteArray packed = gzip(plain);
  EXPECT_EQ(expandPiece(packed, plain.size()), plain);

  // expected is the unpacked size the caller claims. The true size is 5004, so 5003 is reported as
  // too large and 5005 as damaged. The claimed size must lie in 1 to 262144 and the packed input
  // may not exceed 262144 either; the row of 262145 letters gets the size message although it is
  // not gzip, so the limit is tested before unpacking.
  struct Case {
    QByteArray input;
    qint64 expected;
    QString message;
  } cases[] = {
      {packed, plain.size() - 1, QStringLiteral("Слишком большой распакованный кусок")},
      {packed, plain.size() + 1, QStringLiteral("Повреждённый сжатый кусок")},
      {packed.left(packed.size() - 4), plain.size(), QStringLiteral("Повреждённый сжатый кусок")},
      {QByteArray("not gzip at all"), 10, QStringLiteral("Повреждённый сжатый кусок")},
      {packed, 0, QStringLiteral("Неверный размер сжатого куска")},
      {packed, 262145, QStringLiteral("Неверный размер сжатого куска")},
      {QByteArray(262145, 'a'), 10, QStringLiteral("Неверный размер сжатого куска")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatErrorOf([&] { expandPiece(c.input, c.expected); }), c.message) << c.expected;
  }
  // A wrong CRC in the trailer.
  QByteArray badCrc = packed;
  // A gzip trailer is four bytes of CRC and then four of length, so size - 8 is the first CRC
  // byte. Data and length stay right, and just the checksum can give the damage away.
  badCrc[badCrc.size() - 8] = char(badCrc[badCrc.size() - 8] ^ 1);
  EXPECT_EQ(formatErrorOf([&] { expandPiece(badCrc, plain.size()); }),
            QStringLiteral("Повреждённый сжатый кусок"));
  // The largest piece is accepted.
  const QByteArray big(262144, 'z');
  // Repeated bytes pack far below 262144, so this tests the limit on the unpacked size alone.
  EXPECT_EQ(expandPiece(gzip(big), 262144), big);
}

TEST(MediaUtil, TempFilesArePrivateAndExclusive) {
  QTemporaryDir root;
  const QString a = runTask(tempPath(QStringLiteral("voice.m4a"), root.path()));
  const QString b = runTask(tempPath(QStringLiteral("voice.m4a"), root.path()));
  EXPECT_NE(a, b);
  // The first call has already created its file, so the second one gets a number before the
  // extension.
  EXPECT_EQ(QFileInfo(b).fileName(), QStringLiteral("voice (1).m4a"));
  EXPECT_TRUE(QFileInfo::exists(a));
  const QString dir = QFileInfo(a).absolutePath();
  EXPECT_TRUE(dir.startsWith(root.path()));
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(dir).constData(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: full access for the owner, none
  // for others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Directory parts of the name never leave the folder.
  const QString c = runTask(tempPath(QStringLiteral("../../escape.txt"), root.path()));
  EXPECT_EQ(QFileInfo(c).absolutePath(), dir);

  runTask(deleteTemp(a));
  EXPECT_FALSE(QFileInfo::exists(a));
  runTask(deleteTemp(a));         // missing file: no failure
  runTask(deleteTemp(QString()));  // empty path: nothing
}

// Cache folders and files are closed to other users whatever the umask.
TEST(MediaUtil, CacheFilesArePrivate) {
  // With 022 a plain creation would give 0755 folders and 0644 files, so the strict modes below
  // must come from the index itself. The umask belongs to the whole process, hence the restore
  // before the checks.
  const mode_t old = ::umask(022);
  QTemporaryDir root;
  MediaFileIndex index(root.filePath(QStringLiteral("encrypted-media/account")), QStringLiteral(".enc"), false);
  const QString id = QStringLiteral("0123456789abcdef0123456789abcdef");
  index.dir();
  index.storeData(id, "ciphertext");
  index.setEntry(id, Json{{"size", 10}});
  ::umask(old);
  // A failed stat gives 0, which equals none of the expected modes, so a missing file fails the
  // test too.
  auto mode = [](const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? unsigned(st.st_mode & 0777) : 0u;
  };
  // The parent folder made on the way to the account folder must be private as well.
  EXPECT_EQ(mode(root.filePath(QStringLiteral("encrypted-media"))), 0700u);
  EXPECT_EQ(mode(index.path()), 0700u);
  EXPECT_EQ(mode(index.dataFile(id)), 0600u);
  EXPECT_EQ(mode(index.fileOf(id, QStringLiteral(".json"))), 0600u);
}

// The link takes the place of the "temp" folder before the first call and points to a real
// directory, so following it would work; the refusal is due to the link itself.
TEST(MediaUtil, TempFolderRefusesSymlink) {
  QTemporaryDir root, elsewhere;
  ASSERT_TRUE(QFile::link(elsewhere.path(), root.filePath(QStringLiteral("temp"))));
  EXPECT_THROW(runTask(tempPath(QStringLiteral("x.wav"), root.path())), FileError);
}

TEST(MediaUtil, RenameNeverReplaces) {
  QTemporaryDir dir;
  const QString from = dir.filePath(QStringLiteral("a")), to = dir.filePath(QStringLiteral("b"));
  // Creates an empty file; the temporary QFile closes it at the end of the statement.
  QFile(from).open(QIODevice::WriteOnly);
  writeWholeFile(to, "keep");
  EXPECT_THROW(renameNoReplace(from, to), FileError);
  EXPECT_EQ(readWholeFile(to), QByteArray("keep"));
  // With the target gone the same rename must succeed, which also shows that the refused attempt
  // left the source in place.
  QFile::remove(to);
  renameNoReplace(from, to);
  EXPECT_TRUE(QFileInfo::exists(to));
  EXPECT_FALSE(QFileInfo::exists(from));
}
