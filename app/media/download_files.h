#pragma once
#include <QByteArray>
#include <QString>
#include <optional>

#include <qcoro/qcoroasyncgenerator.h>
#include <qcoro/qcorotask.h>

#include "hashing.h"
#include "platform/transfer_cancellation.h"

namespace pelk {

// A file name that is safe in any folder: no separators or reserved characters, no leading
// or trailing dots, no reserved device names, at most 160 characters.
QString safeDownloadName(const QString& name);

// The chosen folder, else the system's Downloads (or Documents) folder joined with "Pelk".
QString downloadFolder(const std::optional<QString>& chosen);

// Saves the pieces under a free name of the folder: written to name + ".pelkpart" (created
// exclusively), then renamed to the final name without ever replacing a file. Numbered
// " (1)", " (2)"... past taken and partial names. TransferCancelled when cancelled; the
// partial file is deleted on every failure.
QCoro::Task<QString> saveDownloadStream(QString name, QCoro::AsyncGenerator<QByteArray> stream,
                                        std::optional<QString> chosen, Cancellation cancellation);
QCoro::Task<QString> saveDownload(QString name, QByteArray bytes, std::optional<QString> chosen,
                                  Cancellation cancellation);

QCoro::Task<bool> fileExists(QString path);
// SHA-256 and size of the content, or nothing when the file cannot be read.
QCoro::Task<std::optional<FileFingerprint>> fingerprint(QString path);

// The later of the modification and status-change times (ms since the epoch), and the size.
struct FileStamp {
  qint64 lastChange = 0;
  qint64 size = 0;
};
// Nothing when path is not a regular file or cannot be examined.
QCoro::Task<std::optional<FileStamp>> fileStamp(QString path);
// The whole file. Throws FileError.
QCoro::Task<QByteArray> readDownload(QString path);
// Creates the folder and asks the system to show it. StateError "Не удалось открыть папку".
QCoro::Task<void> openDownloadFolder(std::optional<QString> chosen);
// Paths are stored as they are.
QString persistedPath(const QString& path);

}  // namespace pelk
