// Forwarding between two accounts through the test server: the author mark, the server copy of
// an attachment, the fallback that sends the file anew, and the checks of the target chat.
#include "chats_fixture.h"
#include "server_groups.h"
#include "server_media.h"
#include "state/groups_model.h"
#include "state/message_actions.h"

namespace pelk::test {
namespace {

using pelk::testing::runTask;
using pelk::testing::waitUntil;

// A repeatable pattern whose bytes wrap at 256: seed 3 gives 3, 10, 17 and so on. A fetched file
// can then be compared with what was sent, byte for byte.
QByteArray bytesOf(int size, char seed) {
  QByteArray out(size, Qt::Uninitialized);
  for (int i = 0; i < size; ++i) out[i] = char(seed + i * 7);
  return out;
}

// Alice and Bob with a direct chat and a group Alice owns, both threads open on both sides;
// each with a media service and a groups model.
class Forwarding : public ChatsFixture {
 protected:
  void SetUp() override {
    ChatsFixture::SetUp();
    a = signUp(pa, QStringLiteral("alice"));
    b = signUp(pb, QStringLiteral("bob"));
    // Media services are attached before any thread opens or file is sent, since the tests send
    // and fetch attachments on both sides.
    for (ChatClient* c : {a.get(), b.get()}) c->withMedia();
    ga = &a->withGroups();
    gb = &b->withGroups();
    const UserPublic bob = b->client->me()->user;
    chat = runTask(a->chats->openDirect(bob));
    group = runTask(ga->create(QStringLiteral("Клуб"), {bob}));
    // Alice creates both chats, and Bob's list learns of them a little later. His threads can be
    // opened only after that.
    ASSERT_TRUE(waitUntil([&] { return b->chats->byId(chat) && b->chats->byId(group); }));
    for (ChatClient* c : {a.get(), b.get()}) {
      runTask(c->chats->openThread(chat));
      runTask(c->chats->openThread(group));
    }
  }
  // Closes the sessions while the server still runs, so their sign-out can be answered. Either
  // pointer is null when SetUp stopped early.
  void TearDown() override {
    if (a) a->close();
    if (b) b->close();
  }

  // The message Bob received from Alice in the direct chat, with the given text or caption.
  ChatMessagePtr received(const QString& text) {
    // Stays null when the wait runs out, because EXPECT does not end the function; callers assert
    // on the result. If several messages have the same text, the last in the thread wins. Messages
    // without content are passed over.
    ChatMessagePtr out;
    EXPECT_TRUE(waitUntil([&] {
      for (const auto& m : b->chats->thread(chat).messages) {
        if (m->content && m->content->text() == text) out = m;
      }
      return out != nullptr;
    }));
    return out;
  }
  // Alice sends a file of some kind; Bob's copy of it.
  ChatMessagePtr receivedFile(const QString& kind, const QString& caption, const QByteArray& bytes) {
    // One set of values serves every kind, including the wave, the duration and an album id, so
    // the tests can tell which fields a forward keeps and which it leaves behind.
    ChatsModel::MediaArgs args;
    args.bytes = bytes;
    args.kind = kind;
    args.caption = caption;
    args.mime = kind == QLatin1String("voice") ? QStringLiteral("audio/ogg") : QStringLiteral("image/jpeg");
    args.name = kind == QLatin1String("voice") ? QStringLiteral("голосовое") : QStringLiteral("кот.jpg");
    args.duration = 2.5;
    args.width = 640;
    args.height = 480;
    args.wave = QByteArray("\x01\x05\x09", 3);
    args.extra = Json{{"album", "0123456789abcdef0123456789abcdef0123"}};
    auto sent = runTask(a->chats->sendMedia(chat, args));
    EXPECT_EQ(sent->status, MsgStatus::sent) << sent->error.value_or(QString()).toStdString();
    // The caption is the only search key. A voice note sent with an empty one is found as a
    // message whose text is empty, so another such message in the direct chat would be confused
    // with it.
    return received(caption);
  }
  // One side's copy of a message, once it has arrived.
  ChatMessagePtr arrived(ChatClient& c, qint64 chatId, qint64 id) {
    // Searches by server id, which both sides share, because several copies in the group can have
    // the same text. The result is null if the message never came.
    EXPECT_TRUE(waitUntil([&] { return c.chats->thread(chatId).byId(id) != nullptr; }));
    return c.chats->thread(chatId).byId(id);
  }
  int requestsOf(const QByteArray& method, const QString& path) const {
    int n = 0;
    // Adds 1 for each request whose method and path both match. Requests the server is still
    // holding back count too, which lets a test wait for one that has no answer yet.
    for (const auto& r : server.requests()) n += r.method == method && r.path() == path;
    return n;
  }
  QString forwardPath(const ChatMessagePtr& m) const {
    // Needs a message with an attachment: the media reference is read without a check, so a text
    // message must not be passed.
    return QStringLiteral("/api/media/") + m->content->media()->id + QStringLiteral("/forward");
  }
  testserver::MediaArea& media() { return testserver::media(server); }
  // Runs a forward that must fail; its message.
  QString refusal(ChatClient& c, const ChatMessagePtr& m, qint64 target) {
    // Turns each outcome into one string to compare: a StateError gives its message, a server
    // refusal gives a form such as "ApiError 403 forbidden", and success gives the last text
    // below. Other exceptions pass through and fail the test.
    try {
      runTask(c.chats->forward(m, target));
    } catch (const StateError& e) {
      return e.message();
    } catch (const ApiError& e) {
      return QStringLiteral("ApiError %1 %2").arg(e.status()).arg(e.code());
    }
    return QStringLiteral("переслано");
  }

