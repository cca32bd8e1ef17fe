/*
 * Holds the state of one running save. The saving code pushes counts in through setRaw, and
 * readers take the published values from the getters when changed fires. A timer that lives from
 * startMeter to stopMeter carries the count from one side to the other.
 */
#pragma once
#include <QObject>
#include <QString>
#include <memory>
#include <optional>

#include "clock.h"
#include "media_reader.h"
#include "platform/transfer_cancellation.h"

namespace pelk {

// The save job of one attachment: bytes received, speed, a reconnecting state; cancellable.
class AttachmentDownload : public QObject {
  Q_OBJECT

 public:
  static constexpr qint64 kMeterMs = 500;

  explicit AttachmentDownload(qint64 fileSize, QObject* parent = nullptr);
  ~AttachmentDownload() override;

  const Cancellation& cancellation() const { return _cancellation; }
  qint64 fileSize() const { return _fileSize; }
  qint64 received() const { return _received; }
  qint64 speed() const { return _speed; }
  bool reconnecting() const { return _reconnecting; }
  bool canCancel() const { return _cancellation->canCancel(); }
  void cancel();

  // Called by the save.
  void setRaw(qint64 bytes);
  void reconnect(bool on);
  void startMeter();
  void stopMeter();

  std::shared_ptr<SharedResult<std::optional<QString>>> done = std::make_shared<SharedResult<std::optional<QString>>>();

 signals:
  void changed();

 private:
  void tick();

  Cancellation _cancellation = std::make_shared<TransferCancellation>();
  qint64 _fileSize;
  qint64 _raw = 0;
  // The published count: it trails _raw until the next tick or change of the reconnecting state.
  qint64 _received = 0;
  qint64 _speed = 0;
  bool _reconnecting = false;
  // Null while the meter is stopped.
  std::unique_ptr<ClockTimer> _timer;
  qint64 _lastTickMs = 0;
  qint64 _lastRaw = 0;
};

}  // namespace pelk
