// The running client session on virtual time: the 10 s HTTP catch-up while the realtime
// channel is down or the first load failed, and realtime frames reaching their models
// through the real WebSocket of the test server.
#include "client_fixture.h"
#include "state/chat_folders_model.h"
#include "state/chats_model.h"
#include "state/runtime_config_model.h"
#include "state/stickers_model.h"

namespace pelk::testing {
namespace {

class ClientConnectionTest : public ClockedClientFixture {
 public:
  // Gives the client the chats, stickers and folders models, as the program does.
  static void addModels(Profile& p) {
    p->setChats(std::make_unique<ChatsModel>(*p.client));
    p->setStickers(std::make_unique<StickersModel>(*p.client));
    p->setFolders(std::make_unique<ChatFoldersModel>(*p.client));
  }
  // Signed in (with the models unless told otherwise), the first load done and the
  // channel's first hello handled.
  Profile& settled(const QString& name, bool models = true) {
    seedUser(name, QStringLiteral("pw"));
    Profile& p = profile();
    if (models) addModels(p);
    signIn(p, name, QStringLiteral("pw"));
    EXPECT_TRUE(waitUntil([&] {
      return (!p->chats() || p->chats()->loaded()) && p->httpSynced() && p->connection() == RealtimeState::online;
    }));
    spin(50);
    return p;
  }
  int chatLists() const { return requestCount("GET", QStringLiteral("/api/chats")); }
  int profileLoads() const { return requestCount("GET", QStringLiteral("/api/me")); }
  int blobLoads(const QString& name) const { return requestCount("GET", QStringLiteral("/api/me/blobs/") + name); }
};

TEST_F(ClientConnectionTest, CatchUpEveryTenSecondsWhileTheChannelIsDown) {
  Profile& p = settled(QStringLiteral("lena"));
  server.setSilent(true);  // reconnections never get their hello
  server.dropChannels();
  ASSERT_TRUE(waitUntil([&] { return p->connection() != RealtimeState::online; }));

  // Failing and succeeding catch-ups in turn, each 10 s after the end of the last one.
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    const bool failing = round % 2 == 1;
    server.setFailing(failing);
    const int before = chatLists();
    clock.advance(PelkClient::kCatchUpMs - 1);
    spin(30);
    EXPECT_EQ(chatLists(), before);
    clock.advance(1);
    ASSERT_TRUE(waitUntil([&] { return chatLists() == before + 1 && p->httpSynced() == !failing; }));
    // Once the chats are open a failed catch-up does not show an error.
    EXPECT_FALSE(p->loadError().has_value());
  }

  // Back on line: the reconnection's hello runs a catch-up at once, and then none is due.
  server.setSilent(false);
  server.dropChannels();
  ASSERT_TRUE(waitUntil([&] { return p->connection() == RealtimeState::offline; }));
  const int before = chatLists();
  p->realtime()->kick();
  ASSERT_TRUE(waitUntil([&] { return p->connection() == RealtimeState::online && chatLists() == before + 1; }));
  spin(50);
  clock.advance(PelkClient::kCatchUpMs * 3 / 2);
  spin(50);
  EXPECT_EQ(chatLists(), before + 1);
  EXPECT_TRUE(p->httpSynced());
}

TEST_F(ClientConnectionTest, FailedFirstLoadShowsTheServerMessageAndIsRetriedEveryTenSeconds) {
  Profile& p = settled(QStringLiteral("mila"), false);
  p.restart();
  addModels(p);
  server.setSilent(true);
  server.setFailing(true);
  runTask(p->restore());
  EXPECT_EQ(p->status(), AuthStatus::loggedIn);
  EXPECT_EQ(p->loadError(), QStringLiteral("Сбой сервера"));
  EXPECT_FALSE(p->httpSynced());
  EXPECT_EQ(runTask(p->accounts().list()).size(), 1);

  int notified = 0;
  QObject::connect(p.client.get(), &PelkClient::changed, [&] { ++notified; });
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const int loads = profileLoads();
    clock.advance(PelkClient::kCatchUpMs - 1);
    spin(30);
    EXPECT_EQ(profileLoads(), loads);
    // The channel's own timers fall due before this step; the catch-up ends with a notice.
    const int before = notified;
    clock.advance(1);
    ASSERT_TRUE(waitUntil([&] { return profileLoads() == loads + 1 && notified > before; }));
    EXPECT_EQ(p->loadError(), QStringLiteral("Сбой сервера"));
    EXPECT_FALSE(p->e2e().ready());
  }

