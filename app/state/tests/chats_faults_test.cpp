// The mended faults: a page merged by id (its deletions too), message frames in order, edits
// only by the author and only newer ones, a message the server accepted stays sent, a deleted
// sticker leaves its media alone.
#include "chats_fixture.h"
#include "log.h"

namespace pelk::test {
namespace {

using pelk::testing::runTask;
using pelk::testing::waitUntil;

using ChatsFaults = TwoClients;

TEST_F(ChatsFaults, AMessageArrivingWhileThePageLoadsStays) {
  runTask(a->chats->sendText(chat, QStringLiteral("старое")));
  ASSERT_TRUE(waitUntil([&] { return b->chats->byId(chat)->unread == 1; }));
  server.setStalled(true);
  auto opening = b->chats->openThread(chat);
  // At least: the upload of key records that Bob's reading scheduled may wait beside the page.
  ASSERT_TRUE(waitUntil([&] { return server.stalledCount() >= 1; }));
  // Arrives on the realtime channel while the page is on its way; newer than the page.
  MessageDto late;
  late.id = 1000;
  late.chatId = chat;
  late.senderId = a->id();
  late.clientId = QStringLiteral("late");
  late.createdAt = 1;
  runTask(b->chats->onMessage(late, false));
  server.setStalled(false);
  runTask(std::move(opening));
  const auto& messages = b->chats->thread(chat).messages;
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]->content->text(), QStringLiteral("старое"));
  EXPECT_EQ(messages[1]->id, 1000);
}

// A page that lists a message as deleted reaches the copy the realtime channel put in the
// thread while the page loaded, before that copy's own deletion notice came.
TEST_F(ChatsFaults, APageDeletionReachesACopyTakenWhileItLoaded) {
  runTask(a->chats->sendText(chat, QStringLiteral("вопрос")));
  const ChatMessagePtr question = a->chats->thread(chat).messages.back();
  ASSERT_TRUE(waitUntil([&] { return b->chats->byId(chat)->unread == 1; }));
  runTask(a->chats->deleteMessage(question));  // Bob holds no thread for its notice to reach
  ASSERT_TRUE(waitUntil([&] { return b->chats->byId(chat)->unread == 0; }));
  server.setStalled(true);
  auto opening = b->chats->openThread(chat);
  ASSERT_TRUE(waitUntil([&] { return server.stalledCount() >= 1; }));  // as above
  MessageDto live;
  live.id = question->id;
  live.chatId = chat;
  live.senderId = a->id();
  live.clientId = question->clientId;
  live.createdAt = question->createdAt;
  runTask(b->chats->onMessage(live, false));
  server.setStalled(false);
  runTask(std::move(opening));
  const auto& messages = b->chats->thread(chat).messages;
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0]->deleted);
  EXPECT_FALSE(messages[0]->content);
}

// Frames about messages are handled in the order they came: a deletion that arrives while its
// message still waits for the key store is applied to it, not lost before it is placed.
TEST_F(ChatsFaults, ADeletionWaitsForTheMessageStillBeingOpened) {
  openBoth();
  server.setStalled(true);
  auto busy = b->client->e2e().enginePtr()->maintain();  // holds the key store while its request waits
  ASSERT_TRUE(waitUntil([&] { return server.stalledCount() >= 1; }));
  MessageDto sealed;
  sealed.id = 5000;
  sealed.chatId = chat;
  sealed.senderId = a->id();
  sealed.senderDevice = 1;
  sealed.clientId = QStringLiteral("sealed");
  sealed.body = QByteArray(64, 'b');
  sealed.key = QByteArray(128, 'k');
  sealed.createdAt = 1;
  server.sendFrame(Json{{"t", "message"}, {"m", sealed.toJson()}}, b->id());
  server.sendFrame(Json{{"t", "message_delete"}, {"chatId", chat}, {"id", sealed.id}}, b->id());
  // A frame handled at once, after both: the deletion has come by then.
  server.sendFrame(Json{{"t", "typing"}, {"chatId", chat}, {"userId", a->id()}, {"kind", "text"}}, b->id());
  ASSERT_TRUE(waitUntil([&] { return b->chats->typingIn(chat).has_value(); }));
  server.setStalled(false);
  runTask(std::move(busy));
  ASSERT_TRUE(waitUntil([&] { return b->chats->thread(chat).byId(sealed.id) != nullptr; }));
  const ChatMessagePtr placed = b->chats->thread(chat).byId(sealed.id);
  EXPECT_TRUE(waitUntil([&] { return placed->deleted; }));
}

TEST_F(ChatsFaults, AnEditFromAnotherSenderIsDropped) {
  openBoth();
  runTask(a->chats->sendText(chat, QStringLiteral("оригинал")));
  runTask(b->chats->sendText(chat, QStringLiteral("чужое")));
  ASSERT_TRUE(waitUntil([&] { return texts(*b->chats, chat).size() == 2; }));
  auto original = b->chats->thread(chat).messages[0];
  // Bob's message dressed as an edit of Alice's.
  const auto& stored = area().messages.rbegin()->second;
  MessageDto forged;
  forged.id = original->id;
  forged.chatId = chat;
  forged.senderId = stored.senderId;
  forged.clientId = stored.clientId;
  forged.body = stored.body;
  forged.createdAt = stored.createdAt;
  forged.editedAt = 5;
  runTask(b->chats->onMessage(forged, true));
  EXPECT_EQ(original->content->text(), QStringLiteral("оригинал"));
  EXPECT_FALSE(original->editedAt.has_value());
}

