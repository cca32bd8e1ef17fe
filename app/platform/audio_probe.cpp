#include "platform/audio_probe.h"

#include <QAudioDevice>
#include <QMediaDevices>

namespace pelk {

QCoro::Task<QVariant> AudioProbeChannel::invoke(const QString& method, const QVariantMap& args) {
  if (method != QLatin1String("probe")) throw ChannelMissing(QStringLiteral("pelk/audio ") + method);
  const QString wanted = args.value(QStringLiteral("device")).toString();
  const auto inputs = QMediaDevices::audioInputs();
  bool micFound = false;
  for (const auto& d : inputs) {
    if (wanted.isEmpty() || QString::fromUtf8(d.id()) == wanted) micFound = true;
  }
  QVariantMap reply;
  reply[QStringLiteral("service")] = QStringLiteral("running");
  reply[QStringLiteral("output")] =
      QMediaDevices::audioOutputs().isEmpty() ? QStringLiteral("none") : QStringLiteral("ok");
  reply[QStringLiteral("mic")] = micFound ? QStringLiteral("ok") : QStringLiteral("none");
  reply[QStringLiteral("hung")] = false;
  co_return reply;
}

AudioProbeChannel& AudioProbeChannel::instance() {
  static AudioProbeChannel channel;
  return channel;
}

}  // namespace pelk