  // The profiles are declared before the clients, so they are destroyed after them and the folders
  // outlast the sessions that use them.
  Profile pa, pb;
  std::unique_ptr<ChatClient> a, b;
  // Owned by the sessions through setGroups(), so these pointers are valid only until close()
  // resets the client.
  GroupsModel* ga = nullptr;
  GroupsModel* gb = nullptr;
  qint64 chat = 0;
  qint64 group = 0;
};

TEST_F(Forwarding, ATextCarriesTheAuthorMarkAndNothingElse) {
  runTask(a->chats->sendText(chat, QStringLiteral("вопрос")));
  const qint64 question = a->chats->thread(chat).lastServerId();
  // Sent as a reply on purpose: the forwarded copy must lose the link, which points to a message
  // of another chat.
  runTask(a->chats->sendText(chat, QStringLiteral("**важное**"), question));
  ChatMessagePtr source = received(QStringLiteral("**важное**"));
  ASSERT_TRUE(source);
  ASSERT_TRUE(source->content->reply().has_value());
  const QString alice = a->client->me()->user.displayName;

  struct Case {
    bool hide;
    // Compared with the whole extra object, so any field besides the mark fails the case. Hiding
    // the author still leaves an empty mark, which is what gives the label without a name.
    Json mark;
    QString label;
  } cases[] = {{false, Json{{"forward", {{"name", ss(alice)}}}}, QStringLiteral("Переслано от ") + alice},
               {true, Json{{"forward", Json::object()}}, QStringLiteral("Пересланное сообщение")}};
  // Keeps Alice's copies past the loop; the first, with the visible name, is forwarded once more
  // below.
  std::vector<ChatMessagePtr> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hide);
    ChatMessagePtr copy = runTask(b->chats->forward(source, group, c.hide));
    ASSERT_EQ(copy->status, MsgStatus::sent) << copy->error.value_or(QString()).toStdString();
    EXPECT_EQ(copy->chatId, group);
    EXPECT_EQ(copy->content->type(), QStringLiteral("text"));
    EXPECT_EQ(copy->content->text(), QStringLiteral("**важное**"));
    EXPECT_FALSE(copy->content->reply().has_value());
    EXPECT_EQ(copy->content->extra(), c.mark);
    // Alice reads it in the group.
    seen.push_back(arrived(*a, group, copy->id));
    ASSERT_TRUE(seen.back() && seen.back()->content);
    EXPECT_EQ(forwardedLabel(seen.back()->content), c.label);
  }

  // Bob's copy forwarded on by Alice still names the first author, not Bob.
  ChatMessagePtr again = runTask(a->chats->forward(seen.front(), chat));
  ASSERT_EQ(again->status, MsgStatus::sent);
  // The copy being forwarded was sent by Bob, so a mark built from its sender would name him. The
  // mark it already carries has to win.
  EXPECT_EQ(again->content->extra(), (Json{{"forward", {{"name", ss(alice)}}}}));
}

