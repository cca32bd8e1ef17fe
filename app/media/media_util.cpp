/*
 * Holds the file helpers of the media code and the unpacking of gzip pieces. Temporary files go
 * through three steps: tempPath() gets the folder from privateTempDir(), reduces the wanted name
 * to a bare file name, then claims a free one with createExclusive(). Failures of system calls
 * become FileError with the text of errno, while expandPiece() works in memory only and reports
 * bad data as FormatError. The functions share no state, so the file system itself settles who
 * gets a name.
 */
#include "media_util.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrl>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "platform/private_files.h"

namespace pelk {

namespace {

// Reads errno when called, so it belongs right after the failing system call, before another call
// can overwrite it.
QString systemError(const QString& what, const QString& path) {
  return what + QStringLiteral(" ") + path + QStringLiteral(": ") +
         QString::fromLocal8Bit(std::strerror(errno));
}

}  // namespace

bool isMediaId(const QString& id) {
  // \z matches only at the very end; $ would also accept an id followed by a newline.
  static const QRegularExpression re(QStringLiteral("^[0-9a-f]{32}\\z"));
  return re.match(id).hasMatch();
}

QString mediaAccountKey(const QString& server, qint64 userId) {
  // Resolves dot segments, so paths /a/../b and /b give one key. Changing this text in any way
  // changes the key and so the folder names built from it.
  const QString normal = QUrl(server).toString(QUrl::NormalizePathSegments);
  const QByteArray text = (normal + QLatin1Char('|') + QString::number(userId)).toUtf8();
  return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex());
}

QString appSupportDir() {
  return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

void renameNoReplace(const QString& from, const QString& to) {
  const QByteArray a = QFile::encodeName(from);
  const QByteArray b = QFile::encodeName(to);
  // The flag makes the check and the rename one atomic step; a separate test for the target would
  // leave a gap in which it could appear.
  if (::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_NOREPLACE) == 0) return;
  // Other errors, such as EEXIST for a taken target, skip the fallback and go straight to the
  // throw.
  if (errno == EINVAL || errno == ENOSYS) {
    // File systems without the flag: a hard link fails when the target exists.
    if (::link(a.constData(), b.constData()) == 0) {
      ::unlink(a.constData());
      return;
    }
  }
  // errno comes from link() when the fallback was tried, else from renameat2().
  throw FileError(systemError(QStringLiteral("Не удалось переименовать"), from));
}

bool createExclusive(const QString& path) {
  // O_CREAT with O_EXCL checks and creates in one step, and a symbolic link at that name counts as
  // taken too.
  const int fd = ::open(QFile::encodeName(path).constData(),
                        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  if (errno == EEXIST) return false;
  throw FileError(systemError(QStringLiteral("Не удалось создать"), path));
}

void writeWholeFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  // The order matters: the file is made private after opening and before the first byte is
  // written. flush() brings out errors of buffered writes while they can still be thrown.
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || !makePrivate(f) || f.write(bytes) != bytes.size() ||
      !f.flush()) {
    throw FileError(QStringLiteral("Не удалось записать ") + path + QStringLiteral(": ") +
                    f.errorString());
  }
}

QByteArray readWholeFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    throw FileError(QStringLiteral("Не удалось прочитать ") + path + QStringLiteral(": ") +
                    f.errorString());
  }
  QByteArray bytes = f.readAll();
  // readAll() returns what it got even after an error, so only this check tells a cut read from a
  // short file. An empty file is no error.
  if (f.error() != QFileDevice::NoError) {
    throw FileError(QStringLiteral("Не удалось прочитать ") + path + QStringLiteral(": ") +
                    f.errorString());
  }
  return bytes;
}

void removeQuietly(const QString& path) { QFile::remove(path); }