  // The server recovers: the next catch-up is a full load that clears the error.
  server.setFailing(false);
  clock.advance(PelkClient::kCatchUpMs);
  ASSERT_TRUE(waitUntil([&] { return p->httpSynced(); }));
  EXPECT_FALSE(p->loadError().has_value());
  EXPECT_TRUE(p->e2e().ready());
  EXPECT_TRUE(p->chats()->loaded());
}

TEST_F(ClientConnectionTest, HelloPresenceAndUserFrames) {
  const qint64 petr = seedUser(QStringLiteral("petr"), QStringLiteral("pw"));
  seedUser(QStringLiteral("nina"), QStringLiteral("pw"));
  accounts().byName(QStringLiteral("nina"))->email = QStringLiteral("nina@example.org");
  Profile& p = settled(QStringLiteral("nina"));
  const qint64 nina = p->ownId();
  ASSERT_TRUE(runTask(p->users().get(petr)).has_value());

  // A later hello of the same channel: profile, clock offset, and a catch-up.
  Json me = accounts().meJson(accounts().users.at(nina));
  me["user"]["displayName"] = "Нина из приветствия";
  const int lists = chatLists();
  server.sendFrame(Json{{"t", "hello"}, {"me", me}, {"now", clock.nowMs() - 90000}}, nina);
  ASSERT_TRUE(waitUntil([&] { return chatLists() == lists + 1; }));
  EXPECT_EQ(p->clockOffsetMs(), 90000);
  EXPECT_EQ(p->me()->user.displayName, QStringLiteral("Нина из приветствия"));

  // Presence: of a cached user it is kept, of an unknown one ignored.
  server.sendFrame(Json{{"t", "presence"}, {"userId", 9999}, {"online", true}}, nina);
  server.sendFrame(Json{{"t", "presence"}, {"userId", petr}, {"online", true}, {"lastSeenAt", 1234}}, nina);
  ASSERT_TRUE(waitUntil([&] { return p->users().publicCached(petr)->online; }));
  EXPECT_EQ(p->users().publicCached(petr)->lastSeenAt, 1234);
  EXPECT_FALSE(p->users().publicCached(9999).has_value());

  // Another user's profile: stored with the presence kept, its identity noted by the engine;
  // a second identity counts as a change.
  int e2eNotes = 0;
  QObject::connect(&p->e2e(), &E2eModel::changed, [&] { ++e2eNotes; });
  Json peer = accounts().publicJson(accounts().users.at(petr), false);
  peer["displayName"] = "Пётр";
  peer["identity"] = ss(AccountVault::generate().identity().publicIdentity().base64String());
  server.sendFrame(Json{{"t", "user"}, {"user", peer}}, nina);
  ASSERT_TRUE(waitUntil([&] { return p->users().publicCached(petr)->displayName == QStringLiteral("Пётр"); }));
  EXPECT_TRUE(p->users().publicCached(petr)->online);
  peer["identity"] = ss(AccountVault::generate().identity().publicIdentity().base64String());
  server.sendFrame(Json{{"t", "user"}, {"user", peer}}, nina);
  ASSERT_TRUE(waitUntil([&] { return p->e2e().engine()->identityChangedAt(petr).has_value(); }));
  EXPECT_EQ(p->e2e().engine()->identityChangedAt(petr), clock.nowMs());
  EXPECT_EQ(e2eNotes, 1);

  // The own profile: the e-mail fields stay.
  Json own = accounts().publicJson(accounts().users.at(nina), true);
  own["displayName"] = "Нина";
  server.sendFrame(Json{{"t", "user"}, {"user", own}}, nina);
  ASSERT_TRUE(waitUntil([&] { return p->me()->user.displayName == QStringLiteral("Нина"); }));
  EXPECT_EQ(p->me()->email, QStringLiteral("nina@example.org"));
  EXPECT_TRUE(p->me()->emailVerified);
  EXPECT_EQ(p->users().publicCached(nina)->displayName, QStringLiteral("Нина"));
}