TEST_F(Forwarding, AnAttachmentIsCopiedByTheServerNotUploadedAgain) {
  const QByteArray photo = bytesOf(150000, 3);
  ChatMessagePtr source = receivedFile(QStringLiteral("photo"), QStringLiteral("кот на окне"), photo);
  ASSERT_TRUE(source);
  const MediaRef original = *source->content->media();
  // Counted after the original went up, so any increase from here on comes from the forward.
  const int uploads = media().uploads.size();

  ChatMessagePtr copy = runTask(b->chats->forward(source, group));
  ASSERT_EQ(copy->status, MsgStatus::sent) << copy->error.value_or(QString()).toStdString();
  EXPECT_EQ(requestsOf("POST", forwardPath(source)), 1);
  EXPECT_EQ(media().uploads.size(), uploads);
  EXPECT_EQ(copy->content->type(), QStringLiteral("photo"));
  EXPECT_EQ(copy->content->text(), QStringLiteral("кот на окне"));
  // The album id stays behind: only the mark and the media.
  QStringList keys;
  for (const auto& [k, v] : copy->content->extra().items()) keys << qs(k);
  EXPECT_EQ(keys, (QStringList{QStringLiteral("forward"), QStringLiteral("media")}));
  const MediaRef ref = *copy->content->media();
  // The server duplicates the encrypted bytes as they are: the key, cipher hash and cipher size
  // carry over, while the id and the chat are new. The chat must agree in the server's record and
  // in the reference.
  EXPECT_NE(ref.id, original.id);
  EXPECT_EQ(media().chats.at(ref.id), group);
  EXPECT_EQ(ref.chat, group);
  EXPECT_EQ(ref.key, original.key);
  EXPECT_EQ(ref.cipherHash, original.cipherHash);
  EXPECT_EQ(ref.cipherSize, original.cipherSize);
  EXPECT_EQ(ref.name, original.name);

  // Alice opens the copy in the group: the same picture.
  ChatMessagePtr seen = arrived(*a, group, copy->id);
  ASSERT_TRUE(seen && seen->content);
  // Downloads by the new id and opens the file with the old key, which proves that the reference
  // and the stored copy belong together.
  EXPECT_EQ(runTask(a->media->fetch(*seen->content->media())), photo);
}

