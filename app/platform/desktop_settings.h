#pragma once
#include <QDBusConnection>
#include <QtGlobal>
#include <optional>

#include <qcoro/qcorotask.h>

namespace pelk {

// What the desktop says about its look: the accent colour and whether animations are on.
class DesktopSettings {
 public:
  virtual ~DesktopSettings() = default;
  // The opaque accent colour as 0xAARRGGBB, or none when the desktop reports none. Never fails.
  virtual QCoro::Task<std::optional<quint32>> readSystemAccent() = 0;
  // False when the desktop asks for no animations; none when it does not say. Never fails.
  virtual QCoro::Task<std::optional<bool>> animationsEnabled() = 0;
};

// The settings portal on the session bus; an answer that takes over a second counts as none.
class PortalDesktopSettings final : public DesktopSettings {
 public:
  explicit PortalDesktopSettings(QDBusConnection bus = QDBusConnection::sessionBus(), int timeoutMs = 1000)
      : _bus(std::move(bus)), _timeoutMs(timeoutMs) {}
  QCoro::Task<std::optional<quint32>> readSystemAccent() override;
  QCoro::Task<std::optional<bool>> animationsEnabled() override;

 private:
  QDBusConnection _bus;
  int _timeoutMs;
};

// Answers what a test sets.
class FakeDesktopSettings final : public DesktopSettings {
 public:
  std::optional<quint32> accent;
  std::optional<bool> animations;
  int reads = 0;
  QCoro::Task<std::optional<quint32>> readSystemAccent() override {
    ++reads;
    co_return std::optional<quint32>(accent);
  }
  QCoro::Task<std::optional<bool>> animationsEnabled() override { co_return std::optional<bool>(animations); }
};

// The accent from the portal's three channels (each 0..1); none when any is out of range.
std::optional<quint32> accentFromChannels(double r, double g, double b);

}  // namespace pelk
