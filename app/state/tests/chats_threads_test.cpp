// Threads keep their order and look-ups without scans, and a thread off screen lets its older
// pages go: they come back through paging, and nothing arriving meanwhile is lost.
#include <optional>

#include "chats_fixture.h"
#include "clock.h"

namespace pelk::test {
namespace {

using pelk::testing::launch;
using pelk::testing::runTask;
using pelk::testing::waitUntil;

ChatMessagePtr msg(qint64 id, const QString& clientId, qint64 sender = 1) {
  return std::make_shared<ChatMessage>(id, clientId, 9, sender, 0);
}

QStringList order(const ChatThread& t) {
  QStringList out;
  for (const auto& m : t.messages) out << m->clientId;
  return out;
}

TEST(ChatThreadOrder, InsertsKeepTheOrderOfAFullSort) {
  struct Case {
    const char* name;
    std::vector<std::pair<qint64, QString>> added;
    QStringList expected;
  };
  const std::vector<Case> cases = {
      {"ascending", {{1, "a"}, {2, "b"}, {3, "c"}}, {"a", "b", "c"}},
      {"out of order", {{5, "e"}, {2, "b"}, {9, "i"}, {1, "a"}}, {"a", "b", "e", "i"}},
      {"local after every server message", {{0, "l1"}, {7, "g"}, {0, "l2"}, {3, "c"}}, {"c", "g", "l1", "l2"}},
      {"equal ids keep their arrival order", {{4, "x"}, {4, "y"}, {2, "b"}}, {"b", "x", "y"}},
      {"locals only", {{0, "l1"}, {0, "l2"}}, {"l1", "l2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatThread inserted;
    ChatThread sorted;
    for (const auto& [id, clientId] : c.added) {
      inserted.add(msg(id, clientId));
      sorted.messages.push_back(msg(id, clientId));
    }
    sorted.sort();
    EXPECT_EQ(order(inserted), c.expected);
    EXPECT_EQ(order(sorted), c.expected);
  }
}

TEST(ChatThreadOrder, LookUpsFollowAddsRemovalsAndServerIds) {
  ChatThread t;
  auto a = msg(10, "a");
  auto local = msg(0, "l", 2);
  auto other = msg(0, "l", 3);  // the same client id from another sender
  t.add(a);
  t.add(local);
  t.add(other);
  t.add(msg(20, "b"));
  EXPECT_EQ(t.byId(10), a);
  EXPECT_EQ(t.byId(0), local);  // the first local message, as a scan finds it
  EXPECT_EQ(t.byClientId("l", 2), local);
  EXPECT_EQ(t.byClientId("l", 3), other);
  EXPECT_EQ(t.byClientId("l", 4), nullptr);
  EXPECT_EQ(t.firstServerId(), 10);
  EXPECT_EQ(t.lastServerId(), 20);

  // Accepted by the server between the two messages already there.
  t.setServerId(local, 15);
  EXPECT_EQ(order(t), (QStringList{"a", "l", "b", "l"}));
  EXPECT_EQ(t.messages[1], local);
  EXPECT_EQ(t.byId(15), local);
  EXPECT_EQ(t.byClientId("l", 2), local);

  t.remove(a);
  EXPECT_EQ(t.byId(10), nullptr);
  EXPECT_EQ(t.byClientId("a", 1), nullptr);
  EXPECT_EQ(t.firstServerId(), 15);
  t.remove(a);  // gone already: nothing happens
  EXPECT_EQ(t.messages.size(), 3u);

  ChatThread empty;
  EXPECT_EQ(empty.firstServerId(), 0);
  EXPECT_EQ(empty.lastServerId(), 0);
  empty.add(msg(0, "x"));
  EXPECT_EQ(empty.firstServerId(), 0);  // locals only: the oldest page is asked "before" 0
}

// Outlives the sessions, whose timers may point at it until they are gone.
struct TrimClock {
  FakeClock clock;
};

// Alice has sent 120 messages; Bob has paged through all of them, then time runs on the
// virtual clock.
class ChatsTrim : public TrimClock, public TwoClients {
 protected:
  void SetUp() override {
    TwoClients::SetUp();
    if (HasFatalFailure()) return;
    for (int i = 0; i < 120; ++i) {
      sent << QStringLiteral("№%1").arg(i);
      runTask(a->chats->sendText(chat, sent.back()));
    }
    ASSERT_TRUE(waitUntil([&] { return b->chats->byId(chat)->unread == 120; }));
    ChatsModel& bob = *b->chats;
    runTask(bob.openThread(chat));
    while (bob.thread(chat).hasMore) runTask(bob.loadOlder(chat));
    ASSERT_EQ(texts(bob, chat), sent);
    scoped.emplace(clock);
  }

  // Bob looks at the chat, then leaves it, and the delay passes.
  void leave() {
    b->chats->setVisibleChatId(chat);
    b->chats->setVisibleChatId(std::nullopt);
    clock.advance(ChatsModel::kTrimDelayMs);
  }
  void pageToTheOldest() {
    ChatsModel& bob = *b->chats;
    while (bob.thread(chat).hasMore) runTask(bob.loadOlder(chat));
  }
  bool unique(const std::vector<qint64>& ids) {
    std::set<qint64> seen(ids.begin(), ids.end());
    return seen.size() == ids.size() && !seen.count(0);
  }

  QStringList sent;
  std::optional<ScopedClock> scoped;
};

TEST_F(ChatsTrim, ALeftChatKeepsItsNewestPageAndPagesBackToTheOldest) {
  ChatsModel& bob = *b->chats;
  const auto unreadBefore = bob.byId(chat)->unread;
  const auto previewBefore = bob.preview(chat);
  bob.setVisibleChatId(chat);
  bob.setVisibleChatId(std::nullopt);
  clock.advance(ChatsModel::kTrimDelayMs - 1);
  EXPECT_EQ(bob.thread(chat).messages.size(), 120u);
  clock.advance(1);
  EXPECT_EQ(texts(bob, chat), sent.mid(70));
  EXPECT_TRUE(bob.thread(chat).loaded);
  EXPECT_TRUE(bob.thread(chat).hasMore);
  EXPECT_EQ(bob.byId(chat)->unread, unreadBefore);
  EXPECT_EQ(bob.preview(chat), previewBefore);

  runTask(bob.openThread(chat));  // the newest page is there: no request, nothing changes
  EXPECT_EQ(texts(bob, chat), sent.mid(70));
  pageToTheOldest();
  EXPECT_EQ(texts(bob, chat), sent);
  EXPECT_TRUE(unique(ids(bob)));
}

TEST_F(ChatsTrim, TheMessagesLetGoAreFreed) {
  ChatsModel& bob = *b->chats;
  std::vector<std::weak_ptr<ChatMessage>> held;
  for (const ChatMessagePtr& m : bob.thread(chat).messages) held.push_back(m);
  ASSERT_EQ(held.size(), 120u);
  leave();
  for (size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i].expired(), i < 70) << i;
}

TEST_F(ChatsTrim, SwitchingBackWithinTheDelayOrHoldingTheThreadKeepsItWhole) {
  ChatsModel& bob = *b->chats;
  bob.setVisibleChatId(chat);
  bob.setVisibleChatId(std::nullopt);
  clock.advance(ChatsModel::kTrimDelayMs / 2);
  bob.setVisibleChatId(chat);
  clock.advance(ChatsModel::kTrimDelayMs * 2);
  EXPECT_EQ(bob.thread(chat).messages.size(), 120u);

  // A view keeps the thread while the application is in the background.
  auto hold = bob.holdThread(chat);
  bob.setVisibleChatId(std::nullopt);
  clock.advance(ChatsModel::kTrimDelayMs * 2);
  EXPECT_EQ(bob.thread(chat).messages.size(), 120u);
  hold.reset();
  clock.advance(ChatsModel::kTrimDelayMs);
  EXPECT_EQ(bob.thread(chat).messages.size(), 50u);
}

TEST_F(ChatsTrim, AMessageForATrimmedChatIsKept) {
  leave();
  ChatsModel& bob = *b->chats;
  ASSERT_EQ(bob.thread(chat).messages.size(), 50u);
  sent << QStringLiteral("новое");
  runTask(a->chats->sendText(chat, sent.back()));
  ASSERT_TRUE(waitUntil([&] { return texts(bob, chat).size() == 51; }));
  EXPECT_EQ(texts(bob, chat), sent.mid(70));
  pageToTheOldest();
  EXPECT_EQ(texts(bob, chat), sent);
  EXPECT_TRUE(unique(ids(bob)));
}

TEST_F(ChatsTrim, APageLoadInFlightWhenTheChatIsTrimmedIsDroppedAndAskedAgain) {
  ChatsModel& bob = *b->chats;
  leave();
  runTask(bob.loadOlder(chat));  // 100 held again
  ASSERT_EQ(bob.thread(chat).messages.size(), 100u);

  server.setStalled(true);
  auto older = launch(bob.loadOlder(chat));
  // At least: the upload of key records that Bob's reading of the 120 messages scheduled may
  // wait beside the page.
  ASSERT_TRUE(waitUntil([&] { return server.stalledCount() >= 1; }));
  leave();
  EXPECT_EQ(texts(bob, chat), sent.mid(70));
  EXPECT_FALSE(bob.thread(chat).loading);
  server.setStalled(false);
  ASSERT_TRUE(waitUntil([&] { return older->done; }));
  EXPECT_FALSE(older->error);
  EXPECT_EQ(texts(bob, chat), sent.mid(70));  // the old thread's page touched nothing
  pageToTheOldest();
  EXPECT_EQ(texts(bob, chat), sent);
  EXPECT_TRUE(unique(ids(bob)));
}

TEST_F(ChatsTrim, AReconnectionCatchesATrimmedChatUp) {
  ChatsModel& bob = *b->chats;
  leave();
  b->client->realtime()->stop();
  for (int i = 0; i < 3; ++i) {
    sent << QStringLiteral("пропущено %1").arg(i);
    runTask(a->chats->sendText(chat, sent.back()));
  }
  auto catching = launch(bob.catchUp());
  ASSERT_TRUE(waitUntil([&] { return catching->done; }));
  EXPECT_EQ(catching->errorText(), QString());
  EXPECT_EQ(texts(bob, chat), sent.mid(70));
  pageToTheOldest();
  EXPECT_EQ(texts(bob, chat), sent);
  EXPECT_TRUE(unique(ids(bob)));
}

TEST_F(ChatsTrim, NoTrimWhileACatchUpRuns) {
  ChatsModel& bob = *b->chats;
  bob.setVisibleChatId(chat);
  bob.setVisibleChatId(std::nullopt);
  server.setStalled(true);
  auto catching = launch(bob.catchUp());
  ASSERT_TRUE(waitUntil([&] { return server.stalledCount() >= 1; }));  // as above
  clock.advance(ChatsModel::kTrimDelayMs);
  EXPECT_EQ(bob.thread(chat).messages.size(), 120u);
  server.setStalled(false);
  ASSERT_TRUE(waitUntil([&] { return catching->done; }));
  EXPECT_EQ(catching->errorText(), QString());
  clock.advance(ChatsModel::kTrimDelayMs);
  EXPECT_EQ(texts(bob, chat), sent.mid(70));
}

}  // namespace
}  // namespace pelk::test
