#pragma once
#include <QString>

#include "platform/wake_lock.h"

namespace pelk {

// The desktop's screen saver inhibition on the session bus. Failures are ignored: the lock
// then only reports what was asked.
class ScreenSaverWakeLock final : public WakeLock {
 public:
  explicit ScreenSaverWakeLock(QString reason);
  ~ScreenSaverWakeLock() override;
  void set(bool on) override;
  bool held() const override { return _on; }

 private:
  QString _reason;
  bool _on = false;
  quint32 _cookie = 0;
  bool _haveCookie = false;
};

}  // namespace pelk
