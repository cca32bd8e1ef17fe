// Threads loaded page by page: the newest page first, then older pages until none is left,
// and a page whose thread was dropped while it loaded.
#include "chats_fixture.h"

namespace pelk::test {
namespace {

using pelk::testing::launch;
using pelk::testing::runTask;
using pelk::testing::waitUntil;

class ChatsPaging : public TwoClients {
 protected:
  // The "before" of each page request of the chat, in order ("" for the newest page).
  QStringList pagesAsked() const {
    QStringList out;
    const QString path = QStringLiteral("/api/chats/%1/messages").arg(chat);
    for (const auto& r : server.requests()) {
      if (r.method != "GET" || r.path() != path || r.query.hasQueryItem(QStringLiteral("after"))) continue;
      EXPECT_EQ(r.query.queryItemValue(QStringLiteral("limit")), QStringLiteral("50"));
      out << r.query.queryItemValue(QStringLiteral("before"));
    }
    return out;
  }
};

TEST_F(ChatsPaging, OlderPagesFollowTheOldestLoadedMessageUntilNoneIsLeft) {
  QStringList sent;
  for (int i = 0; i < 120; ++i) {
    sent << QStringLiteral("№%1").arg(i);
    runTask(a->chats->sendText(chat, sent.back()));
  }
  ASSERT_TRUE(waitUntil([&] { return b->chats->byId(chat)->unread == 120; }));
  ChatsModel& bob = *b->chats;
  const std::vector<qint64> all = ids(*a->chats);

  runTask(bob.openThread(chat));
  EXPECT_TRUE(bob.thread(chat).loaded);
  EXPECT_TRUE(bob.thread(chat).hasMore);
  EXPECT_EQ(texts(bob, chat), sent.mid(70));

  runTask(bob.loadOlder(chat));
  EXPECT_TRUE(bob.thread(chat).hasMore);
  EXPECT_EQ(texts(bob, chat), sent.mid(20));

  runTask(bob.loadOlder(chat));
  EXPECT_FALSE(bob.thread(chat).hasMore);
  EXPECT_FALSE(bob.thread(chat).loading);
  EXPECT_EQ(texts(bob, chat), sent);
  EXPECT_EQ(ids(bob), all);

  runTask(bob.loadOlder(chat));  // nothing older: no request
  runTask(bob.openThread(chat));  // loaded once: no request
  EXPECT_EQ(pagesAsked(), (QStringList{QString(), QString::number(all[70]), QString::number(all[20])}));
}

TEST_F(ChatsPaging, APageForAThreadDroppedWhileItLoadedTouchesNothing) {
  runTask(a->chats->sendText(chat, QStringLiteral("старое")));
  ASSERT_TRUE(waitUntil([&] { return b->chats->byId(chat)->unread == 1; }));
  ChatsModel& bob = *b->chats;
  server.setStalled(true);
  auto opening = launch(bob.openThread(chat));
  // At least: the upload of key records that Bob's reading scheduled may be held beside the page.
  ASSERT_TRUE(waitUntil([&] { return server.stalledCount() >= 1; }));
  EXPECT_TRUE(bob.thread(chat).loading);

  bob.clear();
  ChatThread& fresh = bob.thread(chat);  // a new thread of the same chat
  EXPECT_FALSE(fresh.loading);
  server.setStalled(false);
  ASSERT_TRUE(waitUntil([&] { return opening->done; }));
  EXPECT_FALSE(opening->error);
  EXPECT_TRUE(fresh.messages.empty());
  EXPECT_FALSE(fresh.loaded);
  EXPECT_FALSE(fresh.loading);
  EXPECT_TRUE(fresh.hasMore);
}

TEST_F(ChatsPaging, AFailedPageLeavesTheThreadAsItWasAndCanBeAskedAgain) {
  runTask(a->chats->sendText(chat, QStringLiteral("одно")));
  ASSERT_TRUE(waitUntil([&] { return b->chats->byId(chat)->unread == 1; }));
  ChatsModel& bob = *b->chats;
  server.answerOn("GET", QStringLiteral("/api/chats/%1/messages").arg(chat), 503,
                  Json{{"code", "server_error"}, {"message", "Сервер занят"}}, 1);
  auto failed = launch(bob.openThread(chat));
  ASSERT_TRUE(waitUntil([&] { return failed->done; }));
  EXPECT_EQ(failed->errorText(), QStringLiteral("Сервер занят"));
  EXPECT_FALSE(bob.thread(chat).loading);
  EXPECT_FALSE(bob.thread(chat).loaded);
  EXPECT_TRUE(bob.thread(chat).messages.empty());

  runTask(bob.openThread(chat));
  EXPECT_EQ(texts(bob, chat), QStringList{QStringLiteral("одно")});
  EXPECT_FALSE(bob.thread(chat).hasMore);
}

}  // namespace
}  // namespace pelk::test
