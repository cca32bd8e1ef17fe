#pragma once
// Pieces shared by the files of the media service.
#include <QByteArray>
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "awaitables.h"
#include "json.h"
#include "spawn.h"

namespace pelk::media_service_detail {

QString accountChangedText();
// The server no longer holds a fetched file and no other device's copy came.
ApiError mediaOfflineError();
// "/api/media/" + the id as one escaped path segment.
QString mediaPath(const QString& id);

// Runs a task to its end, swallowing its failure, then calls done.
Detached runTracked(QCoro::Task<void> task, std::function<void()> done);

}  // namespace pelk::media_service_detail
