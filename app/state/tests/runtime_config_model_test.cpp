// The runtime configuration model against test servers, on virtual time: saved copies per
// server, revisions as entity tags, the poll, announcements and the size limit.
#include "client_fixture.h"
#include "config/config.h"
#include "state/runtime_config_model.h"

namespace pelk::testing {
namespace {

using testserver::Accounts;
using testserver::TestServer;

class RuntimeConfigModelTest : public VirtualTime, public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    prefs = std::make_shared<Prefs>(PrefStore::open(dir.filePath(QStringLiteral("prefs.json"))));
  }

  static Accounts& area(TestServer& s) { return s.area<Accounts>(); }
  static QString address(TestServer& s) { return AppConfig::normalizeServer(s.baseUrl().toString()); }
  // Serves a configuration of this revision.
  static void serve(TestServer& s, qint64 revision, std::optional<QString> notice = std::nullopt,
                    const QString& minVersion = QStringLiteral("1.0.0")) {
    area(s).clientConfig = runtimeConfigText(revision, notice, minVersion);
    area(s).clientConfigRevision = revision;
  }
  static int fetches(TestServer& s) {
    const auto& all = s.requests();
    return int(std::count_if(all.begin(), all.end(), [](const testserver::Request& r) {
      return r.path() == QLatin1String("/api/client-config");
    }));
  }
  std::unique_ptr<RuntimeConfigModel> model() { return std::make_unique<RuntimeConfigModel>(prefs, std::nullopt); }

  QTemporaryDir dir;
  TestServer a;
  TestServer b;
  std::shared_ptr<Prefs> prefs;
};

TEST_F(RuntimeConfigModelTest, AnAnswerAfterTheModelIsGoneTouchesNothing) {
  serve(a, 3);
  auto m = model();
  a.setStalled(true);
  m->start(a.baseUrl().toString());
  ASSERT_TRUE(waitUntil([&] { return fetches(a) == 1; }));
  m.reset();
  a.setStalled(false);
  spin(100);
  EXPECT_FALSE(prefs->runtimeConfig(address(a)).has_value());
}

TEST_F(RuntimeConfigModelTest, FreshCopyIsSavedPerServerAndShownAtOnceNextTime) {
  serve(a, 3, QStringLiteral("Работы ночью"));
  auto m = model();
  int notified = 0;
  QObject::connect(m.get(), &RuntimeConfigModel::changed, [&] { ++notified; });
  m->start(a.baseUrl().toString());
  runTask(m->refresh());  // joins the fetch of start
  EXPECT_EQ(fetches(a), 1);
  EXPECT_EQ(a.requests().back().header("if-none-match"), QByteArray("\"0\""));
  EXPECT_EQ(m->config().revision(), 3);
  EXPECT_EQ(m->config().values()["searchHint"], "Найти");
  EXPECT_FALSE(m->error().has_value());
  EXPECT_EQ(notified, 2);  // the server change, then the fresh copy
  ASSERT_TRUE(prefs->runtimeConfig(address(a)).has_value());
  EXPECT_FALSE(prefs->runtimeConfig(address(b)).has_value());

  // A later run shows the saved copy before asking; without start it does not ask at all.
  auto later = model();
  later->useServer(a.baseUrl().toString() + QStringLiteral("/"));
  EXPECT_EQ(later->config().revision(), 3);
  EXPECT_EQ(later->notice(), QStringLiteral("Работы ночью"));
  spin(50);
  EXPECT_EQ(fetches(a), 1);

  // Another server shows its own (none), a damaged saved copy counts as none.
  later->useServer(b.baseUrl().toString());
  EXPECT_EQ(later->config().revision(), 0);
  runTask(prefs->setRuntimeConfig(address(b), QStringLiteral("{\"schema\":")));
  later->useServer(a.baseUrl().toString());
  later->useServer(b.baseUrl().toString());
  EXPECT_EQ(later->config().revision(), 0);
  EXPECT_EQ(fetches(b), 0);
}

