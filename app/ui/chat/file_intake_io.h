#pragma once
#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "platform/clipboard_intake.h"
#include "state/chat_message.h"

namespace pelk {

// A file taken in from the clipboard, a drop, the picker or the system share: its whole
// content, or for large files a source that reads it piece by piece.
struct IncomingFile {
  QString name;
  std::optional<QByteArray> bytes;
  std::optional<FileSource> source;
  std::optional<QString> path;

  qint64 size() const { return bytes ? bytes->size() : (source ? source->size : 0); }
};

// Files of this size and more are read on demand.
inline constexpr qint64 kIncomingSourceThreshold = 33554432;

// Runs a read while access to the file is granted.
using ReadAccess = std::function<QCoro::Task<QByteArray>(std::function<QCoro::Task<QByteArray>()>)>;

struct ReadPathOptions {
  bool rememberPath = true;
  ReadAccess withReadAccess;
};

// The file at a local path: read whole below the threshold, else a ranged source that
// refuses a file whose size or modification time changed. Raises StateError "Файл недоступен"
// for anything but a regular file.
QCoro::Task<IncomingFile> readPath(QString name, QString path, ReadPathOptions options = {});

// One entry of the file picker's result.
struct PickedFile {
  QString name;
  std::optional<QString> path;
  std::function<QCoro::Task<QByteArray>()> readAll;
};
QCoro::Task<IncomingFile> readPicked(PickedFile file);

// Whether Ctrl+V should paste files: files, or a picture beside no text or beside text that
// gives way to it (FileIntake::imageOverText).
bool clipboardHasFiles(const ClipboardSource& source);
// The clipboard's files (existing regular files, in order), else its PNG, else its bitmap
// or other picture as "Картинка.png"; empty when there is nothing to take.
QCoro::Task<QList<IncomingFile>> readClipboard(ClipboardSource source);
// A device-independent bitmap as PNG: a BMP file header is put in front and the result
// decoded; nothing (and one log line) for a block the codec refuses.
std::optional<QByteArray> dibToPng(const QByteArray& dib);
// The offset of the pixels that the file header of this bitmap block names.
std::optional<quint64> dibPixelOffset(const QByteArray& dib);

}  // namespace pelk
