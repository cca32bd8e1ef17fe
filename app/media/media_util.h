#pragma once
#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include "errors.h"

namespace pelk {

// A failure of the file system (open, read, write, rename, list); callers that drop a
// damaged copy on such failures catch this kind only.
class FileError : public PelkError {
 public:
  using PelkError::PelkError;
};

// Media ids on disk: exactly 32 lowercase hexadecimal digits.
bool isMediaId(const QString& id);

// Lowercase hexadecimal SHA-256 of the normalised server address, "|" and the user id.
// It names the folders of the encrypted and public caches and the downloads index.
QString mediaAccountKey(const QString& server, qint64 userId);

// The platform's application-support folder of this program.
QString appSupportDir();

// Renames from to to, failing when to exists; never replaces a file. Throws FileError.
void renameNoReplace(const QString& from, const QString& to);

// Creates path exclusively (fails when it exists) with mode 0600; returns false when the
// name is taken, throws FileError for other failures.
bool createExclusive(const QString& path);

// Replaces the content of path with bytes and flushes it. Throws FileError.
void writeWholeFile(const QString& path, const QByteArray& bytes);
// The whole content of path. Throws FileError.
QByteArray readWholeFile(const QString& path);
// Deletes path when it exists; failures are ignored.
void removeQuietly(const QString& path);

// The private temporary folder of the program (mode 0700, created when missing); under root
// when given, else under the application-support folder.
QString privateTempDir(const QString& root = {});

// A fresh path for a temporary file of that name in the private temporary folder. The file
// is created empty and exclusively, so the name is ours; a taken name gets " (n)" added.
QCoro::Task<QString> tempPath(QString fileName, QString root = {});

// Deletes a temporary file; an empty path does nothing and failures are ignored.
QCoro::Task<void> deleteTemp(QString path);

// Limits of one compressed piece.
inline constexpr qint64 kMaxPieceBytes = 262144;

// Inflates one gzip piece into exactly expectedLength bytes. Throws FormatError.
QByteArray expandPiece(const QByteArray& compressed, qint64 expectedLength);

}  // namespace pelk