TEST_F(RuntimeConfigModelTest, RevisionTagNotModifiedAndMissingConfiguration) {
  serve(a, 3);
  auto m = model();
  m->start(a.baseUrl().toString());
  runTask(m->refresh());
  int notified = 0;
  QObject::connect(m.get(), &RuntimeConfigModel::changed, [&] { ++notified; });

  // A failure keeps the configuration and notes the error without notifying.
  a.setFailing(true);
  runTask(m->refresh());
  a.setFailing(false);
  EXPECT_EQ(m->error(), QStringLiteral("Сервер не отдал настройки (500)"));
  EXPECT_EQ(m->config().revision(), 3);

  // 304: kept, the error cleared, no notification.
  runTask(m->refresh());
  EXPECT_EQ(a.requests().back().header("if-none-match"), QByteArray("\"3\""));
  EXPECT_FALSE(m->error().has_value());
  EXPECT_EQ(m->config().revision(), 3);

  // 404 (no configuration on the server): nothing changes, the error neither.
  a.setFailing(true);
  runTask(m->refresh());
  a.setFailing(false);
  area(a).clientConfig.reset();
  runTask(m->refresh());
  EXPECT_EQ(m->error(), QStringLiteral("Сервер не отдал настройки (500)"));
  EXPECT_EQ(m->config().revision(), 3);
  EXPECT_EQ(notified, 0);

  // A new revision replaces it.
  serve(a, 4);
  runTask(m->refresh());
  EXPECT_EQ(m->config().revision(), 4);
  EXPECT_FALSE(m->error().has_value());
  EXPECT_EQ(notified, 1);
}

TEST_F(RuntimeConfigModelTest, BodyLimit) {
  const QString tooBig = QStringLiteral("Настройки слишком велики");
  auto padded = [](qint64 revision, qsizetype size) {
    QByteArray text = runtimeConfigText(revision);
    return text + QByteArray(size - text.size(), ' ');
  };
  struct Case {
    const char* name;
    QByteArray body;
    std::optional<qint64> announced;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"exactly the limit", padded(5, RuntimeConfig::kMaxBytes), std::nullopt, true},
      {"one byte more", padded(6, RuntimeConfig::kMaxBytes + 1), std::nullopt, false},
      // Ten megabytes announced, the connection dropped after 40000: reading stops at the
      // limit, before the broken end is reached.
      {"long body", padded(7, 40000), 10'000'000, false},
  };
  auto m = model();
  m->useServer(a.baseUrl().toString());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qint64 before = m->config().revision();
    area(a).clientConfig = c.body;
    area(a).clientConfigRevision = 100;
    area(a).clientConfigAnnounced = c.announced;
    runTask(m->refresh());
    if (c.accepted) {
      EXPECT_FALSE(m->error().has_value());
      EXPECT_EQ(m->config().revision(), 5);
    } else {
      EXPECT_EQ(m->error(), tooBig);
      EXPECT_EQ(m->config().revision(), before);
    }
  }
}

// A typed server over plain http on another computer is refused with its text, unasked.
TEST_F(RuntimeConfigModelTest, PlainHttpToAnotherComputerIsRefused) {
  auto m = model();
  m->start(QStringLiteral("http://192.0.2.1:8080"));
  runTask(m->refresh());
  EXPECT_EQ(m->error(), QStringLiteral("Без шифрования (http://) можно подключиться только к серверу на этом "
                                       "компьютере. Укажите адрес, начинающийся с https://"));
  EXPECT_EQ(m->config().revision(), 0);
}

TEST_F(RuntimeConfigModelTest, PollsEvery300Seconds) {
  serve(a, 1);
  auto m = model();
  m->start(a.baseUrl().toString());
  runTask(m->refresh());
  ASSERT_EQ(fetches(a), 1);

  // A fresh copy is announced once it is saved, which ends the fetch.
  int saved = 0;
  QObject::connect(m.get(), &RuntimeConfigModel::changed, [&] { ++saved; });
  for (qint64 revision = 2; revision <= 3; ++revision) {
    serve(a, revision);
    clock.advance(RuntimeConfigModel::kPollMs - 1);
    spin(50);
    EXPECT_EQ(fetches(a), revision - 1);
    clock.advance(1);
    ASSERT_TRUE(waitUntil([&] { return saved == revision - 1; }));
    EXPECT_EQ(m->config().revision(), revision);
    EXPECT_EQ(fetches(a), revision);
  }

  // Disposed: no more polls.
  m->dispose();
  clock.advance(RuntimeConfigModel::kPollMs * 2);
  spin(50);
  EXPECT_EQ(fetches(a), 3);
}

