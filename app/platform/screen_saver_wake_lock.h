#pragma once
#include <memory>
#include <optional>

#include "platform/wake_lock.h"

namespace pelk {

// The session bus's screen saver inhibition, asked without blocking; a missing service is
// only logged.
class ScreenSaverWakeLock final : public WakeLock {
 public:
  explicit ScreenSaverWakeLock(QString reason);
  ~ScreenSaverWakeLock() override;
  void set(bool on) override;
  bool held() const override { return _state->want; }

  struct State {
    bool want = false;
    bool asking = false;
    std::optional<uint> cookie;
  };

 private:
  void sync();
  QString _reason;
  std::shared_ptr<State> _state = std::make_shared<State>();
};

}  // namespace pelk