TEST_F(ClientConnectionTest, RuntimeConfigAndUserBlobFrames) {
  Profile& p = settled(QStringLiteral("olga"));
  const qint64 olga = p->ownId();
  const QString config = QStringLiteral("/api/client-config");
  // A frame whose handling asks the server, to know that the frames before it were handled.
  auto sentinel = [&] {
    const int before = blobLoads(QStringLiteral("chats"));
    server.sendFrame(Json{{"t", "user_blob"}, {"name", "chats"}}, olga);
    ASSERT_TRUE(waitUntil([&] { return blobLoads(QStringLiteral("chats")) == before + 1; }));
    spin(30);
  };

  // A new revision is fetched; the revision held is not; a frame without one counts as 0.
  accounts().clientConfig = runtimeConfigText(4);
  accounts().clientConfigRevision = 4;
  server.sendFrame(Json{{"t", "runtime_config"}, {"revision", 4}}, olga);
  ASSERT_TRUE(waitUntil([&] { return p->runtime().config().revision() == 4; }));
  EXPECT_EQ(requestCount("GET", config), 1);
  server.sendFrame(Json{{"t", "runtime_config"}, {"revision", 4}}, olga);
  sentinel();
  EXPECT_EQ(requestCount("GET", config), 1);
  server.sendFrame(Json{{"t", "runtime_config"}}, olga);
  ASSERT_TRUE(waitUntil([&] { return requestCount("GET", config) == 2; }));

  // User blobs: the stickers and the chat folders reload; other names are ignored.
  ASSERT_TRUE(waitUntil([&] { return blobLoads(QStringLiteral("stickers")) >= 1; }));
  spin(30);
  const int stickers = blobLoads(QStringLiteral("stickers"));
  server.sendFrame(Json{{"t", "user_blob"}, {"name", "stickers"}}, olga);
  ASSERT_TRUE(waitUntil([&] { return blobLoads(QStringLiteral("stickers")) == stickers + 1; }));
  const int folders = blobLoads(QStringLiteral("chats"));
  server.sendFrame(Json{{"t", "user_blob"}, {"name", "themes"}}, olga);
  sentinel();
  EXPECT_EQ(blobLoads(QStringLiteral("chats")), folders + 1);
  EXPECT_EQ(blobLoads(QStringLiteral("stickers")), stickers + 1);
  EXPECT_EQ(blobLoads(QStringLiteral("themes")), 0);
}

// A sealed document load answered only after its model (or the whole client) is gone.
struct LateBlob {
  const char* name;  // the user blob whose reload stalls
  bool wholeClient;  // the client goes; otherwise only the model is replaced
};

class ClientLateBlobTest : public ClientConnectionTest, public ::testing::WithParamInterface<LateBlob> {};

TEST_P(ClientLateBlobTest, AnAnswerAfterTheModelIsGoneTouchesNothing) {
  const LateBlob c = GetParam();
  const QString name = QString::fromLatin1(c.name);
  Profile& p = settled(QStringLiteral("vera"));
  const qint64 vera = p->ownId();
  ASSERT_TRUE(waitUntil([&] { return blobLoads(QStringLiteral("stickers")) >= 1 && blobLoads(QStringLiteral("chats")) >= 1; }));
  spin(30);
  server.setStalled(true);
  server.sendFrame(Json{{"t", "user_blob"}, {"name", c.name}}, vera);
  ASSERT_TRUE(waitUntil([&] { return server.stalledCount() >= 1; }));
  if (c.wholeClient) {
    p.client.reset();
  } else if (name == QLatin1String("stickers")) {
    p->setStickers(nullptr);
  } else {
    p->setFolders(nullptr);
  }
  server.setStalled(false);
  spin(100);
  if (!c.wholeClient) {
    // The client runs on without the model.
    const int lists = chatLists();
    server.sendFrame(Json{{"t", "hello"}}, vera);
    ASSERT_TRUE(waitUntil([&] { return chatLists() == lists + 1; }));
    EXPECT_TRUE(p->httpSynced());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientLateBlobTest,
                         ::testing::Values(LateBlob{"stickers", true}, LateBlob{"chats", true},
                                           LateBlob{"stickers", false}, LateBlob{"chats", false}),
                         [](const auto& info) {
                           return std::string(info.param.name) + (info.param.wholeClient ? "Client" : "Model");
                         });

}  // namespace
}  // namespace pelk::testing
