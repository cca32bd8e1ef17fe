#include "platform/audio_probe.h"

#include <QAudioDevice>
#include <QMediaDevices>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

namespace pelk {
namespace {

// The first question sets up Qt Multimedia (its media framework and the sound server's
// connection and device lists), which can take a good part of a second: it runs on a worker.
QVariantMap probeDevices(const QString& wanted) {
  QVariantMap reply;
  reply[QStringLiteral("service")] = QStringLiteral("running");
  const QAudioDevice out = QMediaDevices::defaultAudioOutput();
  reply[QStringLiteral("output")] = out.isNull() ? QStringLiteral("none") : QStringLiteral("ok");
  if (!out.isNull()) reply[QStringLiteral("outputId")] = QString::fromUtf8(out.id());
  QAudioDevice mic;
  if (wanted.isEmpty()) {
    mic = QMediaDevices::defaultAudioInput();
  } else {
    for (const auto& d : QMediaDevices::audioInputs()) {
      if (QString::fromUtf8(d.id()) == wanted) mic = d;
    }
  }
  reply[QStringLiteral("mic")] = mic.isNull() ? QStringLiteral("none") : QStringLiteral("ok");
  if (!mic.isNull()) reply[QStringLiteral("micId")] = QString::fromUtf8(mic.id());
  return reply;
}

}  // namespace

QCoro::Task<QVariant> AudioProbeChannel::invoke(const QString& method, const QVariantMap& args) {
  // The sound server has no service of its own to watch here.
  if (method == QLatin1String("service")) co_return QStringLiteral("running");
  if (method != QLatin1String("probe")) throw ChannelMissing(QStringLiteral("pelk/audio ") + method);
  const QString wanted = args.value(QStringLiteral("mic")).toString();
  // Made outside co_await: GCC 12 destroys the captures of a temporary lambda twice.
  auto probing = QtConcurrent::run([wanted] { return probeDevices(wanted); });
  const QVariantMap reply = co_await probing;
  co_return reply;
}

AudioProbeChannel& AudioProbeChannel::instance() {
  static AudioProbeChannel channel;
  return channel;
}

}  // namespace pelk
