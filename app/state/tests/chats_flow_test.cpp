// Two people exchange end-to-end encrypted messages through the test server.
#include "chats_fixture.h"
#include "net/realtime.h"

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

// A deletion for everyone takes an unread message off the count at once, known from the
// thread, from the last message or from neither; a repeated deletion, a read message and an
// own message change nothing; the server's count agrees after a reload.
TEST_F(TwoClients, DeletingAnUnreadMessageForEveryoneLowersTheCountOnce) {
  runTask(a->chats->openThread(chat));
  for (const char* t : {"раз", "два", "три", "четыре"}) runTask(a->chats->sendText(chat, QString::fromUtf8(t)));
  ASSERT_TRUE(waitUntil([&] { return b->chats->byId(chat)->unread == 4; }));
  const std::vector<ChatMessagePtr> sent = a->chats->thread(chat).messages;
  ASSERT_EQ(sent.size(), 4u);
  auto unread = [&] { return b->chats->byId(chat)->unread; };

  runTask(a->chats->deleteMessage(sent[1]));  // in no thread of Bob's and not the last
  ASSERT_TRUE(waitUntil([&] { return unread() == 3; }));
  runTask(a->chats->deleteMessage(sent[3]));  // the last message
  ASSERT_TRUE(waitUntil([&] { return unread() == 2; }));
  EXPECT_EQ(b->chats->preview(chat), QStringLiteral("Сообщение удалено"));
  b->chats->onDelete(chat, sent[1]->id);
  b->chats->onDelete(chat, sent[3]->id);
  EXPECT_EQ(unread(), 2);

  // Bob's own message: its deletion comes back as a frame before Alice's next message.
  runTask(b->chats->openThread(chat));
  runTask(b->chats->sendText(chat, QStringLiteral("моё")));
  runTask(b->chats->deleteMessage(b->chats->thread(chat).messages.back()));
  runTask(a->chats->sendText(chat, QStringLiteral("пять")));
  ASSERT_TRUE(waitUntil([&] { return texts(*b->chats, chat).contains(QStringLiteral("пять")); }));
  EXPECT_EQ(unread(), 3);

  // Read, then deleted: the count holds only what came after.
  runTask(b->chats->markRead(chat));
  runTask(a->chats->sendText(chat, QStringLiteral("шесть")));
  ASSERT_TRUE(waitUntil([&] { return unread() == 1; }));
  ChatMessagePtr readAtBob = b->chats->thread(chat).messages.front();
  ASSERT_EQ(readAtBob->id, sent[0]->id);
  runTask(a->chats->deleteMessage(sent[0]));
  ASSERT_TRUE(waitUntil([&] { return readAtBob->deleted; }));
  EXPECT_EQ(unread(), 1);

  runTask(b->chats->load());
  EXPECT_EQ(unread(), 1);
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

// A chat read while its read mark cannot reach the server stays read through every catch-up,
// and the mark goes out once the server takes requests again: first with the read requests
// refused while the rest works, then with the server away altogether.
TEST_F(ChatsFlow, AReadMarkThatCouldNotBeSentStaysAndReachesTheSenderLater) {
  const auto serverMark = [&] {
    const auto& marks = area().chats[chat].lastRead;
    return marks.count(b->id()) ? marks.at(b->id()) : 0;
  };
  const auto readAt = QStringLiteral("/api/chats/%1/read").arg(chat);
  // The highest unread count B's list showed since the chat was read.
  bool watching = false;
  qint64 worst = 0;
  QObject watcher;
  QObject::connect(b->chats, &ChatsModel::changed, &watcher, [&] {
    if (auto c = b->chats->byId(chat); c && watching) worst = std::max(worst, c->unread);
  });
  const struct {
    const char* what;
    bool away;  // the server stops listening; else only its read requests fail
  } rounds[] = {{"read requests refused", false}, {"server away", true}};
  int n = 0;
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.what);
    for (int i = 0; i < 3; ++i) runTask(a->chats->sendText(chat, QStringLiteral("%1-%2").arg(n).arg(i)));
    ++n;
    const qint64 last = a->chats->thread(chat).lastServerId();
    ASSERT_TRUE(waitUntil([&] { return b->chats->thread(chat).lastServerId() == last && b->chats->byId(chat)->unread == 3; }));

    if (round.away) {
      ASSERT_TRUE(server.setListening(false));
      ASSERT_TRUE(waitUntil([&] { return b->client->connection() != RealtimeState::online; }));
    } else {
      server.answerOn("POST", readAt, 503, Json{{"code", "busy"}, {"message", "Сервер занят"}});
    }
    b->chats->setVisibleChatId(chat);
    watching = true;
    worst = 0;
    runTask(b->chats->markRead(chat));
    EXPECT_EQ(b->chats->byId(chat)->unread, 0);
    EXPECT_LT(serverMark(), last);

    if (round.away) {
      ASSERT_TRUE(server.setListening(true));
      // The channel comes back by itself and its catch-up sends the mark.
      ASSERT_TRUE(waitUntil([&] { return a->chats->byId(chat)->peerLastReadId == last; }, 30000));
      ASSERT_TRUE(waitUntil([&] { return b->client->connection() == RealtimeState::online && b->client->httpSynced(); }));
    } else {
      // Catch-ups while the mark is still refused keep the chat read.
      runTask(b->chats->catchUp());
      EXPECT_EQ(b->chats->byId(chat)->unread, 0);
      EXPECT_LT(serverMark(), last);
      server.clearAnswers();
      runTask(b->chats->catchUp());
      ASSERT_TRUE(waitUntil([&] { return a->chats->byId(chat)->peerLastReadId == last; }));
    }
    EXPECT_EQ(serverMark(), last);
    // Read on the reader's side at every step, and after a list loaded afresh.
    runTask(b->chats->load());
    EXPECT_EQ(b->chats->byId(chat)->unread, 0);
    EXPECT_EQ(b->chats->byId(chat)->lastReadId, last);
    EXPECT_EQ(worst, 0);
    watching = false;
    b->chats->setVisibleChatId(std::nullopt);
  }
}

}  // namespace
}  // namespace pelk::test