// An edit is applied only when it is newer than the version shown: a replayed older edit,
// with its body and key as the server once sent them, changes nothing.
TEST_F(ChatsFaults, AnOlderEditIsNotAppliedANewerOneIs) {
  openBoth();
  runTask(a->chats->sendText(chat, QStringLiteral("v1")));
  auto mine = a->chats->thread(chat).messages.at(0);
  auto shows = [&](const QString& text) {
    return waitUntil([&] { return texts(*b->chats, chat) == QStringList{text}; });
  };
  ASSERT_TRUE(shows(QStringLiteral("v1")));
  runTask(a->chats->editText(mine, QStringLiteral("v2")));
  ASSERT_TRUE(shows(QStringLiteral("v2")));
  const testserver::Chats::Message v2 = area().messages.at(mine->id);
  runTask(a->chats->editText(mine, QStringLiteral("v3")));
  ASSERT_TRUE(shows(QStringLiteral("v3")));
  const std::optional<qint64> v3At = b->chats->thread(chat).messages.at(0)->editedAt;
  ASSERT_TRUE(v3At && *v3At > *v2.editedAt);

  // The v2 frame as Bob's device got it (the chat has only Alice's device and his).
  MessageDto replay;
  replay.id = v2.id;
  replay.chatId = v2.chatId;
  replay.senderId = v2.senderId;
  replay.senderDevice = v2.senderDevice;
  replay.clientId = v2.clientId;
  replay.body = v2.body;
  replay.createdAt = v2.createdAt;
  ASSERT_EQ(v2.keys.size(), 1u);
  replay.key = v2.keys.begin()->second;
  for (const std::optional<qint64>& at : {v2.editedAt, v3At, std::optional<qint64>()}) {
    SCOPED_TRACE(at.value_or(0));
    replay.editedAt = at;
    runTask(b->chats->onMessage(replay, true));
    EXPECT_EQ(texts(*b->chats, chat), QStringList{QStringLiteral("v3")});
    EXPECT_EQ(b->chats->thread(chat).messages.at(0)->editedAt, v3At);
  }
  // A newer edit still comes through.
  runTask(a->chats->editText(mine, QStringLiteral("v4")));
  EXPECT_TRUE(shows(QStringLiteral("v4")));
}

TEST_F(ChatsFaults, AMessageTheServerAcceptedStaysSentWhenTheStepsAfterFail) {
  openBoth();
  // The engine goes away once the server has stored the message.
  area().onStored = [&](const testserver::Chats::Message&) { a->client->e2e().clear(); };
  runTask(a->chats->sendText(chat, QStringLiteral("принято")));
  area().onStored = nullptr;
  auto m = a->chats->thread(chat).messages.at(0);
  EXPECT_EQ(m->status, MsgStatus::sent);
  EXPECT_NE(m->id, 0);
  EXPECT_FALSE(m->error.has_value());
  runTask(a->chats->retry(m));
  EXPECT_EQ(area().count(chat), 1);
}

TEST_F(ChatsFaults, DeletingAStickerLeavesItsMediaAlone) {
  openBoth();
  MediaRef ref;
  ref.id = QStringLiteral("0123456789abcdef0123456789abcdef");
  ref.key = QByteArray(32, 'k');
  ref.size = 100;
  ref.mime = QStringLiteral("image/webp");
  runTask(a->chats->sendSticker(chat, ref.toJson()));
  auto sticker = a->chats->thread(chat).messages.at(0);
  ASSERT_EQ(sticker->status, MsgStatus::sent) << sticker->error.value_or(QString()).toStdString();
  runTask(a->chats->deleteMessage(sticker));
  for (const auto& r : server.requests()) {
    EXPECT_FALSE(r.method == "DELETE" && r.path().startsWith(QStringLiteral("/api/media/"))) << r.path().toStdString();
  }
  EXPECT_TRUE(sticker->vanishing);
  ASSERT_TRUE(waitUntil([&] { return a->chats->thread(chat).messages.empty(); }));
}

// One chat of ten whose embedded profile nests past the reader's limit, and one that does not
// read at all: the other eight are shown, and the list says so once in the log.
TEST_F(ChatsFaults, OneUnreadableChatNeverLosesTheList) {
  const Json real = runTask(a->client->api().get(QStringLiteral("/api/chats"))).map();
  ASSERT_EQ(real["chats"].size(), 1u);
  Json chats = Json::array();
  for (int i = 1; i <= 10; ++i) {
    Json c = real["chats"][0];
    c["id"] = 100 + i;
    chats.push_back(c);
  }
  QByteArray deep = "\"x\"";
  for (int i = 0; i < 80; ++i) deep = "{\"style\":" + deep + "}";
  chats[3]["id"] = "не число";
  chats[5]["profile"] = "deep";
  std::string text = Json{{"chats", chats}}.dump();
  const std::string marker = "\"profile\":\"deep\"";
  text.replace(text.find(marker), marker.size(), "\"profile\":" + deep.toStdString());
  server.answerOn("GET", QStringLiteral("/api/chats"), {200, QByteArray::fromStdString(text), "application/json", -1});
  QStringList log;
  setLogSink([&log](const QString& line) { log << line; });
  runTask(a->chats->load());
  setLogSink({});
  std::vector<qint64> ids;
  for (const ChatDto& c : a->chats->chats()) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<qint64>{101, 102, 103, 105, 107, 108, 109, 110}));
  EXPECT_EQ(log.filter(QStringLiteral("список чатов")),
            QStringList{QStringLiteral("список чатов: пропущено непонятных элементов списка: 2")});
}

}  // namespace
}  // namespace pelk::test
