// Desktop notifications against a notification service on a private session bus (the suite
// runs under dbus-run-session); the service sits on a connection of its own, as it would.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QVariantMap>
#include <algorithm>
#include <set>

#include "fake_notifications.h"
#include "log.h"
#include "platform/notify_platform.h"
#include "run_task.h"

using namespace pelk;
using pelk::testing::runTask;
using pelk::testing::FakeNotifications;
using pelk::testing::waitUntil;

namespace {

class NotifyDbus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no session bus: run under dbus-run-session";
  }
  void TearDown() override { service.stop(); }
  bool serve() { return service.serve(); }
  void click(uint id, const QString& action = QStringLiteral("default")) { ASSERT_TRUE(service.click(id, action)); }

  FakeNotifications service;
  QString title;
  DbusNotify notify{[this](const QString& t) { title = t; }};
};

TEST_F(NotifyDbus, ShowsReplacesAndClosesByOurIdentifiers) {
  ASSERT_TRUE(serve());
  runTask(notify.init({}));
  EXPECT_TRUE(notify.ready());
  EXPECT_EQ(notify.permission(), NotifyPermission::granted);

  runTask(notify.show(QStringLiteral("bob"), QStringLiteral("привет"), 7, 7));
  runTask(notify.show(QStringLiteral("bob"), QStringLiteral("ещё"), 7, 7));
  runTask(notify.show(QStringLiteral("alice"), QStringLiteral("Входящий звонок"), 1000000007, 7, true));
  ASSERT_EQ(service.shown.size(), 3u);
  const auto& first = service.shown[0];
  EXPECT_EQ(first.app, QStringLiteral("Pelk"));
  EXPECT_EQ(first.summary, QStringLiteral("bob"));
  EXPECT_EQ(first.body, QStringLiteral("привет"));
  EXPECT_EQ(first.replaces, 0u);
  EXPECT_TRUE(first.actions.contains(QStringLiteral("default")));
  // The second of the chat replaces the first; the call is its own, kept until closed.
  EXPECT_EQ(service.shown[1].replaces, first.id);
  EXPECT_EQ(service.shown[2].replaces, 0u);
  EXPECT_EQ(service.shown[2].timeout, 0);
  EXPECT_EQ(service.shown[2].hints.value(QStringLiteral("category")).toString(), QStringLiteral("call.incoming"));

  runTask(notify.cancel(7));
  runTask(notify.cancel(7));  // gone already: nothing to close
  runTask(notify.cancel(12345));
  EXPECT_EQ(service.closed, std::vector<uint>{first.id});
}

TEST_F(NotifyDbus, AClickGivesTheChatBackAndOnlyForANumberOfOurs) {
  ASSERT_TRUE(serve());
  std::vector<qint64> taps;
  runTask(notify.init([&](qint64 chat) { taps.push_back(chat); }));
  runTask(notify.show(QStringLiteral("bob"), QStringLiteral("привет"), 7, 7));
  runTask(notify.show(QStringLiteral("Вышла версия Pelk 3.0.0"), QString(), 999999999, 0));
  const uint chat = service.shown[0].id, update = service.shown[1].id;
  click(999);      // another program's
  click(chat, QStringLiteral("other"));
  click(update);
  click(chat);
  ASSERT_TRUE(waitUntil([&] { return taps.size() == 2; }));
  EXPECT_EQ(taps, (std::vector<qint64>{0, 7}));
  // A clicked notification is gone: the chat's next one is a new one.
  runTask(notify.show(QStringLiteral("bob"), QStringLiteral("снова"), 7, 7));
  EXPECT_EQ(service.shown.back().replaces, 0u);
}

