#pragma once
#include <QString>
#include <memory>
#include <optional>

namespace pelk {

// Keeps the screen awake while held. Switching to the state it is in does nothing.
class WakeLock {
 public:
  virtual ~WakeLock() = default;
  virtual void set(bool on) = 0;
  virtual bool held() const = 0;
};

class FakeWakeLock final : public WakeLock {
 public:
  void set(bool on) override {
    if (on != _on) ++changes;
    _on = on;
  }
  bool held() const override { return _on; }
  int changes = 0;

 private:
  bool _on = false;
};

}  // namespace pelk
