#include "platform/screen_saver_wake_lock.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace pelk {

namespace {
QDBusMessage call(const QString& method) {
  return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.ScreenSaver"),
                                        QStringLiteral("/org/freedesktop/ScreenSaver"),
                                        QStringLiteral("org.freedesktop.ScreenSaver"), method);
}
}  // namespace

ScreenSaverWakeLock::ScreenSaverWakeLock(QString reason) : _reason(std::move(reason)) {}

ScreenSaverWakeLock::~ScreenSaverWakeLock() { set(false); }

void ScreenSaverWakeLock::set(bool on) {
  if (on == _on) return;
  _on = on;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  if (on) {
    QDBusMessage m = call(QStringLiteral("Inhibit"));
    m << QStringLiteral("Pelk") << _reason;
    // Short wait: the answer carries the cookie that ends the inhibition.
    const QDBusMessage answer = bus.call(m, QDBus::Block, 2000);
    if (answer.type() == QDBusMessage::ReplyMessage && !answer.arguments().isEmpty()) {
      _cookie = answer.arguments().first().toUInt();
      _haveCookie = true;
    }
  } else if (_haveCookie) {
    QDBusMessage m = call(QStringLiteral("UnInhibit"));
    m << _cookie;
    _haveCookie = false;
    bus.asyncCall(m);
  }
}

}  // namespace pelk
