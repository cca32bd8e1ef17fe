#pragma once
// Clients of the chats tests: each a whole client session (own preferences in a temporary
// folder, own secure storage) with its chats model, against one test server.
#include <QTemporaryDir>
#include <memory>

#include <gtest/gtest.h>

#include "data/prefs.h"
#include "media/media_service.h"
#include "platform/pref_store.h"
#include "platform/secure_storage.h"
#include "run_task.h"
#include "server_accounts.h"
#include "server_chats.h"
#include "state/chats_model.h"
#include "state/client.h"
#include "state/e2e_model.h"
#include "state/groups_model.h"
#include "state/users_model.h"
#include "test_server.h"

namespace pelk::test {

// One installation of the program: its folder and secure storage outlive restarts.
struct Profile {
  QTemporaryDir dir;
  std::shared_ptr<FakeSecureStorage> secure = std::make_shared<FakeSecureStorage>();
};

struct ChatClient {
  explicit ChatClient(Profile& profile) : folder(profile.dir.path()) {
    auto store = PrefStore::open(profile.dir.filePath(QStringLiteral("prefs.json")));
    prefs = std::make_shared<Prefs>(store);
    client = std::make_unique<PelkClient>(prefs, std::nullopt, profile.secure);
    auto model = std::make_unique<ChatsModel>(*client);
    chats = model.get();
    client->setChats(std::move(model));
  }
  // Signed in with a running engine and a loaded chat list.
  void waitReady() {
    ASSERT_TRUE(testing::waitUntil([&] { return client->e2e().ready() && chats->loaded(); }, 30000));
  }
  qint64 id() const { return client->ownId(); }
  // Groups: a groups model the session owns, over this chats model.
  GroupsModel& withGroups() {
    auto model = std::make_unique<GroupsModel>(*client, chats);
    GroupsModel& out = *model;
    client->setGroups(std::move(model));
    return out;
  }
  // Attachments: a media service of this session with its caches in the profile's folder.
  MediaService& withMedia() {
    ChatClient* owner = this;
    MediaAccount account;
    account.api = [owner] { return owner->client ? owner->client->apiOrNull() : nullptr; };
    account.server = [owner] { return owner->client ? owner->client->server() : QString(); };
    account.userId = [owner] { return owner->client ? owner->client->ownId() : qint64(0); };
    account.prefs = prefs;
    account.baseDir = folder + QStringLiteral("/media");
    media = std::make_unique<MediaService>(account);
    chats->setMediaService(media.get());
    return *media;
  }
  // Stops the session and lets its pending work end before the objects go.
  void close() {
    if (!client) return;
    try {
      testing::runTask(client->logout(false));
    } catch (...) {
    }
    testing::spin(50);
    client.reset();
    testing::spin(20);
  }

  QString folder;
  std::shared_ptr<Prefs> prefs;
  std::unique_ptr<MediaService> media;  // outlives the session that uses it
  std::unique_ptr<PelkClient> client;
  ChatsModel* chats = nullptr;
};

class ChatsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start());
  }
  QString url() const { return server.baseUrl().toString(); }
  testserver::Chats& area() { return server.area<testserver::Chats>(); }

  std::unique_ptr<ChatClient> signUp(Profile& profile, const QString& name) {
    auto c = std::make_unique<ChatClient>(profile);
    testing::runTask(c->client->registerAccount(url(), name, name + QStringLiteral(" display"), kPassword));
    c->waitReady();
    return c;
  }
  std::unique_ptr<ChatClient> signIn(Profile& profile, const QString& name) {
    auto c = std::make_unique<ChatClient>(profile);
    auto code = testing::runTask(c->client->login(url(), name, kPassword));
    EXPECT_FALSE(code.has_value());
    c->waitReady();
    return c;
  }
  // A restarted program over the same profile: the session is restored.
  std::unique_ptr<ChatClient> restart(Profile& profile) {
    auto c = std::make_unique<ChatClient>(profile);
    testing::runTask(c->client->restore());
    c->waitReady();
    return c;
  }

  // Texts of the messages of a thread, in order.
  static QStringList texts(ChatsModel& m, qint64 chatId) {
    QStringList out;
    for (const auto& msg : m.thread(chatId).messages) {
      out << (msg->content ? msg->content->text() : QStringLiteral("<") + msg->error.value_or(QString()) + QLatin1Char('>'));
    }
    return out;
  }

  static constexpr const char* kPassword = "correct horse battery";
  testserver::TestServer server;
};

// Alice and Bob with a direct chat; the threads are not opened yet.
class TwoClients : public ChatsFixture {
 protected:
  void SetUp() override {
    ChatsFixture::SetUp();
    a = signUp(pa, QStringLiteral("alice"));
    b = signUp(pb, peerName);
    auto bob = testing::runTask(a->client->users().get(b->id()));
    ASSERT_TRUE(bob);
    chat = testing::runTask(a->chats->openDirect(*bob));
    ASSERT_TRUE(testing::waitUntil([&] { return b->chats->byId(chat).has_value(); }));
  }
  void TearDown() override {
    if (a) a->close();
    if (b) b->close();
  }
  void openBoth() {
    testing::runTask(a->chats->openThread(chat));
    testing::runTask(b->chats->openThread(chat));
  }
  // Server ids of a thread, in order.
  std::vector<qint64> ids(ChatsModel& m) {
    std::vector<qint64> out;
    for (const auto& msg : m.thread(chat).messages) out.push_back(msg->id);
    return out;
  }

  QString peerName = QStringLiteral("bob");  // Bob's username
  Profile pa, pb;
  std::unique_ptr<ChatClient> a, b;
  qint64 chat = 0;
};

}  // namespace pelk::test
