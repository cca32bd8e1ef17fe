// Two people exchange end-to-end encrypted messages through the test server.
#include "chats_fixture.h"

namespace pelk::test {
namespace {

using pelk::testing::runTask;
using pelk::testing::waitUntil;

class ChatsFlow : public TwoClients {
 protected:
  void SetUp() override {
    TwoClients::SetUp();
    openBoth();
  }
};

TEST_F(ChatsFlow, TextsArriveInOrderDecryptedThenReadMarksReachTheSender) {
  const QStringList sent{QStringLiteral("**Привет**, @bob!"), QStringLiteral("_как дела?_"),
                         QStringLiteral("`код` и ~~зачёркнуто~~")};
  for (const QString& t : sent) runTask(a->chats->sendText(chat, t));
  for (const auto& m : a->chats->thread(chat).messages) EXPECT_EQ(m->status, MsgStatus::sent);
  ASSERT_EQ(area().messages.size(), 3u);

  ASSERT_TRUE(waitUntil([&] { return texts(*b->chats, chat) == sent; })) << texts(*b->chats, chat).join('|').toStdString();
  EXPECT_EQ(b->chats->byId(chat)->unread, 3);
  EXPECT_TRUE(b->chats->preview(chat).has_value());

  runTask(b->chats->markRead(chat));
  EXPECT_EQ(b->chats->byId(chat)->unread, 0);
  const qint64 last = a->chats->thread(chat).lastServerId();
  ASSERT_TRUE(waitUntil([&] { return a->chats->byId(chat)->peerLastReadId == last; }));
}

TEST_F(ChatsFlow, EditsReactionsDeletesAndTypingFlowBothWays) {
  runTask(a->chats->sendText(chat, QStringLiteral("первое")));
  runTask(b->chats->sendText(chat, QStringLiteral("ответ")));
  ASSERT_TRUE(waitUntil([&] { return texts(*a->chats, chat).size() == 2 && texts(*b->chats, chat).size() == 2; }));

  auto mineA = a->chats->thread(chat).messages[0];
  runTask(a->chats->editText(mineA, QStringLiteral("первое, исправлено")));
  ASSERT_TRUE(waitUntil([&] { return texts(*b->chats, chat).value(0) == QStringLiteral("первое, исправлено"); }));
  EXPECT_TRUE(b->chats->thread(chat).messages[0]->editedAt.has_value());
  auto mineB = b->chats->thread(chat).messages[1];
  runTask(b->chats->editText(mineB, QStringLiteral("ответ, исправлено")));
  ASSERT_TRUE(waitUntil([&] { return texts(*a->chats, chat).value(1) == QStringLiteral("ответ, исправлено"); }));

  // Reactions both ways, sealed with the message key.
  runTask(b->chats->react(b->chats->thread(chat).messages[0], QStringLiteral("👍")));
  ASSERT_TRUE(waitUntil([&] {
    return a->chats->thread(chat).messages[0]->reactions.value(b->id()).emoji == QStringLiteral("👍");
  }));
  runTask(a->chats->react(a->chats->thread(chat).messages[1], QStringLiteral("🔥")));
  ASSERT_TRUE(waitUntil([&] {
    return b->chats->thread(chat).messages[1]->reactions.value(a->id()).emoji == QStringLiteral("🔥");
  }));
  // The same emoji again takes it back.
  runTask(a->chats->react(a->chats->thread(chat).messages[1], QStringLiteral("🔥")));
  ASSERT_TRUE(waitUntil([&] { return b->chats->thread(chat).messages[1]->reactions.isEmpty(); }));

  // Typing both ways.
  a->chats->sendTyping(chat);
  ASSERT_TRUE(waitUntil([&] { return b->chats->typingIn(chat).has_value(); }));
  EXPECT_EQ(b->chats->typingIn(chat)->userId, a->id());
  b->chats->sendTyping(chat);
  ASSERT_TRUE(waitUntil([&] { return a->chats->typingIn(chat).has_value(); }));

  // Deletes both ways: gone from the other thread after the vanishing.
  runTask(a->chats->deleteMessage(a->chats->thread(chat).messages[0]));
  ASSERT_TRUE(waitUntil([&] { return texts(*b->chats, chat) == QStringList{QStringLiteral("ответ, исправлено")}; }));
  runTask(b->chats->deleteMessage(b->chats->thread(chat).messages[0]));
  ASSERT_TRUE(waitUntil([&] { return a->chats->thread(chat).messages.empty(); }));
}

TEST_F(ChatsFlow, AThirdDeviceOpensEverythingThroughHistoryRecords) {
  QStringList sent;
  for (int i = 0; i < 5; ++i) {
    sent << QStringLiteral("сообщение %1").arg(i);
    runTask((i % 2 ? b : a)->chats->sendText(chat, sent.back()));
  }
  ASSERT_TRUE(waitUntil([&] { return texts(*b->chats, chat) == sent; }));
  runTask(b->client->e2e().flushHistory());
  Profile pb2;
  auto b2 = signIn(pb2, QStringLiteral("bob"));
  runTask(b2->chats->openThread(chat));
  EXPECT_EQ(texts(*b2->chats, chat), sent);
  b2->close();
}

}  // namespace
}  // namespace pelk::test
