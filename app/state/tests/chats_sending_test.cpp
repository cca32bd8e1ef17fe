// What a send hands to the server besides the sealed body: the users it mentions; and a
// direct chat whose peer has no device to read the message.
#include "chats_fixture.h"

namespace pelk::test {
namespace {

using pelk::testing::runTask;
using pelk::testing::waitUntil;

class ChatsSending : public TwoClients {
 protected:
  ChatsSending() { peerName = QStringLiteral("boris"); }  // long enough to be mentioned
  // The "mentions" of the last post or edit of a message of the chat.
  Json lastMentions(const QByteArray& method) const {
    const QString posts = QStringLiteral("/api/chats/%1/messages").arg(chat);
    for (auto it = server.requests().rbegin(); it != server.requests().rend(); ++it) {
      if (it->method == method && it->path().startsWith(posts)) {
        return it->json().value_or(Json::object()).value("mentions", Json());
      }
    }
    ADD_FAILURE() << "no " << method.toStdString() << " of a message";
    return Json();
  }
  // An account the server knows that never opened the program: no device.
  qint64 addUserWithoutDevice(const QString& name, const QString& display) {
    return server.area<testserver::Accounts>().addUser(name, display, QByteArray(16, 's'), 1000, QByteArray(32, 'k'));
  }
};

TEST_F(ChatsSending, MentionsNameTheMembersOnceAndNeverTheSender) {
  openBoth();
  addUserWithoutDevice(QStringLiteral("carol"), QStringLiteral("Карол"));  // exists, not in the chat
  const Json boris = Json::array({b->id()});
  struct Case {
    const char* text;
    Json mentions;
  };
  const Case cases[] = {
      {"привет, @boris!", boris},
      {"@boris и снова @Boris", boris},
      {"@alice пишет сама себе", Json()},
      {"@carol не в этом чате", Json()},
      {"@nobody нет такого", Json()},
      {"без упоминаний", Json()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    runTask(a->chats->sendText(chat, QString::fromUtf8(c.text)));
    EXPECT_EQ(a->chats->thread(chat).messages.back()->status, MsgStatus::sent);
    EXPECT_EQ(lastMentions("POST"), c.mentions);
  }

  // An edit names the users of its new text.
  ChatMessagePtr first = a->chats->thread(chat).messages.front();
  runTask(a->chats->editText(first, QStringLiteral("без имён")));
  EXPECT_EQ(lastMentions("PUT"), Json());
  runTask(a->chats->editText(first, QStringLiteral("теперь @boris")));
  EXPECT_EQ(lastMentions("PUT"), boris);
  ASSERT_TRUE(waitUntil([&] { return texts(*b->chats, chat).value(0) == QStringLiteral("теперь @boris"); }));
}

TEST_F(ChatsSending, ADirectChatWhosePeerHasNoDeviceFailsTheMessageNamingThePeer) {
  const qint64 dave = addUserWithoutDevice(QStringLiteral("dave"), QStringLiteral("Дэйв"));
  auto peer = runTask(a->client->users().get(dave));
  ASSERT_TRUE(peer);
  const qint64 direct = runTask(a->chats->openDirect(*peer));
  runTask(a->chats->openThread(direct));

  runTask(a->chats->sendText(direct, QStringLiteral("ты здесь?")));
  const auto& messages = a->chats->thread(direct).messages;
  ASSERT_EQ(messages.size(), 1u);
  ChatMessagePtr m = messages.front();
  EXPECT_EQ(m->status, MsgStatus::failed);
  EXPECT_EQ(m->error, QStringLiteral("Дэйв ещё не открыл(а) Pelk с новым шифрованием — сообщение некому "
                                     "расшифровать. Отправьте позже"));
  EXPECT_EQ(m->id, 0);
  EXPECT_EQ(area().count(direct), 0);
  EXPECT_FALSE(a->chats->delivering(m));
}

}  // namespace
}  // namespace pelk::test
