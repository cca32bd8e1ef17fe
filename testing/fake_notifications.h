#pragma once
// The desktop notification service, put on a test's session bus: numbers what it shows,
// records what it is asked, and reports clicks as the real one does.
#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <vector>

namespace pelk::testing {

class FakeNotifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  static QString service();
  static QString path();

  struct Shown {
    uint id;
    uint replaces;
    QString app, summary, body;
    QStringList actions;
    QVariantMap hints;
    int timeout;
  };
  std::vector<Shown> shown;
  std::vector<uint> closed;
  uint next = 40;
  // What GetCapabilities answers.
  QStringList capabilities{QStringLiteral("actions"), QStringLiteral("body")};

  // Puts the service on a connection of its own to the bus at `address` (the session bus
  // when empty), as a real service sits apart from the program.
  bool serve(const QString& address = {});
  // Takes it off again; safe when it never served.
  void stop();
  // The service reports a click on one of its notifications.
  bool click(uint id, const QString& action = QStringLiteral("default"));

 public slots:
  Q_SCRIPTABLE uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary,
                           const QString& body, const QStringList& actions, const QVariantMap& hints, int timeout);
  Q_SCRIPTABLE void CloseNotification(uint id);
  Q_SCRIPTABLE QStringList GetCapabilities();
  Q_SCRIPTABLE QString GetServerInformation(QString& vendor, QString& version, QString& spec);

 private:
  QDBusConnection _bus{QString()};
};

}  // namespace pelk::testing
