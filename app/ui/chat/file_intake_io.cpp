/*
 * Turns local paths, picker entries and clipboard contents into IncomingFile values. Small files
 * are read whole on a worker thread, while large ones get a FileSource whose reads call readRange
 * later, against the size and time noted at the start. The picker and clipboard readers hand paths
 * to readPath; clipboard pictures become PNG, with dibToPng building a BMP in memory from a bare
 * bitmap block. Read errors cross from the worker as strings and are thrown as StateError in the
 * coroutine.
 */
#include "chat/file_intake_io.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include "errors.h"

namespace pelk {

namespace {

const QString kChanged = QStringLiteral("Исходный файл изменился. Выберите его заново.");
const QString kShort = QStringLiteral("Исходный файл прочитан не полностью");
const QString kGone = QStringLiteral("Исходный файл недоступен. Проверьте, что он на прежнем месте.");

// What a ranged read found: the bytes, or one of the messages above.
struct RangeRead {
  QByteArray bytes;
  QString error;
};

// Runs on a worker thread, so it returns messages instead of throwing. Size and time are compared
// before each read, which keeps pieces of two different file contents from being joined. With a
// size of 100, offset 90 and length 20, the read yields 10 bytes and the result is kShort, never a
// short block.
RangeRead readRange(const QString& path, qint64 size, const QDateTime& mtime, qint64 offset, qint64 length) {
  QFileInfo info(path);
  if (!info.isFile() || info.size() != size || info.lastModified() != mtime) return {{}, kChanged};
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {{}, kGone};
  if (offset < 0 || length < 0 || !file.seek(offset)) return {{}, offset > size ? kShort : kGone};
  QByteArray out = file.read(length);
  const bool failed = file.error() != QFileDevice::NoError;
  file.close();
  if (failed) return {{}, kGone};
  if (out.size() < length) return {{}, kShort};
  return {std::move(out), {}};
}

}  // namespace

QCoro::Task<IncomingFile> readPath(QString name, QString path, ReadPathOptions options) {
  QFileInfo info(path);
  if (!info.isFile()) throw StateError(QStringLiteral("Файл недоступен"));
  IncomingFile out;
  out.name = name;
  if (options.rememberPath) out.path = path;
  const qint64 size = info.size();
  // A file of exactly 33554432 bytes already takes the ranged branch below.
  if (size < kIncomingSourceThreshold) {
    auto reading = QtConcurrent::run([path] {
      QFile file(path);
      if (!file.open(QIODevice::ReadOnly)) return std::make_pair(QByteArray(), file.errorString());
      QByteArray all = file.readAll();
      // readAll returns what it got even after an error, so the error state decides whether the
      // bytes count.
      if (file.error() != QFileDevice::NoError) return std::make_pair(QByteArray(), file.errorString());
      return std::make_pair(std::move(all), QString());
    });
    auto [bytes, error] = co_await reading;
    if (!error.isEmpty()) throw StateError(error);
    out.bytes = std::move(bytes);
    co_return out;
  }
  // The reference for later reads: a file rewritten after this point is refused with kChanged.
  const QDateTime mtime = info.lastModified();
  auto access = options.withReadAccess;
  FileSource source;
  source.size = size;
  source.read = [path, size, mtime, access](qint64 offset, qint64 length) -> QCoro::Task<QByteArray> {
    std::function<QCoro::Task<QByteArray>()> op = [path, size, mtime, offset, length]() -> QCoro::Task<QByteArray> {
      auto reading = QtConcurrent::run([=] { return readRange(path, size, mtime, offset, length); });
      RangeRead r = co_await reading;
      if (!r.error.isEmpty()) throw StateError(r.error);
      co_return std::move(r.bytes);
    };
    // With a ReadAccess the whole operation is handed over, so the file is opened inside the
    // granted span and not before it.
    if (access) {
      auto guarded = access(op);
      co_return co_await guarded;
    }
    auto direct = op();
    co_return co_await direct;
  };
  out.source = std::move(source);
  co_return out;
}

// A non-empty path wins over readAll, which gives large picks the ranged source; without one the
// content is loaded whole.
QCoro::Task<IncomingFile> readPicked(PickedFile file) {
  if (file.path && !file.path->isEmpty()) {
    auto reading = readPath(file.name, *file.path);
    co_return co_await reading;
  }
  IncomingFile out;
  out.name = file.name;
  out.path = file.path;
  auto reading = file.readAll();
  out.bytes = co_await reading;
  co_return out;
}

}  // namespace pelk

// ---- Clipboard

#include <QBuffer>
#include <QImageReader>
#include <QtEndian>

#include "chat/file_intake.h"
#include "log.h"

