#pragma once
// A D-Bus suite's test whose fake service sits on a connection of its own on the suite's
// session bus (the suite runs under dbus-run-session), so every call travels through the bus
// daemon. The debug log is collected in `log`.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QStringList>
#include <functional>

#include "log.h"

namespace pelk::testing {

class BusServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no session bus: run the suite under dbus-run-session";
    setLogSink([this](const QString& line) { log << line; });
  }
  void TearDown() override {
    setLogSink({});
    if (_served) {
      QDBusConnection bus(_connection);
      bus.unregisterObject(_path);
      bus.unregisterService(_service);
      QDBusConnection::disconnectFromBus(_connection);
      _served = false;
    }
  }
  // Puts an object at path under the service name, on the connection named connection;
  // place registers it there.
  void serve(const QString& connection, const QString& service, const QString& path,
             const std::function<bool(QDBusConnection&)>& place) {
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, connection);
    ASSERT_TRUE(bus.isConnected());
    ASSERT_TRUE(place(bus));
    ASSERT_TRUE(bus.registerService(service));
    _connection = connection;
    _service = service;
    _path = path;
    _served = true;
  }
  bool serving() const { return _served; }

  QStringList log;

 private:
  QString _connection, _service, _path;
  bool _served = false;
};

}  // namespace pelk::testing
