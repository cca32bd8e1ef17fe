/*
 * Asks the desktop portal over D-Bus for the accent colour and the animation switch. Both
 * questions go through one coroutine that sends the portal's Read call and strips the variants
 * from the answer; it gives none for a missing connection or an empty reply and throws for an
 * error reply. The public methods absorb those exceptions and check the value's type, so a caller
 * sees either a usable value or none.
 */
#include "platform/desktop_settings.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <cmath>

#include <qcoro/qcorodbuspendingcall.h>

#include "errors.h"
#include "log.h"

namespace pelk {

namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettingsInterface = QStringLiteral("org.freedesktop.portal.Settings");

// The portal wraps the value in one or two variants.
QVariant unwrap(QVariant v) {
  while (v.metaType() == QMetaType::fromType<QDBusVariant>()) v = v.value<QDBusVariant>().variant();
  return v;
}

QCoro::Task<std::optional<QVariant>> readSetting(QDBusConnection bus, int timeoutMs, QString ns, QString key) {
  if (!bus.isConnected()) co_return std::nullopt;
  QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettingsInterface, QStringLiteral("Read"));
  call << ns << key;
  // A reply that misses the timeout also comes back as an error message, so it leaves through the
  // throw below.
  QDBusPendingCall pending = bus.asyncCall(call, timeoutMs);
  co_await pending;
  const QDBusMessage reply = pending.reply();
  if (reply.type() == QDBusMessage::ErrorMessage) throw PelkError(reply.errorName() + QStringLiteral(" ") + reply.errorMessage());
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) co_return std::nullopt;
  co_return unwrap(reply.arguments().first());
}

}  // namespace

std::optional<quint32> accentFromChannels(double r, double g, double b) {
  for (const double c : {r, g, b})
    if (!std::isfinite(c) || c < 0 || c > 1) return std::nullopt;
  // Rounds to the nearest step, since a plain cast would cut down: 0.5 * 255 = 127.5 becomes 128,
  // so (1, 0.5, 0) gives 0xFFFF8000.
  auto byte = [](double c) { return quint32(std::lround(c * 255)); };
  return 0xFF000000u | (byte(r) << 16) | (byte(g) << 8) | byte(b);
}

QCoro::Task<std::optional<quint32>> PortalDesktopSettings::readSystemAccent() {
  try {
    auto read = readSetting(_bus, _timeoutMs, QStringLiteral("org.freedesktop.appearance"), QStringLiteral("accent-color"));
    const std::optional<QVariant> value = co_await read;
    if (!value || value->metaType() != QMetaType::fromType<QDBusArgument>()) co_return std::nullopt;
    const QDBusArgument arg = value->value<QDBusArgument>();
    // The structure is read only after its signature matches, because the three reads below fit no
    // other layout.
    if (arg.currentSignature() != QLatin1String("(ddd)")) co_return std::nullopt;
    // Starts outside 0..1, so accentFromChannels rejects a channel that was never filled in.
    double r = -1, g = -1, b = -1;
    arg.beginStructure();
    arg >> r >> g >> b;
    arg.endStructure();
    co_return accentFromChannels(r, g, b);
  } catch (const std::exception& e) {
    debugLog(QStringLiteral("цвет системы"), errorText(e));
  }
  co_return std::nullopt;
}

QCoro::Task<std::optional<bool>> PortalDesktopSettings::animationsEnabled() {
  try {
    auto read = readSetting(_bus, _timeoutMs, QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("enable-animations"));
    const std::optional<QVariant> value = co_await read;
    if (value && value->metaType() == QMetaType::fromType<bool>()) co_return value->toBool();
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

}  // namespace pelk