TEST_F(Forwarding, AServerThatCannotCopySendsTheFileAnewOtherRefusalsReachTheCaller) {
  const QByteArray voice = bytesOf(40000, 11);
  ChatMessagePtr source = receivedFile(QStringLiteral("voice"), QString(), voice);
  ASSERT_TRUE(source);
  // The status alone does not decide. A 404 without a body leads to a new upload, while a 404 with
  // the code not_found is a real refusal and goes to the caller.
  struct Case {
    int status;
    QString code;  // empty: an answer without a body
    bool resent;
  } cases[] = {{404, QString(), true},
               {405, QString(), true},
               {410, QStringLiteral("media_offline"), true},
               {404, QStringLiteral("not_found"), false},
               {500, QString(), false},
               {403, QStringLiteral("forbidden"), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(QStringLiteral("%1 %2").arg(c.status).arg(c.code).toStdString());
    media().forwardStatus = c.status;
    media().forwardCode = c.code;
    const int uploads = media().uploads.size();
    const size_t before = b->chats->thread(group).messages.size();
    if (!c.resent) {
      // An answer without a body is reported with the code server_error, so the bare 500 reads
      // "ApiError 500 server_error".
      EXPECT_EQ(refusal(*b, source, group), QStringLiteral("ApiError %1 %2").arg(c.status).arg(c.code.isEmpty() ? QStringLiteral("server_error") : c.code));
      // A refusal must leave no trace: no failed entry in the group's thread and no upload begun.
      EXPECT_EQ(b->chats->thread(group).messages.size(), before);
      EXPECT_EQ(media().uploads.size(), uploads);
      continue;
    }
    ChatMessagePtr copy = runTask(b->chats->forward(source, group));
    ASSERT_EQ(copy->status, MsgStatus::sent) << copy->error.value_or(QString()).toStdString();
    // Exactly one new upload: the voice is encrypted afresh, so both the id and the key differ
    // from the original, while the type, name, duration and wave stay the same.
    EXPECT_EQ(media().uploads.size(), uploads + 1);
    const MediaRef ref = *copy->content->media();
    const MediaRef original = *source->content->media();
    EXPECT_NE(ref.id, original.id);
    EXPECT_NE(ref.key, original.key);
    EXPECT_EQ(copy->content->type(), QStringLiteral("voice"));
    EXPECT_EQ(ref.mime, original.mime);
    EXPECT_EQ(ref.name, original.name);
    EXPECT_EQ(ref.dur, original.dur);
    EXPECT_EQ(ref.wave, original.wave);
    // Only the mark is compared here, because extra also holds the new media reference.
    EXPECT_EQ(copy->content->extra()["forward"], (Json{{"name", ss(a->client->me()->user.displayName)}}));
    // Alice hears the same voice from the new file.
    ChatMessagePtr seen = arrived(*a, group, copy->id);
    ASSERT_TRUE(seen && seen->content);
    EXPECT_EQ(runTask(a->media->fetch(*seen->content->media())), voice);
  }
}

TEST_F(Forwarding, PostingRightsAndTheGroupPolicyDecideBeforeAnyRequest) {
  ChatMessagePtr voice = receivedFile(QStringLiteral("voice"), QString(), bytesOf(20000, 5));
  runTask(a->chats->sendText(chat, QStringLiteral("просто текст")));
  ChatMessagePtr text = received(QStringLiteral("просто текст"));
  ASSERT_TRUE(voice && text);
  const qint64 bobId = b->id();
  const int copies = requestsOf("POST", forwardPath(voice));

  // Silenced: the chat is still there to send to, but posting is refused.
  const qint64 until = Clock::current().nowMs() + 3600000;
  // Silenced for an hour, 3600000 ms from now. The refusal comes from Bob's own copy of the chat,
  // so each change of rights is followed by a wait until his list shows it.
  runTask(ga->silence(group, bobId, until));
  ASSERT_TRUE(waitUntil([&] { return b->chats->byId(group)->silencedUntil == until; }));
  EXPECT_TRUE(b->chats->canSend(group));
  EXPECT_FALSE(b->chats->byId(group)->canPost());
  EXPECT_EQ(refusal(*b, text, group), QStringLiteral("В этот чат сейчас нельзя писать"));
  // A time of 0 lifts the silence.
  runTask(ga->silence(group, bobId, 0));
  ASSERT_TRUE(waitUntil([&] { return b->chats->byId(group)->canPost(); }));

  // Voice switched off for members: Bob may not, the owner may, and so may Bob as an admin.
  runTask(ga->configure(group, Json{{"policy", {{"voice", false}}}}));
  ASSERT_TRUE(waitUntil([&] { return !b->chats->byId(group)->policy.voice; }));
  const size_t before = b->chats->thread(group).messages.size();
  EXPECT_EQ(refusal(*b, voice, group), QStringLiteral("Этот вид сообщений выключен в группе"));
  // Neither a new entry in the thread nor a copy request may appear, so the policy has to be
  // checked ahead of both.
  EXPECT_EQ(b->chats->thread(group).messages.size(), before);
  EXPECT_EQ(requestsOf("POST", forwardPath(voice)), copies);
  EXPECT_EQ(runTask(b->chats->forward(text, group))->status, MsgStatus::sent);
  // The first message of the direct chat is the voice note itself, so this tries the closed kind
  // as the owner.
  auto own = a->chats->thread(chat).messages.front();
  EXPECT_EQ(runTask(a->chats->forward(own, group))->status, MsgStatus::sent);
  runTask(ga->setRole(group, bobId, QStringLiteral("admin")));
  ASSERT_TRUE(waitUntil([&] { return b->chats->byId(group)->iCanManage(); }));
  EXPECT_EQ(runTask(b->chats->forward(voice, group))->status, MsgStatus::sent);

  // Only admins write: a plain member is refused even a text.
  runTask(ga->setRole(group, bobId, QStringLiteral("member")));
  runTask(ga->configure(group, Json{{"policy", {{"writers", "admins"}}}}));
  // Turns false only when both the lost role and the new writers rule have reached Bob.
  ASSERT_TRUE(waitUntil([&] { return !b->chats->byId(group)->canPost(); }));
  EXPECT_EQ(refusal(*b, text, group), QStringLiteral("В этот чат сейчас нельзя писать"));
}

TEST_F(Forwarding, EachKindAnswersToItsOwnPolicySwitch) {
  ChatMessagePtr file = receivedFile(QStringLiteral("photo"), QStringLiteral("образец"), bytesOf(5000, 1));
  ASSERT_TRUE(file);
  // Bob's messages of every restricted kind, all over the same delivered file.
  auto ofKind = [&](const QString& kind) {
    // Built by hand around the delivered file, with only the kind changed. The server id and the
    // sent status matter: a message that never went out is refused before its kind is looked at.
    auto m = std::make_shared<ChatMessage>(file->id, file->clientId, chat, file->senderId, file->createdAt,
                                           MessageContent(kind, QString(), std::nullopt, file->content->extra()),
                                           false, std::nullopt, MsgStatus::sent);
    return m;
  };
  // Photo and video share one switch. Over the four rounds, 20 forwards are tried: 2 are refused
  // with photos off and 1 in each other round, so 5 are refused and 15 go through.
  const std::pair<const char*, const char*> kinds[] = {
      {"photo", "photos"}, {"video", "photos"}, {"voice", "voice"}, {"circle", "circles"}, {"sticker", "stickers"}};
  for (const char* off : {"photos", "voice", "circles", "stickers"}) {
    SCOPED_TRACE(off);
    // Names a single switch, and the wait below expects the one closed in the round before to be
    // open again. With voice off in the second round, photos must be back on, or two would count
    // as closed.
    runTask(ga->configure(group, Json{{"policy", {{off, false}}}}));
    ASSERT_TRUE(waitUntil([&] {
      const GroupPolicy p = b->chats->byId(group)->policy;
      const int closed = !p.photos + !p.voice + !p.circles + !p.stickers;
      const bool flag = std::string(off) == "photos" ? p.photos
                        : std::string(off) == "voice" ? p.voice
                        : std::string(off) == "circles" ? p.circles
                                                        : p.stickers;
      // Both halves are needed: the count alone already holds from the round before, with a
      // different switch closed.
      return closed == 1 && !flag;
    }));
    for (const auto& [kind, flag] : kinds) {
      SCOPED_TRACE(kind);
      const QString outcome = refusal(*b, ofKind(QString::fromLatin1(kind)), group);
      EXPECT_EQ(outcome, std::string(flag) == off ? QStringLiteral("Этот вид сообщений выключен в группе")
                                                  : QStringLiteral("переслано"));
    }
  }
}

TEST_F(Forwarding, WhatCannotBeForwardedOrHasNowhereToGo) {
  runTask(a->chats->sendText(chat, QStringLiteral("есть")));
  ChatMessagePtr text = received(QStringLiteral("есть"));
  ASSERT_TRUE(text);
  // Taken once the text has arrived; neither refusal below may add a request, so both must be
  // decided on Bob's side.
  const int before = server.requests().size();
  // Has id 0 and the failed status, as a message the server never took.
  auto failed = std::make_shared<ChatMessage>(0, QStringLiteral("local"), chat, b->id(), 1,
                                              MessageContent::text(QStringLiteral("не ушло")), false, std::nullopt,
                                              MsgStatus::failed);
  EXPECT_EQ(refusal(*b, failed, group), QStringLiteral("Это сообщение нельзя переслать"));
  // Bob has no chat with this id, so the forward stops at the target although the message itself
  // is fine.
  EXPECT_EQ(refusal(*b, text, 987654), QStringLiteral("Чат больше недоступен"));
  EXPECT_EQ(server.requests().size(), before);
}

TEST_F(Forwarding, ChangesDuringTheCopyRemoveItAgain) {
  ChatMessagePtr source = receivedFile(QStringLiteral("photo"), QStringLiteral("снимок"), bytesOf(30000, 9));
  ASSERT_TRUE(source);
  const QString path = forwardPath(source);
  const QString originalId = source->content->media()->id;
  // The order matters: the first case removes the group from Bob's model, so the second targets
  // the direct chat, and deleting the source comes last because both cases forward it.
  struct Case {
    const char* what;
    qint64 target;
    std::function<void()> meanwhile;
    QString error;
  } cases[] = {
      {"target gone", group, [&] { b->chats->onGone(group); }, QStringLiteral("Чат больше недоступен")},
      {"source deleted", chat, [&] { b->chats->onDelete(chat, source->id); },
       QStringLiteral("Исходное сообщение уже удалено")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int dropped = media().deleted.size();
    const int asked = requestsOf("POST", path);
    // Holds the answer to the copy request, which opens a gap between the checks made at the start
    // and the moment the copy is ready.
    server.setStalled(true);
    auto forwarding = b->chats->forward(source, c.target);
    // Once the request is seen, the first checks have passed, so the error can only come from
    // looking again after the answer.
    ASSERT_TRUE(waitUntil([&] { return requestsOf("POST", path) == asked + 1; }));
    // Changes Bob's model directly, since a frame from the server would not be certain to arrive
    // within the gap.
    c.meanwhile();
    server.setStalled(false);
    try {
      runTask(std::move(forwarding));
      // Reached only if the forward went through, which would mean sending into a lost chat or
      // from a deleted message.
      ADD_FAILURE() << "forwarded";
    } catch (const StateError& e) {
      EXPECT_EQ(e.message(), c.error);
    }
    // The copy the server made is deleted again; the original stays.
    ASSERT_TRUE(waitUntil([&] { return media().deleted.size() == dropped + 1; }));
    // One more deletion is not enough: it has to be the copy, because the original still belongs
    // to the source message.
    EXPECT_NE(media().deleted.back(), originalId);
    EXPECT_TRUE(media().blobs.count(originalId));
  }
}

}  // namespace
}  // namespace pelk::test