TEST_F(NotifyDbus, QuickShowsAndCancelsLeaveNoNotificationOpen) {
  ASSERT_TRUE(serve());
  runTask(notify.init({}));
  const auto closedAll = [&](std::size_t from) {
    std::set<uint> made, closed(service.closed.begin(), service.closed.end());
    for (std::size_t i = from; i < service.shown.size(); ++i) made.insert(service.shown[i].id);
    return std::includes(closed.begin(), closed.end(), made.begin(), made.end());
  };
  // Two messages of one chat in quick succession: both go out before either is answered, so
  // the service makes two notifications; the older one is closed, and the cancel the newer.
  auto first = notify.show(QStringLiteral("bob"), QStringLiteral("привет"), 7, 7);
  auto second = notify.show(QStringLiteral("bob"), QStringLiteral("ещё"), 7, 7);
  runTask(std::move(first));
  runTask(std::move(second));
  ASSERT_EQ(service.shown.size(), 2u);
  ASSERT_NE(service.shown[0].id, service.shown[1].id);
  ASSERT_TRUE(waitUntil([&] { return service.closed == std::vector<uint>{service.shown[0].id}; }));
  runTask(notify.cancel(7));
  ASSERT_TRUE(waitUntil([&] { return closedAll(0); }));

  // A cancel that comes while the show is on its way closes what the show gets.
  auto late = notify.show(QStringLiteral("bob"), QStringLiteral("снова"), 8, 8);
  runTask(notify.cancel(8));
  runTask(std::move(late));
  ASSERT_TRUE(waitUntil([&] { return closedAll(2); }));
}

// A group's notification carries the sender's name and the preview in its body: a service that
// renders markup there gets them escaped, one that shows plain text gets them as they are.
TEST_F(NotifyDbus, NamesAndPreviewsShowAsTheTextTheyAre) {
  const QString summary = QStringLiteral("<i>Группа</i>");
  const QString body = QStringLiteral("<b>x</b>: <a href=\"https://evil.example/\">жми</a> <img src=\"file:///etc/x\"/> & co");
  struct Case {
    const char* what;
    QStringList capabilities;
    QString body;
  };
  const Case cases[] = {
      {"markup", {QStringLiteral("actions"), QStringLiteral("body"), QStringLiteral("body-markup")},
       QStringLiteral("&lt;b&gt;x&lt;/b&gt;: &lt;a href=&quot;https://evil.example/&quot;&gt;жми&lt;/a&gt; "
                      "&lt;img src=&quot;file:///etc/x&quot;/&gt; &amp; co")},
      {"plain text", {QStringLiteral("actions"), QStringLiteral("body")}, body},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service.capabilities = c.capabilities;
    service.shown.clear();
    ASSERT_TRUE(serve());
    DbusNotify fresh{[](const QString&) {}};
    runTask(fresh.init({}));
    ASSERT_TRUE(fresh.ready());
    runTask(fresh.show(summary, body, 7, 7));
    ASSERT_EQ(service.shown.size(), 1u);
    EXPECT_EQ(service.shown[0].body, c.body);
    // The summary is plain text to every service.
    EXPECT_EQ(service.shown[0].summary, summary);
    service.stop();
  }
}

TEST_F(NotifyDbus, WithoutAServiceEverythingIsQuietAndUnsupported) {
  ASSERT_FALSE(QDBusConnection::sessionBus().interface()->isServiceRegistered(FakeNotifications::service()).value());
  QStringList log;
  setLogSink([&](const QString& line) { log << line; });
  runTask(notify.init([](qint64) {}));
  setLogSink({});
  EXPECT_FALSE(notify.ready());
  EXPECT_EQ(notify.permission(), NotifyPermission::unsupported);
  ASSERT_EQ(log.size(), 1);
  EXPECT_TRUE(log[0].startsWith(QStringLiteral("уведомления: "))) << log[0].toStdString();
  runTask(notify.show(QStringLiteral("bob"), QStringLiteral("привет"), 7, 7));
  runTask(notify.cancel(7));
  EXPECT_FALSE(runTask(notify.launchChat()).has_value());
  EXPECT_FALSE(runTask(notify.requestPermission()));
  // The title does not need the service.
  notify.setUnread(0);
  EXPECT_EQ(title, QStringLiteral("Pelk"));
  notify.setUnread(-3);
  EXPECT_EQ(title, QStringLiteral("Pelk"));
  notify.setUnread(12);
  EXPECT_EQ(title, QStringLiteral("Pelk (12)"));
  // A service that comes later is found when asked again.
  ASSERT_TRUE(serve());
  EXPECT_TRUE(runTask(notify.requestPermission()));
  EXPECT_EQ(notify.permission(), NotifyPermission::granted);
}

}  // namespace
