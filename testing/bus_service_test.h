#pragma once
// A D-Bus suite's test whose fake service sits on a connection of its own on the suite's
// session bus (the suite runs under dbus-run-session), so every call travels through the bus
// daemon. The debug log is collected in `log`.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QStringList>
#include <functional>
#include <vector>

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
    for (const Served& s : _served) {
      QDBusConnection bus(s.connection);
      bus.unregisterObject(s.path);
      bus.unregisterService(s.service);
      QDBusConnection::disconnectFromBus(s.connection);
    }
    _served.clear();
  }
  // Puts an object at path under the service name, on the connection named connection (one
  // connection a service); place registers it there.
  void serve(const QString& connection, const QString& service, const QString& path,
             const std::function<bool(QDBusConnection&)>& place) {
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, connection);
    ASSERT_TRUE(bus.isConnected());
    ASSERT_TRUE(place(bus));
    ASSERT_TRUE(bus.registerService(service));
    _served.push_back({connection, service, path});
  }
  // Whether the service is served (any, when none is named).
  bool serving(const QString& service = {}) const {
    for (const Served& s : _served) {
      if (service.isEmpty() || s.service == service) return true;
    }
    return false;
  }

  QStringList log;

 private:
  struct Served {
    QString connection, service, path;
  };
  std::vector<Served> _served;
};

}  // namespace pelk::testing
