#pragma once
#include <QString>
#include <optional>

#include "chat/composer_media.h"

namespace pelk {

// The retention tier's days of a file of this size on the server (sizes above 200 MiB,
// 500 MiB and 1.5 GiB), or none at or below 200 MiB.
std::optional<int> retentionDays(qint64 size, const std::array<int, 3>& largeFileDays);
// The size line under a video: the estimate of an unprepared probed video is
// min(original, ⌈(bitrate + 96000) × seconds / 8 × 1.04⌉).
qint64 videoEstimate(qint64 original, qint64 bitrate, double seconds);

// The modal dialog every batch of files passes: caption, video qualities and preparation,
// retention notes.
QCoro::Task<std::optional<CaptionResult>> showSendCaptionDialog(QWidget* from, std::vector<OutgoingItemPtr> items,
                                                                 QString initialCaption);

}  // namespace pelk
