#pragma once
#include <QByteArray>
#include <QMap>
#include <QString>
#include <memory>

#include <qcoro/qcorotask.h>

namespace pelk {

// Plays sound bytes held in memory.
class TonePlayer {
 public:
  virtual ~TonePlayer() = default;
  // Starts in the background at volume 0..1; a loop repeats until stopped. The tone that
  // played before is released first.
  virtual void play(QByteArray bytes, double volume, bool loop = false) = 0;
  // Stops and releases the tone that plays; never fails.
  virtual QCoro::Task<void> stop() = 0;
};

// The media player's tone player; options are its libmpv options ("ao", ...).
std::unique_ptr<TonePlayer> createTonePlayer(QMap<QString, QString> options = {});

}  // namespace pelk
