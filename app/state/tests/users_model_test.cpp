// The users model against the test server: fetches shared per id, search and lookup by
// name, profile and presence changes.
#include "client_fixture.h"

namespace pelk::testing {
namespace {

// Runs a task that cannot fail and keeps its result.
template <typename T>
Detached keep(QCoro::Task<T> task, std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await std::move(task));
}

class UsersModelTest : public ClientFixture {
 public:
  void SetUp() override {
    ClientFixture::SetUp();
    olga = seedUser(QStringLiteral("olga"), QStringLiteral("pw"));
    petr = seedUser(QStringLiteral("Petr"), QStringLiteral("pw"));
    p = &profile();
    signIn(*p, QStringLiteral("olga"), QStringLiteral("pw"));
  }
  UsersModel& users() { return (*p)->users(); }
  int searches() const { return requestCount("GET", QStringLiteral("/api/users/search")); }

  qint64 olga = 0;
  qint64 petr = 0;
  Profile* p = nullptr;
};

TEST_F(UsersModelTest, AnAnswerAfterTheClientIsGoneTouchesNothing) {
  struct Case {
    QString path;  // the request left unanswered
    std::function<std::shared_ptr<Launched>()> start;
  } cases[] = {
      {QStringLiteral("/api/users/%1").arg(petr), [&] { return launch(users().get(petr)); }},
      {QStringLiteral("/api/users/search"), [&] { return launch(users().search(QStringLiteral("petr"))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.toStdString());
    if (!p->client) {
      p->restart();
      runTask((*p)->restore());
      ASSERT_TRUE(waitUntil([&] { return (*p)->httpSynced(); }));
    }
    const int before = requestCount("GET", c.path);
    server.setStalled(true);
    auto task = c.start();
    ASSERT_TRUE(waitUntil([&] { return requestCount("GET", c.path) == before + 1; }));
    p->client.reset();
    server.setStalled(false);
    ASSERT_TRUE(waitUntil([&] { return task->done; }));
    spin(50);
  }
}

TEST_F(UsersModelTest, ConcurrentGetsShareOneRequest) {
  const QString path = QStringLiteral("/api/users/%1").arg(petr);
  int notified = 0;
  QObject::connect(&users(), &UsersModel::changed, [&] { ++notified; });
  auto first = std::make_shared<std::optional<std::optional<UserPublic>>>();
  auto second = std::make_shared<std::optional<std::optional<UserPublic>>>();
  keep(users().get(petr), first);
  keep(users().get(petr), second);
  ASSERT_TRUE(waitUntil([&] { return first->has_value() && second->has_value(); }));
  ASSERT_TRUE(first->value().has_value());
  EXPECT_EQ(first->value()->username, QStringLiteral("Petr"));
  EXPECT_EQ(second->value()->id, petr);
  EXPECT_EQ(requestCount("GET", path), 1);
  EXPECT_EQ(notified, 1);

  // Cached now: no request.
  EXPECT_EQ(runTask(users().get(petr))->id, petr);
  EXPECT_EQ(requestCount("GET", path), 1);
}

TEST_F(UsersModelTest, GetNeverFailsAndTriesAgainLater) {
  const qint64 later = 777;
  const QString path = QStringLiteral("/api/users/%1").arg(later);
  EXPECT_FALSE(runTask(users().get(later)).has_value());  // 404

  server.setFailing(true);
  EXPECT_FALSE(runTask(users().get(petr)).has_value());  // 500
  server.setFailing(false);
  EXPECT_EQ(runTask(users().get(petr))->id, petr);

  // The missing user appears on the server: the next get asks again.
  accounts().users[later] = testserver::Accounts::User{};
  accounts().users[later].id = later;
  accounts().users[later].username = QStringLiteral("late");
  EXPECT_EQ(runTask(users().get(later))->username, QStringLiteral("late"));
  EXPECT_EQ(requestCount("GET", path), 2);

  // Without a connection to the server: null, not an error.
  Profile& offline = profile();
  EXPECT_FALSE(runTask(offline->users().get(petr)).has_value());
}

TEST_F(UsersModelTest, SearchNormalizesAndSkipsShortQueries) {
  struct Case {
    const char* name;
    QString query;
    std::optional<QString> sent;  // nothing: no request
  };
  const std::vector<Case> cases = {
      {"one letter", QStringLiteral("p"), std::nullopt},
      {"one letter after @", QStringLiteral("@p"), std::nullopt},
      {"one letter in spaces", QStringLiteral("  @p  "), std::nullopt},
      {"empty", QString(), std::nullopt},
      {"two letters after @", QStringLiteral(" @pe "), QStringLiteral("pe")},
      {"only the first @ goes", QStringLiteral("@@pe"), QStringLiteral("@pe")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = searches();
    const auto found = runTask(users().search(c.query));
    if (!c.sent) {
      EXPECT_TRUE(found.empty());
      EXPECT_EQ(searches(), before);
      continue;
    }
    ASSERT_EQ(searches(), before + 1);
    EXPECT_EQ(server.requests().back().query.queryItemValue(QStringLiteral("q"), QUrl::FullyDecoded), *c.sent);
  }
}

TEST_F(UsersModelTest, SearchFillsTheCacheInServerOrderWithoutNotifying) {
  const qint64 pepe = seedUser(QStringLiteral("pepe"), QStringLiteral("pw"));
  int notified = 0;
  QObject::connect(&users(), &UsersModel::changed, [&] { ++notified; });
  const auto found = runTask(users().search(QStringLiteral("PE")));
  // Every user whose name holds the text, in the server's order (by id).
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].id, petr);
  EXPECT_EQ(found[1].id, pepe);
  EXPECT_EQ(notified, 0);
  EXPECT_TRUE(users().publicCached(pepe).has_value());

  // Server failures reach the caller; no connection is a state error.
  server.setFailing(true);
  EXPECT_THROW(runTask(users().search(QStringLiteral("pa"))), ApiError);
  server.setFailing(false);
  Profile& offline = profile();
  try {
    runTask(offline->users().search(QStringLiteral("pa")));
    ADD_FAILURE() << "searched without a server";
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), QStringLiteral("Нет соединения с сервером"));
  }
}

