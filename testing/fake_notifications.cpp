/*
 * Answers desktop notification calls on D-Bus from memory, so a test can look at what a program
 * asked for. serve() must succeed first: it opens a connection of its own, and calls that arrive
 * there run the slots, which append to the public records. click() sends its signal over that same
 * connection, and stop() withdraws the object and the name before dropping it.
 */
#include "fake_notifications.h"

#include <QDBusMessage>

namespace pelk::testing {

QString FakeNotifications::service() { return QStringLiteral("org.freedesktop.Notifications"); }
QString FakeNotifications::path() { return QStringLiteral("/org/freedesktop/Notifications"); }

bool FakeNotifications::serve(const QString& address) {
  const QString name = QStringLiteral("notifications");
  _bus = address.isEmpty() ? QDBusConnection::connectToBus(QDBusConnection::SessionBus, name)
                           : QDBusConnection::connectToBus(address, name);
  // The object goes up before the name, so a caller that sees the name can already reach it; if
  // that fails, the name is not claimed.
  return _bus.registerObject(path(), this, QDBusConnection::ExportScriptableSlots) && _bus.registerService(service());
}

void FakeNotifications::stop() {
  if (!_bus.isConnected()) return;
  _bus.unregisterObject(path());
  _bus.unregisterService(service());
  QDBusConnection::disconnectFromBus(_bus.name());
  // An unconnected handle makes a second stop() return at its first check.
  _bus = QDBusConnection(QString());
}

bool FakeNotifications::click(uint id, const QString& action) {
  QDBusMessage signal = QDBusMessage::createSignal(path(), service(), QStringLiteral("ActionInvoked"));
  signal << id << action;
  return _bus.send(signal);
}

uint FakeNotifications::Notify(const QString& app, uint replaces, const QString&, const QString& summary,
                               const QString& body, const QStringList& actions, const QVariantMap& hints, int timeout) {
  // A replacement keeps its id; otherwise the counter rises first, so from 40 the first new id is
  // 41.
  const uint id = replaces ? replaces : ++next;
  shown.push_back({id, replaces, app, summary, body, actions, hints, timeout});
  return id;
}

void FakeNotifications::CloseNotification(uint id) { closed.push_back(id); }

QStringList FakeNotifications::GetCapabilities() { return capabilities; }

QString FakeNotifications::GetServerInformation(QString& vendor, QString& version, QString& spec) {
  vendor = QStringLiteral("test");
  version = QStringLiteral("1");
  spec = QStringLiteral("1.2");
  return QStringLiteral("fake");
}

}  // namespace pelk::testing