TEST_F(RuntimeConfigModelTest, AnnouncementsFetchOnceMorePerRunningFetch) {
  serve(a, 1);
  auto m = model();
  m->useServer(a.baseUrl().toString());
  runTask(m->refresh());
  ASSERT_EQ(m->config().revision(), 1);

  // The revision held: nothing to fetch.
  m->onAnnounced(1);
  spin(50);
  EXPECT_EQ(fetches(a), 1);

  // Another revision: one fetch.
  serve(a, 2);
  m->onAnnounced(2);
  runTask(m->refresh());  // joins the fetch the announcement started
  EXPECT_EQ(m->config().revision(), 2);
  EXPECT_EQ(fetches(a), 2);

  // Announcements during a running fetch: exactly one more fetch after it.
  a.setStalled(true);
  auto running = launch(m->refresh());
  ASSERT_TRUE(waitUntil([&] { return a.stalledCount() == 1; }));
  serve(a, 3);
  m->onAnnounced(3);
  m->onAnnounced(4);
  spin(50);
  EXPECT_EQ(fetches(a), 3);
  a.setStalled(false);
  ASSERT_TRUE(waitUntil([&] { return running->done && fetches(a) == 4; }));
  spin(100);
  EXPECT_EQ(fetches(a), 4);
  EXPECT_EQ(m->config().revision(), 3);
}

TEST_F(RuntimeConfigModelTest, ServerSwitchDuringFetchDropsTheOldResult) {
  serve(a, 7);
  runTask(prefs->setRuntimeConfig(address(b), QString::fromUtf8(runtimeConfigText(8, QStringLiteral("Копия B")))));
  auto m = model();
  a.setStalled(true);
  m->start(a.baseUrl().toString());
  ASSERT_TRUE(waitUntil([&] { return a.stalledCount() == 1; }));

  m->useServer(b.baseUrl().toString());
  EXPECT_EQ(m->server(), address(b));
  EXPECT_EQ(m->config().revision(), 8);
  EXPECT_EQ(m->notice(), QStringLiteral("Копия B"));
  a.setStalled(false);
  runTask(m->refresh());  // b has no configuration: 404
  spin(100);
  EXPECT_EQ(m->config().revision(), 8);
  EXPECT_FALSE(m->error().has_value());
  EXPECT_FALSE(prefs->runtimeConfig(address(a)).has_value());
  // Following the same server again changes nothing.
  const int before = fetches(b);
  m->useServer(b.baseUrl().toString() + QStringLiteral("/"));
  spin(50);
  EXPECT_EQ(fetches(b), before);
}

TEST_F(RuntimeConfigModelTest, DismissedNoticeStaysHiddenForThatServerAndText) {
  serve(a, 1, QStringLiteral("Обновитесь до пятницы"));
  serve(b, 1, QStringLiteral("Обновитесь до пятницы"));
  auto m = model();
  m->useServer(a.baseUrl().toString());
  runTask(m->refresh());
  ASSERT_EQ(m->notice(), QStringLiteral("Обновитесь до пятницы"));
  int notified = 0;
  QObject::connect(m.get(), &RuntimeConfigModel::changed, [&] { ++notified; });
  m->dismissNotice();
  EXPECT_EQ(notified, 1);
  EXPECT_FALSE(m->notice().has_value());

  // The same text on another server still shows.
  m->useServer(b.baseUrl().toString());
  runTask(m->refresh());
  EXPECT_EQ(m->notice(), QStringLiteral("Обновитесь до пятницы"));

  // A changed text shows again; a configuration this program is too old for shows none.
  m->useServer(a.baseUrl().toString());
  EXPECT_FALSE(m->notice().has_value());
  serve(a, 2, QStringLiteral("Обновитесь до понедельника"));
  runTask(m->refresh());
  EXPECT_EQ(m->notice(), QStringLiteral("Обновитесь до понедельника"));
  serve(a, 3, QStringLiteral("Обновитесь до понедельника"), QStringLiteral("99.0.0"));
  runTask(m->refresh());
  EXPECT_FALSE(m->notice().has_value());
}

}  // namespace
}  // namespace pelk::testing
