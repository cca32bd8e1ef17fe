#pragma once
#include <QObject>
#include <exception>
#include <functional>

#include "clock.h"

namespace pelk {

class MediaService;

// Tries a fetch again after it failed because the server could not be reached: at once when
// the client's connection returns, else after the realtime channel's back-off (1, 2, 4, 8,
// 15, then every 30 s). Any other failure ends the tries; the owner's end stops them.
class FetchRetry {
 public:
  explicit FetchRetry(std::function<void()> retry) : _retry(std::move(retry)) {}

  // After a failed fetch through media (none: no try): logs the failure under `prefix` and
  // gives true when another try is scheduled.
  bool failed(const std::exception& e, MediaService* media, const QString& prefix);
  // After a fetch that succeeded or was started by other means: no try is pending and the
  // pauses start over.
  void reset();
  bool pending() const { return _timer.active(); }

 private:
  void fire();

  std::function<void()> _retry;
  ClockTimer _timer;
  QObject _listening;  // the context of the connection below: it ends with this
  QMetaObject::Connection _returned;
  int _failures = 0;
};

}  // namespace pelk
