/*
 * Tests how signed-in sessions are kept: the JSON form of a session, the session store and the
 * account book, over secure storage that works, fails or holds damaged records, and the separation
 * of profiles that share one system storage. A second store or book over the same fake storage
 * stands for the next start, since it begins without a memory copy. The last fixture drives
 * PictureBusy with a fake clock. Tasks go through runTask, so the steps of a test happen in the
 * order written.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gmock/gmock.h>

#include "data/account_book.h"
#include "data/picture_busy.h"
#include "data/session_store.h"
#include "log.h"
#include "run_task.h"

namespace pelk {
namespace {

using testing::runTask;

// Builds a session whose name and key follow from userId: 9 gives "user9" and 32 bytes of value 9.
// The token is "tok" unless given, and the log test searches for that text.
SavedSession session(const QString& server, qint64 userId, const QString& token = QStringLiteral("tok")) {
  return SavedSession{server, token, userId, QStringLiteral("user%1").arg(userId), QByteArray(32, char(userId))};
}

// Captures the debug log of a test.
class LogCapture {
 public:
  LogCapture() {
    // The sink holds a pointer to this object, so the destructor has to take it away before lines
    // is gone.
    setLogSink([this](const QString& line) { lines << line; });
  }
  ~LogCapture() { setLogSink({}); }
  QStringList lines;
};

TEST(SavedSessionTest, JsonRoundTripAndStrictShape) {
  const SavedSession s = session(QStringLiteral("https://a.example"), 9);
  const Json json = s.toJson();
  EXPECT_EQ(json.dump(), Json({{"server", "https://a.example"},
                               {"token", "tok"},
                               {"userId", 9},
                               {"username", "user9"},
                               {"vaultKey", ss(b64e(QByteArray(32, 9)))}})
                             .dump());
  const SavedSession back = SavedSession::fromJson(json);
  EXPECT_EQ(back.vaultKey, s.vaultKey);
  EXPECT_EQ(back.userId, 9);
  for (const char* key : {"server", "token", "userId", "username", "vaultKey"}) {
    // Each round starts from the good record and spoils one field, so a throw can come only from
    // that field. userId gets the text "9", the others the number 5.
    Json broken = json;
    broken[key] = key == std::string("userId") ? Json("9") : Json(5);
    EXPECT_THROW(SavedSession::fromJson(broken), FormatError) << key;
  }
  Json badKey = json;
  badKey["vaultKey"] = "not base64!";
  EXPECT_THROW(SavedSession::fromJson(badKey), FormatError);
}

class SessionStoreTest : public ::testing::Test {
 protected:
  FakeSecureStorage storage;
  SessionStore store{storage};
};

TEST_F(SessionStoreTest, SavesLoadsAndClears) {
  EXPECT_EQ(runTask(store.load()), std::nullopt);
  runTask(store.save(session(QStringLiteral("https://a.example"), 1)));
  EXPECT_TRUE(storage.values().contains(SessionStore::key));
  SessionStore fresh(storage);  // the next start
  EXPECT_EQ(runTask(fresh.load())->token, "tok");
  runTask(store.clear());
  EXPECT_FALSE(storage.values().contains(SessionStore::key));
  EXPECT_EQ(runTask(store.load()), std::nullopt);
}

TEST_F(SessionStoreTest, FailingStorageFallsBackToMemory) {
  LogCapture log;
  storage.setFailing(true);
  runTask(store.save(session(QStringLiteral("https://a.example"), 1)));
  // A failed write is reported with one log line instead of an exception, and the line must not
  // carry the token.
  ASSERT_EQ(log.lines.size(), 1);
  EXPECT_TRUE(log.lines[0].startsWith("Защищённое хранилище недоступно: "));
  EXPECT_FALSE(log.lines[0].contains("tok"));
  // Reading fails as well, so this is the copy that save() put in memory; a new store has none and
  // gives nullopt.
  EXPECT_EQ(runTask(store.load())->userId, 1);
  SessionStore nextStart(storage);
  EXPECT_EQ(runTask(nextStart.load()), std::nullopt);
}

TEST_F(SessionStoreTest, DamagedRecordLoadsAsTheMemoryCopy) {
  // This parses as JSON but has a number for server; with no copy in memory the result is nullopt.
  storage.values().insert(SessionStore::key, QStringLiteral("{\"server\": 1}"));
  EXPECT_EQ(runTask(store.load()), std::nullopt);
  runTask(store.save(session(QStringLiteral("https://a.example"), 3)));
  storage.values().insert(SessionStore::key, QStringLiteral("[not json"));
  EXPECT_EQ(runTask(store.load())->userId, 3);
}

class AccountBookTest : public ::testing::Test {
 protected:
  std::shared_ptr<Prefs> open() { return runTask(Prefs::open(dir.filePath(QStringLiteral("prefs.json")))); }

  QTemporaryDir dir;
  FakeSecureStorage storage;
  // Member order matters: open() needs dir, and book is built from both storage and prefs.
  std::shared_ptr<Prefs> prefs = open();
  AccountBook book{storage, *prefs};
};

TEST_F(AccountBookTest, UpsertReplacesTheSameAccountInPlace) {
  runTask(book.upsert(session(QStringLiteral("https://a.example"), 1)));
  runTask(book.upsert(session(QStringLiteral("https://b.example"), 1)));
  runTask(book.upsert(session(QStringLiteral("a.example/"), 1, QStringLiteral("new"))));
  AccountBook fresh(storage, *prefs);
  const auto list = runTask(fresh.list());
  ASSERT_EQ(list.size(), 2);
  EXPECT_EQ(list[0].server, "https://a.example");
  EXPECT_EQ(list[0].token, "new");
  EXPECT_EQ(list[1].server, "https://b.example");

  runTask(book.remove(QStringLiteral("https://c.example"), 1));  // not saved: unchanged
  EXPECT_EQ(runTask(fresh.list()).size(), 2);
  runTask(book.remove(QStringLiteral("https://a.example///"), 1));
  EXPECT_EQ(runTask(fresh.list()).size(), 1);
}

TEST_F(AccountBookTest, StoredListsAreReadLeniently) {
  EXPECT_TRUE(AccountBook::decodeAccounts(QStringLiteral("{\"a\":1}")).isEmpty());
  // Of these four entries the number 5 and the object with a numeric server are dropped, and the
  // two sessions stay.
  Json list = Json::array({session(QStringLiteral("https://a.example"), 1).toJson(), 5, Json{{"server", 1}},
                           session(QStringLiteral("https://b.example"), 2).toJson()});
  EXPECT_EQ(AccountBook::decodeAccounts(qs(list.dump())).size(), 2);
  EXPECT_EQ(AccountBook::decodeServers(QStringLiteral(R"(["a.example", " ", "https://a.example/", 3, "http://b:1"])")),
            QStringList({"https://a.example", "http://b:1"}));
}

TEST_F(AccountBookTest, RememberServerSetsTheServerOnlyWithoutAnAccount) {
  runTask(book.upsert(session(QStringLiteral("https://a.example"), 1)));
  runTask(prefs->setServer(QStringLiteral("https://start.example")));
  runTask(book.rememberServer(QStringLiteral("a.example/")));
  EXPECT_EQ(prefs->server(), "https://start.example");
  // No account is saved for b.example, so it becomes the server; a.example had one, which left the
  // start server in place.
  runTask(book.rememberServer(QStringLiteral("b.example")));
  EXPECT_EQ(prefs->server(), "https://b.example");
  runTask(book.rememberServer(QStringLiteral("https://b.example")));
  EXPECT_EQ(runTask(book.servers()), QStringList({"https://a.example", "https://b.example"}));
  EXPECT_EQ(open()->servers(), prefs->servers());
}

TEST_F(AccountBookTest, FailingStorageKeepsTheMemoryCopy) {
  LogCapture log;
  runTask(book.upsert(session(QStringLiteral("https://a.example"), 1)));
  storage.setFailing(true);
  // The write fails, yet the list must hold both the account stored earlier and this one.
  runTask(book.upsert(session(QStringLiteral("https://b.example"), 2)));
  EXPECT_EQ(runTask(book.list()).size(), 2);
  // Reading the copy leaves it in place for the next read and the next change.
  EXPECT_EQ(runTask(book.list()).size(), 2);
  runTask(book.upsert(session(QStringLiteral("https://c.example"), 3)));
  EXPECT_EQ(runTask(book.list()).size(), 3);
  EXPECT_FALSE(log.lines.isEmpty());
  for (const QString& line : log.lines) EXPECT_TRUE(line.startsWith("Защищённое хранилище недоступно: "));
}

// Profiles of one user share the system's secure storage: each keeps its secrets under keys
// of its own, and only the default profile takes over what was kept under the bare keys.
class ProfileSecretsTest : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  std::shared_ptr<FakeSecureStorage> system = std::make_shared<FakeSecureStorage>();
  std::shared_ptr<Prefs> prefs = runTask(Prefs::open(dir.filePath(QStringLiteral("prefs.json"))));
};

TEST_F(ProfileSecretsTest, OnlyTheDefaultProfileTakesOverTheBareKeysAndOnlyOnce) {
  const SavedSession old = session(QStringLiteral("https://a.example"), 1, QStringLiteral("old"));
  system->values().insert(QString::fromLatin1(SessionStore::key), qs(old.toJson().dump()));
  system->values().insert(QString::fromLatin1(AccountBook::accountsKey), qs(Json::array({old.toJson()}).dump()));
  ProfileSecureStorage chosen(system, dir.filePath(QStringLiteral("second")), false);
  ProfileSecureStorage primary(system, dir.filePath(QStringLiteral("default")), true);
  ASSERT_FALSE(chosen.profileId().isEmpty());
  ASSERT_NE(chosen.profileId(), primary.profileId());

  // A chosen profile sees nothing of them and leaves them alone.
  EXPECT_FALSE(runTask(SessionStore(chosen).load()).has_value());
  EXPECT_TRUE(runTask(AccountBook(chosen, *prefs).list()).isEmpty());
  EXPECT_EQ(system->values().size(), 2);

  // The default profile takes them over: they move to its keys.
  EXPECT_EQ(runTask(SessionStore(primary).load())->token, QStringLiteral("old"));
  EXPECT_EQ(runTask(AccountBook(primary, *prefs).list()).size(), 1);
  QStringList kept = system->values().keys();
  kept.sort();
  // Comparing the full key list shows both that the profile's keys exist and that the bare ones
  // are gone.
  EXPECT_EQ(kept, QStringList({primary.keyFor(QString::fromLatin1(AccountBook::accountsKey)),
                               primary.keyFor(QString::fromLatin1(SessionStore::key))}));

  // From then on each profile has its own, and signing out of one leaves the other's.
  SessionStore second(chosen);
  runTask(second.save(session(QStringLiteral("https://b.example"), 2)));
  runTask(AccountBook(chosen, *prefs).upsert(session(QStringLiteral("https://b.example"), 2)));
  runTask(SessionStore(primary).clear());
  EXPECT_FALSE(runTask(SessionStore(primary).load()).has_value());
  EXPECT_EQ(runTask(SessionStore(chosen).load())->userId, 2);
  // Clearing the session leaves the account list alone, as that is a record under another key.
  EXPECT_EQ(runTask(AccountBook(primary, *prefs).list()).front().userId, 1);
  EXPECT_EQ(runTask(AccountBook(chosen, *prefs).list()).front().userId, 2);
  // A bare key written again by an older version after the takeover goes with the sign-out.
  system->values().insert(QString::fromLatin1(SessionStore::key), qs(old.toJson().dump()));
  // The default profile has no session of its own at this point, but clearing must still reach the
  // bare entry.
  runTask(SessionStore(primary).clear());
  EXPECT_FALSE(system->values().contains(QString::fromLatin1(SessionStore::key)));
}

TEST_F(ProfileSecretsTest, TheProfileIdIsMadeOncePrivateAndWithoutOneNothingIsKept) {
  const QString folder = dir.filePath(QStringLiteral("profile"));
  const QString id = ProfileSecureStorage::idIn(folder);
  EXPECT_EQ(id.size(), 32);
  const QFileInfo file(QDir(folder).filePath(QStringLiteral("profile.id")));
  const auto user = QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser;
  // Qt can report User flags beside the Owner flags, so they are masked out; what remains must be
  // read and write for the owner, with nothing for group or others.
  EXPECT_EQ(file.permissions() & ~user, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  EXPECT_EQ(ProfileSecureStorage::idIn(folder), id);
  // A damaged id is made anew.
  QFile damaged(file.filePath());
  ASSERT_TRUE(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
  damaged.write("../../x");
  damaged.close();
  const QString fresh = ProfileSecureStorage::idIn(folder);
  EXPECT_EQ(fresh.size(), 32);
  EXPECT_NE(fresh, id);

  // A profile whose id cannot be kept keeps no secret anywhere: the session lives in memory.
  QFile blocker(dir.filePath(QStringLiteral("blocked")));
  // A plain file stands where the parent folder should be, so "blocked/profile" cannot be created.
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  ProfileSecureStorage none(system, dir.filePath(QStringLiteral("blocked/profile")), true);
  EXPECT_TRUE(none.profileId().isEmpty());
  LogCapture log;
  SessionStore store(none);
  runTask(store.save(session(QStringLiteral("https://a.example"), 1)));
  EXPECT_EQ(runTask(store.load())->userId, 1);
  EXPECT_TRUE(system->values().isEmpty());
  // The one line comes from save(); load() falls back to memory without logging.
  ASSERT_EQ(log.lines.size(), 1);
  EXPECT_TRUE(log.lines[0].startsWith(QStringLiteral("Защищённое хранилище недоступно: ")));
}

class PictureBusyTest : public ::testing::Test {
 protected:
  void SetUp() override { QObject::connect(&busy, &PictureBusy::changed, [this] { ++notified; }); }
  FakeClock clock;
  // Declared between clock and busy, so that busy and its timer are built and destroyed while the
  // fake clock is in place.
  ScopedClock scoped{clock};
  PictureBusy busy;
  int notified = 0;
};

TEST_F(PictureBusyTest, ProgressNotifiesInSteps) {
  busy.start(QStringLiteral("avatar"));
  EXPECT_EQ(busy.progress(), -1);
  notified = 0;
  // The first report counts whatever its value. 0.11 and 0.115 lie 0.01 and 0.015 above it and are
  // dropped. Steps are measured from the last accepted value, 0.10, so small ones add up until
  // 0.13 passes.
  for (double v : {0.10, 0.11, 0.115}) busy.setProgress(v);
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(busy.progress(), 0.10);
  busy.setProgress(0.13);
  EXPECT_EQ(notified, 2);
  busy.setProgress(0.99);
  // This is only 0.01 above 0.99, but completion is not held to the step, which makes four
  // notifications.
  busy.setProgress(1.0);
  EXPECT_EQ(notified, 4);
  busy.finish();
  EXPECT_EQ(busy.target(), std::nullopt);
  notified = 0;
  busy.setProgress(0.5);
  EXPECT_EQ(notified, 0);
}

TEST_F(PictureBusyTest, FailureTextLastsSixSecondsFromTheLastFailure) {
  busy.start(QStringLiteral("cover"));
  busy.fail(QStringLiteral("первая"));
  clock.advance(4000);
  busy.fail(QStringLiteral("вторая"));
  // The clock now stands 9999 ms after the first failure. That one's 6000 ms ran out long ago and
  // must not have cleared the second text, which came at 4000 and lasts until 10000.
  clock.advance(5999);
  EXPECT_EQ(busy.message(), "вторая");
  clock.advance(1);
  EXPECT_EQ(busy.message(), std::nullopt);

  busy.fail(QStringLiteral("третья"));
  busy.start(QStringLiteral("avatar"));
  EXPECT_EQ(busy.message(), std::nullopt);
  // Starting an upload removed the text itself and stopped the timer, so nothing is left waiting.
  EXPECT_EQ(clock.pending(), 0);
}

}  // namespace
}  // namespace pelk
