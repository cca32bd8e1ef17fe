/*
 * Keeps the screen awake by holding an inhibition cookie from the session bus's screen saver
 * service. set records what is wanted and sync moves towards it, asking for a cookie or giving it
 * back. The state is shared with the pending answer, which may arrive after the lock object is
 * gone.
 */
#include "platform/screen_saver_wake_lock.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include "log.h"

namespace pelk {

namespace {

const QString kScreenSaverService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kScreenSaverPath = QStringLiteral("/org/freedesktop/ScreenSaver");

QDBusMessage callOf(const QString& method) { return QDBusMessage::createMethodCall(kScreenSaverService, kScreenSaverPath, kScreenSaverService, method); }

void unInhibit(uint cookie) {
  QDBusMessage m = callOf(QStringLiteral("UnInhibit"));
  m << cookie;
  QDBusConnection::sessionBus().asyncCall(m);
}

}  // namespace

ScreenSaverWakeLock::ScreenSaverWakeLock(QString reason) : _reason(std::move(reason)) {}

ScreenSaverWakeLock::~ScreenSaverWakeLock() {
  _state->want = false;
  // The exchange empties the stored cookie, so it is given back once. A request still in flight
  // finds want false and returns its own cookie.
  if (auto cookie = std::exchange(_state->cookie, std::nullopt)) unInhibit(*cookie);
}

void ScreenSaverWakeLock::set(bool on) {
  if (on == _state->want) return;
  _state->want = on;
  sync();
}

// One call in flight at a time; its answer brings the lock to what is wanted by then.
void ScreenSaverWakeLock::sync() {
  auto state = _state;
  // Turning on and off before the answer sends nothing more here; if the answer is cookie 7, the
  // handler gives 7 straight back.
  if (state->asking) return;
  if (!state->want) {
    if (auto cookie = std::exchange(state->cookie, std::nullopt)) unInhibit(*cookie);
    return;
  }
  if (state->cookie) return;
  QDBusMessage m = callOf(QStringLiteral("Inhibit"));
  m << QCoreApplication::applicationName() << _reason;
  state->asking = true;
  auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(m));
  // Captures state and not this, so the handler stays valid after the destructor.
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [state](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    state->asking = false;
    QDBusPendingReply<uint> reply = *w;
    if (reply.isError()) {
      debugLog(QStringLiteral("экран"), reply.error().message());
      return;
    }
    if (state->want) {
      state->cookie = reply.value();
    } else {
      unInhibit(reply.value());
    }
  });
}

}  // namespace pelk
