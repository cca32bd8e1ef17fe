// Nothing lost or doubled: a dropped realtime channel during a burst, a send whose answer is
// lost, a restart between sends; and the model's own delivery rules.
#include "chats_fixture.h"

namespace pelk::test {
namespace {

using pelk::testing::runTask;
using pelk::testing::waitUntil;

using ChatsDelivery = TwoClients;

// The set drops repeats, so equal sizes mean that no id came twice: {5, 6, 6} gives 2 against 3
// and fails. An id of 0 fails as well, since a delivered message must carry its server id. An
// empty list passes, so callers check the texts too.
bool unique(const std::vector<qint64>& ids) {
  std::set<qint64> seen(ids.begin(), ids.end());
  return seen.size() == ids.size() && !seen.count(0);
}

TEST_F(ChatsDelivery, BurstOf200SurvivesADroppedChannel) {
  openBoth();
  QStringList sent;
  for (int i = 0; i < 200; ++i) {
    sent << QStringLiteral("№%1").arg(i);
    // Falls before the 61st send, so Bob holds the start of the burst from the channel and must
    // recover what its frames no longer bring.
    if (i == 60) server.dropChannels();  // frames of the next sends go nowhere
    runTask(a->chats->sendText(chat, sent.back()));
  }
  // Waits for at least 200, so a doubled message ends the wait and is caught by the exact
  // comparison below. The spin after it leaves time for a late duplicate to show up.
  ASSERT_TRUE(waitUntil([&] { return texts(*b->chats, chat).size() >= 200; }, 30000));
  testing::spin(200);
  EXPECT_EQ(texts(*b->chats, chat), sent);
  EXPECT_TRUE(unique(ids(*b->chats)));
  EXPECT_EQ(texts(*a->chats, chat), sent);
  EXPECT_EQ(area().count(chat), 200);
}

// A message the new channel brings while the catch-up reloads the chat list does not hide
// the ones missed before it.
TEST_F(ChatsDelivery, AMessageArrivingDuringTheCatchUpHidesNoneBeforeIt) {
  openBoth();
  // With Bob's channel stopped, the two sends reach only the server; his thread can get them from
  // the catch-up or from the call made by hand below.
  b->client->realtime()->stop();
  runTask(a->chats->sendText(chat, QStringLiteral("пропущено")));
  runTask(a->chats->sendText(chat, QStringLiteral("по каналу")));
  // Fetched with Bob's own session, so the second message can be handed to his model in the form
  // the server gives it.
  auto request = b->client->api().get(QStringLiteral("/api/chats/%1/messages").arg(chat),
                                      QueryMap{{"after", QStringLiteral("0")}, {"limit", QStringLiteral("10")}});
  const J reply = runTask(std::move(request));
  const auto sent = reply.objList("messages");
  ASSERT_EQ(sent.size(), 2u);

  server.setStalled(true);
  auto catching = testing::launch(b->chats->catchUp());
  // The chat list; at least, since the upload of key records that Bob's reading scheduled may be
  // held beside it.
  ASSERT_TRUE(waitUntil([&] { return server.stalledCount() >= 1; }));
  // Puts the newer message in the thread first. A catch-up that took its starting point from the
  // thread's newest id at this moment would skip the missed one.
  runTask(b->chats->onMessage(MessageDto::fromJson(sent[1]), false));
  EXPECT_EQ(texts(*b->chats, chat), QStringList{QStringLiteral("по каналу")});
  server.setStalled(false);
  ASSERT_TRUE(waitUntil([&] { return catching->done; }));
  EXPECT_EQ(catching->errorText(), QString());
  EXPECT_EQ(texts(*b->chats, chat), (QStringList{QStringLiteral("пропущено"), QStringLiteral("по каналу")}));
  EXPECT_TRUE(unique(ids(*b->chats)));
}

TEST_F(ChatsDelivery, ALostAnswerFailsTheSendAndTheRetryKeepsOneCopy) {
  openBoth();
  // The server stores the message but its answer is lost, so the sender sees a failure for
  // something that already exists there.
  area().loseAnswers = 1;
  runTask(a->chats->sendText(chat, QStringLiteral("раз")));
  auto m = a->chats->thread(chat).messages.at(0);
  ASSERT_EQ(m->status, MsgStatus::failed);
  EXPECT_TRUE(m->error.has_value());
  runTask(a->chats->retry(m));
  EXPECT_EQ(m->status, MsgStatus::sent);
  // A further text marks the end of the exchange: with one copy of the first, Bob holds exactly
  // two messages, and a doubled retry would make three.
  runTask(a->chats->sendText(chat, QStringLiteral("два")));
  ASSERT_TRUE(waitUntil([&] { return texts(*b->chats, chat).size() == 2; }));
  testing::spin(100);
  EXPECT_EQ(texts(*b->chats, chat), (QStringList{QStringLiteral("раз"), QStringLiteral("два")}));
  EXPECT_EQ(texts(*a->chats, chat), (QStringList{QStringLiteral("раз"), QStringLiteral("два")}));
  EXPECT_EQ(area().count(chat), 2);
}

TEST_F(ChatsDelivery, ARefusedSendFailsWithTheServerTextAndARetryDeliversIt) {
  openBoth();
  area().failPosts = 10;
  runTask(a->chats->sendText(chat, QStringLiteral("позже")));
  auto m = a->chats->thread(chat).messages.at(0);
  ASSERT_EQ(m->status, MsgStatus::failed);
  EXPECT_EQ(m->error, QStringLiteral("Сервер занят"));
  // Clears whatever is left of the ten refusals, or the retry could meet another one.
  area().failPosts = 0;
  runTask(a->chats->retry(m));
  EXPECT_EQ(m->status, MsgStatus::sent);
  ASSERT_TRUE(waitUntil([&] { return texts(*b->chats, chat) == QStringList{QStringLiteral("позже")}; }));
  EXPECT_EQ(area().count(chat), 1);
}

TEST_F(ChatsDelivery, ARestartBetweenSendsLosesAndDoublesNothing) {
  openBoth();
  runTask(a->chats->sendText(chat, QStringLiteral("до")));
  // The model belongs to the client, so a->chats must not be used from here until restart()
  // supplies a new one. The old session also has to be gone before another opens the same profile.
  a->client.reset();  // the program ends without signing out
  testing::spin(50);
  a = restart(pa);
  runTask(a->chats->openThread(chat));
  runTask(a->chats->sendText(chat, QStringLiteral("после")));
  const QStringList both{QStringLiteral("до"), QStringLiteral("после")};
  EXPECT_EQ(texts(*a->chats, chat), both);
  ASSERT_TRUE(waitUntil([&] { return texts(*b->chats, chat).size() == 2; }));
  EXPECT_EQ(texts(*b->chats, chat), both);
  EXPECT_TRUE(unique(ids(*b->chats)));
}

TEST_F(ChatsDelivery, BlankTextsCreateNoMessage) {
  openBoth();
  // Whitespace alone must not leave even a failed entry, so both the local thread and the server's
  // count are checked.
  runTask(a->chats->sendText(chat, QStringLiteral("  \n\t ")));
  EXPECT_TRUE(a->chats->thread(chat).messages.empty());
  EXPECT_EQ(area().count(chat), 0);
}

TEST_F(ChatsDelivery, MessagesForAnUnopenedThreadRaiseUnreadAndAreAnnounced) {
  int announced = 0;
  QObject::connect(b->chats, &ChatsModel::incoming, [&](const ChatMessagePtr&) { ++announced; });
  runTask(a->chats->sendText(chat, QStringLiteral("эй")));
  ASSERT_TRUE(waitUntil([&] { return b->chats->byId(chat)->unread == 1; }));
  EXPECT_EQ(announced, 1);
  EXPECT_FALSE(b->chats->hasThread(chat));
  // On screen: no unread count, marked read at once.
  b->chats->setVisibleChatId(chat);
  // Clears the first message from the count, so the zero at the end speaks for the second message
  // alone.
  runTask(b->chats->markRead(chat));
  runTask(a->chats->sendText(chat, QStringLiteral("ещё")));
  // The announcement shows that Bob's model has handled the message; without this wait, a zero
  // count could merely mean that it had not arrived.
  ASSERT_TRUE(waitUntil([&] { return announced == 2; }));
  EXPECT_EQ(b->chats->byId(chat)->unread, 0);
}

}  // namespace
}  // namespace pelk::test