QString privateTempDir(const QString& root) {
  const QString base = root.isEmpty() ? appSupportDir() : root;
  const QString dir = QDir(base).filePath(QStringLiteral("temp"));
  if (!makePrivateDir(base)) throw FileError(QStringLiteral("Не удалось создать папку ") + base);
  const QByteArray native = QFile::encodeName(dir);
  // mkdir() creates one level only, hence the base folder first. EEXIST passes here because the
  // checks below decide whether the existing entry will do.
  if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
    throw FileError(systemError(QStringLiteral("Не удалось создать папку"), dir));
  }
  // Only a real folder of ours, closed to others, holds plaintext.
  struct stat st {};
  // lstat() does not follow links, so a symbolic link named temp fails the folder test.
  if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    throw FileError(QStringLiteral("Папка временных файлов недоступна: ") + dir);
  }
  // Narrows a folder that already existed with, say, mode 0755.
  if ((st.st_mode & 0777) != 0700 && ::chmod(native.constData(), 0700) != 0) {
    throw FileError(systemError(QStringLiteral("Не удалось закрыть папку"), dir));
  }
  return dir;
}

QCoro::Task<QString> tempPath(QString fileName, QString root) {
  const QString dir = privateTempDir(root);
  // Keeps only the last path component, so a/../b.txt becomes b.txt and the name cannot lead out
  // of the folder.
  QString name = QFileInfo(fileName).fileName();
  if (name.isEmpty() || name == QLatin1String("..")) name = QStringLiteral("file");
  const QFileInfo info(name);
  // Splits at the last dot: a.tar.gz gives a.tar and .gz, so the second try is a.tar (1).gz.
  const QString stem = info.completeBaseName();
  const QString ext = info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix();
  for (int i = 0;; ++i) {
    const QString candidate =
        i == 0 ? name : stem + QStringLiteral(" (") + QString::number(i) + QLatin1Char(')') + ext;
    const QString path = QDir(dir).filePath(candidate);
    // Only a taken name continues the loop; any other failure leaves it as a FileError.
    if (createExclusive(path)) co_return path;
  }
}

QCoro::Task<void> deleteTemp(QString path) {
  if (!path.isEmpty()) removeQuietly(path);
  co_return;
}

QByteArray expandPiece(const QByteArray& compressed, qint64 expectedLength) {
  // Checked before the allocation and before the sizes are narrowed to uInt.
  if (expectedLength < 1 || expectedLength > kMaxPieceBytes || compressed.size() > kMaxPieceBytes) {
    throw FormatError(QStringLiteral("Неверный размер сжатого куска"));
  }
  const auto corrupt = [] { return FormatError(QStringLiteral("Повреждённый сжатый кусок")); };
  QByteArray out(qsizetype(expectedLength), Qt::Uninitialized);
  z_stream z{};
  // Adding 16 makes zlib accept only the gzip wrapper and check its trailer.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) throw std::bad_alloc();
  // Frees zlib's state on every way out, the throws included.
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.constData()));
  z.avail_in = uInt(compressed.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(expectedLength);
  unsigned char spare = 0;
  for (;;) {
    // A full buffer does not mean the stream has ended, as the gzip trailer may still be unread.
    // With expectedLength 4, a fifth byte lands in spare and is refused, while a proper end leaves
    // spare untouched.
    const bool full = z.avail_out == 0;
    if (full) {
      // Past the capacity: any further byte is one too many.
      z.next_out = &spare;
      z.avail_out = 1;
    }
    const int rc = inflate(&z, Z_NO_FLUSH);
    // Tested before rc, so an oversized piece is reported as such even if the stream ends in the
    // same call.
    if (full && z.avail_out == 0) {
      throw FormatError(QStringLiteral("Слишком большой распакованный кусок"));
    }
    if (rc == Z_STREAM_END) break;
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    if (rc != Z_OK) throw corrupt();  // data error, or input ended inside the stream
    if (full && z.avail_in == 0) throw corrupt();
  }
  const qint64 written = qint64(z.total_out);
  // Refuses output that is too short and also input left over after the end of the gzip stream.
  if (written != expectedLength || z.avail_in != 0) throw corrupt();
  return out;
}

}  // namespace pelk
