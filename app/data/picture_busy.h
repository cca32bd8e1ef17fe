#pragma once
#include <QObject>
#include <QString>
#include <optional>

#include "clock.h"

namespace pelk {

// Which own picture ("avatar" or "cover") is uploading, how far, and a failure text that
// clears itself after 6 s.
class PictureBusy : public QObject {
  Q_OBJECT

 public:
  static constexpr qint64 messageMs = 6000;

  using QObject::QObject;

  const std::optional<QString>& target() const { return _target; }
  double progress() const { return _progress; }  // -1 before the first report
  const std::optional<QString>& message() const { return _message; }

  void start(const QString& target);
  // Ignored without an upload, and for steps under 0.02 below completion.
  void setProgress(double value);
  void finish();
  void fail(const QString& message);
  void dispose();

 signals:
  void changed();

 private:
  void notify();

  std::optional<QString> _target;
  double _progress = -1;
  std::optional<QString> _message;
  ClockTimer _clear;
  bool _disposed = false;
};

}  // namespace pelk
