/*
 * Arms two triggers after a failure to reach the server, a back-off timer and a connection signal;
 * whichever comes first disarms the other and runs the retry.
 */
#include "media/fetch_retry.h"

#include "errors.h"
#include "log.h"
#include "media/media_service.h"
#include "net/api.h"
#include "net/realtime.h"

namespace pelk {

bool FetchRetry::failed(const std::exception& e, MediaService* media, const QString& prefix) {
  const bool again = media && serverUnreachable(e);
  debugLog(prefix, errorText(e) + (again ? QStringLiteral(" (повторю)") : QString()));
  if (!again) {
    reset();
    return false;
  }
  // Several fetches may share one retry: a failure while a try is due keeps that try.
  if (_timer.active()) return true;
  _timer.start(Realtime::backoffMs(_failures++), [this] { fire(); });
  QObject::disconnect(_returned);
  _returned = QObject::connect(media, &MediaService::reachable, &_listening, [this] {
    // A returned connection restarts the pauses from the shortest.
    _failures = 0;
    fire();
  });
  return true;
}

void FetchRetry::reset() {
  _timer.stop();
  _failures = 0;
  QObject::disconnect(_returned);
}

void FetchRetry::fire() {
  // Both triggers are released before _retry runs, because a retry that fails at once must be able
  // to arm them anew.
  _timer.stop();
  QObject::disconnect(_returned);
  if (_retry) _retry();
}

}  // namespace pelk