namespace pelk {

bool clipboardHasFiles(const ClipboardSource& source) {
  try {
    const ClipboardContent c = source.read();
    if (!c.files.isEmpty()) return true;
    if (!c.hasImage()) return false;
    if (!c.text) return true;
    // Text that is neither blank nor a lone address wins over the picture, so an ordinary text
    // paste goes ahead.
    return FileIntake::imageOverText(*c.text);
  } catch (const std::exception&) {
    return false;
  }
}

// Adds the 14-byte file header, the info header, the palette and the masks. An 8-bit block with a
// 40-byte header and no colour count gives 14 + 40 + 1024 = 1078; a 32-bit one with compression 3
// gives 14 + 40 + 12 = 66.
std::optional<quint64> dibPixelOffset(const QByteArray& dib) {
  // The last field read is the four-byte colour count at offset 32, hence 36 bytes.
  if (dib.size() < 36) return std::nullopt;
  const auto* d = reinterpret_cast<const uchar*>(dib.constData());
  const quint64 headerSize = qFromLittleEndian<quint32>(d);
  const quint16 bits = qFromLittleEndian<quint16>(d + 14);
  const quint32 compression = qFromLittleEndian<quint32>(d + 16);
  const quint64 used = qFromLittleEndian<quint32>(d + 32);
  quint64 palette = 0;
  if (used != 0) {
    palette = used * 4;
  } else if (bits <= 8) {
    palette = (quint64(1) << bits) * 4;
  }
  const quint64 masks = compression == 3 && headerSize == 40 ? 12 : 0;
  // 64-bit sums: a forged header cannot wrap around to a small offset.
  return 14 + headerSize + palette + masks;
}

std::optional<QByteArray> dibToPng(const QByteArray& dib) {
  const auto offset = dibPixelOffset(dib);
  if (!offset) {
    debugLog(QStringLiteral("картинка из буфера"), QStringLiteral("блок короче 36 байт"));
    return std::nullopt;
  }
  const quint64 fileSize = quint64(dib.size()) + 14;
  // Both values go into 32-bit header fields; this check also makes the narrowing casts below
  // lossless.
  if (*offset > fileSize || fileSize > 0xFFFFFFFFu) {
    debugLog(QStringLiteral("картинка из буфера"), QStringLiteral("смещение точек за пределами блока"));
    return std::nullopt;
  }
  QByteArray bmp(14, '\0');
  bmp[0] = 'B';
  bmp[1] = 'M';
  qToLittleEndian<quint32>(quint32(fileSize), bmp.data() + 2);
  qToLittleEndian<quint32>(quint32(*offset), bmp.data() + 10);
  bmp += dib;
  QBuffer in(&bmp);
  in.open(QIODevice::ReadOnly);
  QImageReader reader(&in, "bmp");
  const QImage frame = reader.read();
  if (frame.isNull()) {
    debugLog(QStringLiteral("картинка из буфера"), reader.errorString());
    return std::nullopt;
  }
  QByteArray png;
  QBuffer out(&png);
  out.open(QIODevice::WriteOnly);
  if (!frame.save(&out, "PNG") || png.isEmpty()) {
    debugLog(QStringLiteral("картинка из буфера"), QStringLiteral("PNG не получился"));
    return std::nullopt;
  }
  return png;
}

QCoro::Task<QList<IncomingFile>> readClipboard(ClipboardSource source) {
  const ClipboardContent c = source.read();
  QList<IncomingFile> out;
  if (!c.files.isEmpty()) {
    for (const QString& path : c.files) {
      // Folders and vanished paths are skipped. If nothing remains the result is empty, without
      // turning to a picture.
      if (!QFileInfo(path).isFile()) continue;
      // Cuts after the last separator of either kind: "C:\a\b.txt" gives "b.txt". With no
      // separator both searches return -1, so the name starts at 0.
      const QString name = path.mid(std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\'))) + 1);
      auto reading = readPath(name, path);
      out.append(co_await reading);
    }
    co_return out;
  }
  const QString pictureName = QStringLiteral("Картинка.png");
  // PNG bytes pass through unchanged, so they come first; the other forms need encoding.
  if (c.png) {
    out.append(IncomingFile{pictureName, *c.png, std::nullopt, std::nullopt});
  } else if (c.dib) {
    if (auto png = dibToPng(*c.dib)) out.append(IncomingFile{pictureName, *png, std::nullopt, std::nullopt});
  } else if (c.image) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (c.image->save(&buffer, "PNG")) out.append(IncomingFile{pictureName, png, std::nullopt, std::nullopt});
  }
  co_return out;
}

}  // namespace pelk
