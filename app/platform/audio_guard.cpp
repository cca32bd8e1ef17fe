#include "platform/audio_guard.h"

#include "platform/audio_probe.h"
#include "log.h"
#include "awaitables.h"

namespace pelk {

bool AudioCheck::serviceAlive() const {
  return !hung && (service == QLatin1String("running") || service == QLatin1String("unknown")) &&
         output != QLatin1String("service") && mic != QLatin1String("service");
}

bool AudioCheck::micOk() const { return serviceAlive() && mic == QLatin1String("ok"); }

std::optional<QString> AudioCheck::micText() const {
  if (hung) {
    return QStringLiteral(
        "Звук Windows не отвечает — похоже, зависла служба «Windows Audio». Подождите пару "
        "минут или перезагрузите компьютер");
  }
  if (!serviceAlive()) {
    return QStringLiteral(
        "Звук Windows не работает: остановилась служба «Windows Audio». Windows перезапустит "
        "её сама через пару минут — тогда попробуйте снова");
  }
  if (mic == QLatin1String("ok")) return std::nullopt;
  if (mic == QLatin1String("none")) return QStringLiteral("Микрофон не найден — подключите его");
  if (mic == QLatin1String("busy")) return QStringLiteral("Микрофон занят другой программой");
  if (mic == QLatin1String("denied")) {
    return QStringLiteral(
        "Windows не пускает Pelk к микрофону — разрешите в «Параметры → Конфиденциальность и "
        "защита → Микрофон»");
  }
  return QStringLiteral("Микрофон не открывается (ошибка Windows ") + mic + QStringLiteral(")");
}

AudioGuard::AudioGuard(NativeChannel* channel)
    : _channel(channel ? channel : &AudioProbeChannel::instance()) {}

QCoro::Task<AudioCheck> AudioGuard::check(std::optional<QString> micId) const {
  QVariantMap args;
  if (micId) args[QStringLiteral("device")] = *micId;
  AudioCheck result;
  try {
    auto probe = _channel->invoke(QStringLiteral("probe"), args);
    auto reply = co_await withTimeout(std::move(probe), kProbeTimeoutMs);
    if (!reply) {
      result.output = QStringLiteral("hung");
      result.mic = QStringLiteral("hung");
      result.hung = true;
      co_return result;
    }
    const QVariantMap map = reply->toMap();
    auto text = [&](const char* key, const QString& fallback) {
      const QVariant v = map.value(QLatin1String(key));
      return v.isValid() && !v.isNull() ? v.toString() : fallback;
    };
    result.service = text("service", QStringLiteral("unknown"));
    result.output = text("output", QStringLiteral("ok"));
    result.mic = text("mic", QStringLiteral("ok"));
    result.hung = map.value(QStringLiteral("hung")).toBool();
  } catch (const ChannelMissing&) {
    result = AudioCheck{};
  } catch (const std::exception& e) {
    debugLog(QStringLiteral("проверка звука"), errorText(e));
    result = AudioCheck{};
  }
  co_return result;
}

}  // namespace pelk
