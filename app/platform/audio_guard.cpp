/*
 * Asks a native channel about sound and turns its answer into a status with Russian sentences for
 * the user. A check sends the probe, waits a bounded time and maps the reply's texts into a
 * status, from which the verdict and the sentences are derived on demand. Silence counts as a
 * hang, while a missing channel or an error counts as working sound, so a failing probe is not
 * reported as a sound problem.
 */
#include "platform/audio_guard.h"

#include "log.h"
#include "awaitables.h"
#include "platform/audio_probe.h"

namespace pelk {

namespace {

const QString kHungText = QStringLiteral(
    "Звук Windows не отвечает — похоже, зависла служба «Windows Audio». Подождите пару "
    "минут или перезагрузите компьютер");
const QString kStoppedText = QStringLiteral(
    "Звук Windows не работает: остановилась служба «Windows Audio». Windows перезапустит "
    "её сама через пару минут — тогда попробуйте снова");

// A value that must be text: absent gives the fallback, anything but text fails.
std::optional<QString> textOf(const QVariantMap& map, const char* key) {
  const QVariant v = map.value(QLatin1String(key));
  if (!v.isValid() || v.isNull()) return std::nullopt;
  if (v.metaType().id() != QMetaType::QString) {
    throw FormatError(QStringLiteral("«%1» не текст").arg(QLatin1String(key)));
  }
  return v.toString();
}

}  // namespace

AudioCheck AudioCheck::hungCheck() {
  AudioCheck c;
  c.output = QStringLiteral("hung");
  c.mic = QStringLiteral("hung");
  c.hung = true;
  return c;
}

AudioCheck AudioCheck::fromMap(const QVariantMap& map) {
  const QVariant stuck = map.value(QStringLiteral("stuck"));
  // Only a real boolean true counts as stuck, and the reply's other keys are then ignored.
  if (stuck.metaType().id() == QMetaType::Bool && stuck.toBool()) return hungCheck();
  AudioCheck c;
  // A reply without a service state gives "unknown", which dead() does not count as stopped.
  c.service = textOf(map, "service").value_or(QStringLiteral("unknown"));
  c.output = textOf(map, "output").value_or(QStringLiteral("ok"));
  c.mic = textOf(map, "mic").value_or(QStringLiteral("ok"));
  c.micId = textOf(map, "micId");
  c.outputId = textOf(map, "outputId");
  return c;
}

// A service state other than "running" or "unknown" is dead, so "stopped" is dead even when both
// devices say "ok".
bool AudioCheck::dead() const {
  return hung || (service != QLatin1String("running") && service != QLatin1String("unknown")) ||
         output == QLatin1String("service") || mic == QLatin1String("service");
}

bool AudioCheck::micOk() const { return !dead() && mic == QLatin1String("ok"); }

std::optional<QString> AudioCheck::micText() const {
  // hungCheck() leaves service at "running", so the flag alone tells a hang from a stopped
  // service.
  if (dead()) return hung ? kHungText : kStoppedText;
  if (mic == QLatin1String("ok")) return std::nullopt;
  if (mic == QLatin1String("none")) return QStringLiteral("Микрофон не найден — подключите его");
  if (mic == QLatin1String("busy")) return QStringLiteral("Микрофон занят другой программой");
  if (mic == QLatin1String("denied")) {
    return QStringLiteral(
        "Windows не пускает Pelk к микрофону — разрешите в «Параметры → Конфиденциальность и "
        "защита → Микрофон»");
  }
  // A code not matched above reaches the user as it came.
  return QStringLiteral("Микрофон не открывается (ошибка Windows ") + mic + QStringLiteral(")");
}

std::optional<QString> AudioCheck::outputText() const {
  // A dead service gives nothing here because micText() already has the sentence for it.
  if (dead() || output != QLatin1String("none")) return std::nullopt;
  return QStringLiteral("Нет динамиков или наушников — собеседника не будет слышно");
}

QString AudioCheck::toString() const {
  if (hung) return QStringLiteral("звук завис");
  return QStringLiteral("служба ") + service + QStringLiteral(", динамики ") + output +
         QStringLiteral(", микрофон ") + mic;
}

AudioGuard::AudioGuard(NativeChannel* channel)
    : _channel(channel ? channel : &AudioProbeChannel::instance()) {}

QCoro::Task<AudioCheck> AudioGuard::check(std::optional<QString> micId) const {
  QVariantMap args;
  if (micId) args[QStringLiteral("mic")] = *micId;
  try {
    auto probe = _channel->invoke(QStringLiteral("probe"), args);
    auto reply = co_await withTimeout(std::move(probe), kProbeTimeoutMs);
    // An empty result means the 5000 ms ran out.
    if (!reply) co_return AudioCheck::hungCheck();
    co_return AudioCheck::fromMap(reply->toMap());
  } catch (const ChannelMissing&) {
  } catch (const std::exception& e) {
    debugLog(QStringLiteral("проверка звука"), errorText(e));
  }
  // Reached after a missing channel, which is not logged, or after a logged error.
  co_return AudioCheck::fine();
}

QCoro::Task<bool> AudioGuard::serviceRunning() const {
  try {
    auto asked = _channel->invoke(QStringLiteral("service"), {});
    auto reply = co_await withTimeout(std::move(asked), kServiceTimeoutMs);
    // No answer within 2000 ms, or a null one, is no clear report of a stop.
    if (!reply || !reply->isValid() || reply->isNull()) co_return true;
    const QString state = reply->toString();
    co_return state.isEmpty() || state == QLatin1String("running") || state == QLatin1String("unknown");
  } catch (...) {
  }
  co_return true;
}

}  // namespace pelk
