#pragma once
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "json.h"
#include "transfer_protocol.h"

namespace pelk {

// A file chosen to offer directly to another device.
struct PickedShare {
  QString path;
  QString name;
  qint64 size = 0;
  QString mime;
};

// Shows the system's file dialog for one file with the given title; the chosen path, or empty.
using FileChooser = std::function<QCoro::Task<QString>(QString title)>;

QCoro::Task<std::optional<PickedShare>> pickShare(FileChooser choose);
// Whether the offered file is still at path with its length size.
bool shareThere(const QString& path, qint64 size);
// The offered file for reading; null when it is gone or its length is no longer size.
QCoro::Task<std::shared_ptr<TransferSource>> openShare(QString path, qint64 size);
// Nothing to do here: the offered file stays where it is.
QCoro::Task<void> forgetShare(QString id);

// The partial record of a download: {"target": final path, "verified": byte count}.
using RecordFn = std::function<void(const Json& record)>;
// A sink writing target + ".pelkpart" in the download folder (the chosen one or the default),
// resumed from record when its partial file still exists.
QCoro::Task<std::shared_ptr<ReceiveSink>> receiveSink(std::optional<QString> folder, QString name,
                                                      RecordFn onRecord, std::optional<Json> record);

// The first free name for name in directory: "report.pdf", "report (1).pdf", ... skipping
// names taken by a file or by a partial file.
QString uniqueDownloadPath(const QString& directory, const QString& name);

inline const QString kPartialSuffix = QStringLiteral(".pelkpart");

}  // namespace pelk