TEST_F(UsersModelTest, ByUsernameIgnoresCaseAndLooksInTheCacheFirst) {
  seedUser(QStringLiteral("vera"), QStringLiteral("pw"));
  const qint64 veranda = seedUser(QStringLiteral("veranda"), QStringLiteral("pw"));

  // On the server: the search finds both, the exact name wins.
  const int before = searches();
  auto vera = runTask(users().byUsername(QStringLiteral(" @VERA ")));
  ASSERT_TRUE(vera.has_value());
  EXPECT_EQ(vera->username, QStringLiteral("vera"));
  EXPECT_EQ(searches(), before + 1);
  EXPECT_EQ(server.requests().back().query.queryItemValue(QStringLiteral("q")), QStringLiteral("vera"));

  // Both are cached now: no more requests, whatever the case.
  EXPECT_EQ(runTask(users().byUsername(QStringLiteral("Veranda")))->id, veranda);
  EXPECT_EQ(runTask(users().byUsername(QStringLiteral("vera")))->id, vera->id);
  runTask(users().get(petr));
  EXPECT_EQ(runTask(users().byUsername(QStringLiteral("petr")))->id, petr);
  EXPECT_EQ(searches(), before + 1);

  // A name the server only holds as part of others: nothing.
  EXPECT_FALSE(runTask(users().byUsername(QStringLiteral("ver"))).has_value());
  EXPECT_EQ(searches(), before + 2);
}

TEST_F(UsersModelTest, PresenceAndProfileChanges) {
  int notified = 0;
  QObject::connect(&users(), &UsersModel::changed, [&] { ++notified; });

  // Presence of a user never loaded is ignored.
  users().onPresence(petr, true, 1000);
  EXPECT_FALSE(users().publicCached(petr).has_value());
  EXPECT_EQ(notified, 0);

  // A later profile starts with the presence it carries.
  UserPublic profile = *runTask(users().get(petr));
  EXPECT_FALSE(profile.online);
  notified = 0;
  users().onPresence(petr, true, 1000);
  EXPECT_TRUE(users().publicCached(petr)->online);
  EXPECT_EQ(users().publicCached(petr)->lastSeenAt, 1000);
  users().onPresence(petr, false, std::nullopt);  // no time given: the last one stays
  EXPECT_FALSE(users().publicCached(petr)->online);
  EXPECT_EQ(users().publicCached(petr)->lastSeenAt, 1000);
  users().onPresence(petr, true, std::nullopt);
  EXPECT_EQ(notified, 3);

  // A profile update keeps the current online flag and takes the new last-seen time.
  profile.displayName = QStringLiteral("Пётр");
  profile.online = false;
  profile.lastSeenAt = 2000;
  users().onUser(profile);
  EXPECT_EQ(notified, 4);
  const UserPublic stored = *users().publicCached(petr);
  EXPECT_EQ(stored.displayName, QStringLiteral("Пётр"));
  EXPECT_TRUE(stored.online);
  EXPECT_EQ(stored.lastSeenAt, 2000);

  // A profile of a user not cached is stored as it came.
  UserPublic fresh;
  fresh.id = 4242;
  fresh.username = QStringLiteral("fresh");
  fresh.online = true;
  users().onUser(fresh);
  EXPECT_TRUE(users().publicCached(4242)->online);

  // put stores quietly, putAll notifies once; clear empties and notifies.
  notified = 0;
  UserPublic quiet = fresh;
  quiet.id = 4343;
  users().put(quiet);
  EXPECT_EQ(notified, 0);
  users().putAll({fresh, quiet});
  EXPECT_EQ(notified, 1);
  users().clear();
  EXPECT_EQ(notified, 2);
  EXPECT_FALSE(users().publicCached(petr).has_value());
  EXPECT_FALSE(users().cached(4242).has_value());
}

}  // namespace
}  // namespace pelk::testing
