/*
 * Turns the counters of an upload into a fraction from 0 to 1 and a Russian status line chosen by
 * phase. Both are worked out from the fields on each call and change nothing.
 */
#include "upload_progress.h"

#include <algorithm>

#include "media_ref.h"

namespace pelk {

double UploadProgress::fraction() const {
  // A total that is not yet known gives 0 instead of a division by zero; 3 of 4 gives 0.75.
  if (total <= 0) return 0;
  return std::clamp(double(done) / double(total), 0.0, 1.0);
}

QString UploadProgress::label() const {
  switch (phase) {
    case UploadPhase::encrypting:
      return QStringLiteral("Подготовка: ") + formatBytes(done) + QStringLiteral(" из ") + formatBytes(total);
    case UploadPhase::connecting:
      return QStringLiteral("Подключаюсь к серверу…");
    case UploadPhase::retrying:
      return QStringLiteral("Повторяю подключение: попытка ") + QString::number(attempt) + QStringLiteral(" из 3");
    case UploadPhase::uploading:
      return QStringLiteral("Отправлено ") + formatBytes(done) + QStringLiteral(" из ") + formatBytes(total);
    case UploadPhase::confirming:
      return QStringLiteral("Передано ") + formatBytes(total) + QStringLiteral(" — жду подтверждения");
  }
  return {};
}

}  // namespace pelk
