// The chats model on virtual time: typing indicators and their sweep, draft saving, the
// vanishing of deleted messages, the chat order and previews, mute ends, and a send the
// server holds until the request times out.
#include <optional>

#include "clock.h"
#include "chats_fixture.h"

namespace pelk::test {
namespace {

using pelk::testing::launch;
using pelk::testing::runTask;
using pelk::testing::waitUntil;

// Outlives the sessions, whose timers may point at it until they are gone.
struct TimingClock {
  // TimingClock stands before TwoClients in the base list of ChatsTiming, so this clock is
  // constructed first and destroyed last. As a plain member of ChatsTiming it would go before the
  // sessions that TwoClients holds.
  FakeClock clock;
};

// Alice and Bob with their thread open; from then on every timer runs on the virtual clock.
class ChatsTiming : public TimingClock, public TwoClients {
 protected:
  // The order matters: both threads are opened and beforeClock() runs while timers still follow
  // real time, and only then is the virtual clock installed. A fatal assertion only leaves the
  // function it stands in, hence the check after each stage.
  void SetUp() override {
    TwoClients::SetUp();
    if (HasFatalFailure()) return;
    openBoth();
    beforeClock();
    if (HasFatalFailure()) return;
    scoped.emplace(clock);
  }
  // Hook for derived fixtures whose preparation has to finish before time stops moving by itself.
  virtual void beforeClock() {}

  // Counts the notifications of a model from now on.
  std::shared_ptr<int> changes(ChatsModel* m) {
    // The counter is shared with the connected lambda, so it stays valid for as long as either the
    // test or the connection holds it. Tests restart the count by writing 0 through the pointer.
    auto n = std::make_shared<int>(0);
    QObject::connect(m, &ChatsModel::changed, &holder, [n] { ++*n; });
    return n;
  }
  int typingFrames() const {
    int n = 0;
    // Each comparison adds 0 or 1; a frame without "t" reads as an empty string and is not
    // counted.
    for (const Json& f : server.framesReceived()) n += f.value("t", std::string()) == "typing";
    return n;
  }
  // A typing frame from Alice as the server sends it to Bob.
  void aliceTypes(const char* kind) {
    // Goes straight from the server to Bob, past Alice's model and its limit of one frame in three
    // seconds, so a test can choose any kind at any moment.
    server.sendFrame(Json{{"t", "typing"}, {"chatId", chat}, {"userId", a->id()}, {"kind", kind}}, b->id());
  }
  std::vector<qint64> order(ChatsModel& m) const {
    std::vector<qint64> out;
    for (const ChatDto& c : m.chats()) out.push_back(c.id);
    return out;
  }

  std::optional<ScopedClock> scoped;
  // Context object of the signal connections: they end when it is destroyed, or all at once when a
  // test disconnects it.
  QObject holder;
};

TEST_F(ChatsTiming, TypingIsSentAtMostOnceInThreeSeconds) {
  struct Step {
    qint64 advance;
    int frames;
  };
  // Counted from the start, the calls fall at 0, 1000, 2999, 3000, 5999 and 6000 ms. Only those at
  // 0, 3000 and 6000 send a frame, so the gap is measured from the last frame sent, not from the
  // last call.
  const Step steps[] = {{0, 1}, {1000, 1}, {1999, 1}, {1, 2}, {2999, 2}, {1, 3}};
  const qint64 start = clock.nowMs();
  for (const Step& s : steps) {
    clock.advance(s.advance);
    SCOPED_TRACE(clock.nowMs() - start);
    a->chats->sendTyping(chat);
    ASSERT_TRUE(waitUntil([&] { return typingFrames() >= s.frames; }));
  }
  // The waits above accept more frames than expected, so a surplus one gets time to arrive here
  // before the exact count.
  testing::spin(100);
  EXPECT_EQ(typingFrames(), 3);
  Json frame;
  for (const Json& f : server.framesReceived()) {
    if (f.value("t", std::string()) == "typing") frame = f;
  }
  EXPECT_EQ(frame.value("chatId", qint64(0)), chat);
  EXPECT_EQ(frame.value("kind", std::string()), "text");
}

TEST_F(ChatsTiming, AnIndicatorLastsSixSecondsAndTheSweepStopsWhenNoneIsLeft) {
  auto bobChanged = changes(b->chats);
  a->chats->sendTyping(chat);
  ASSERT_TRUE(waitUntil([&] { return b->chats->typingIn(chat).has_value(); }));
  const TypingInfo info = *b->chats->typingIn(chat);
  EXPECT_EQ(info.userId, a->id());
  EXPECT_EQ(info.kind, QStringLiteral("text"));
  EXPECT_EQ(info.until, clock.nowMs() + 6000);
  // Taken while the indicator is alive, to show below that exactly one timer, the sweep, is gone
  // once nothing is left to remove.
  const int timers = clock.pending();  // the sweep among them

  *bobChanged = 0;
  clock.advance(5999);
  EXPECT_TRUE(b->chats->typingIn(chat).has_value());
  EXPECT_EQ(*bobChanged, 0);  // sweeps that remove nothing stay quiet
  // At 6000 ms the clock equals info.until, which already counts as ended, and a one-second sweep
  // falls due at the same moment. The removal is therefore notified without delay.
  clock.advance(1);
  EXPECT_FALSE(b->chats->typingIn(chat).has_value());
  EXPECT_EQ(*bobChanged, 1);
  EXPECT_EQ(clock.pending(), timers - 1);
  clock.advance(5000);
  EXPECT_EQ(*bobChanged, 1);
}

TEST_F(ChatsTiming, ALaterTypingEventReplacesTheEarlierAndTheSweepRemovesItWithinASecond) {
  auto bobChanged = changes(b->chats);
  const qint64 t0 = clock.nowMs();
  aliceTypes("text");
  ASSERT_TRUE(waitUntil([&] { return b->chats->typingIn(chat).has_value(); }));
  clock.advance(2500);
  aliceTypes("voice");
  // Reading through the optional is sound here because virtual time stands still during the wait,
  // so the first indicator cannot expire meanwhile.
  ASSERT_TRUE(waitUntil([&] { return b->chats->typingIn(chat)->kind == QStringLiteral("voice"); }));
  EXPECT_EQ(b->chats->typingIn(chat)->until, t0 + 8500);

  clock.advance(3500);  // the first event would have ended here
  EXPECT_TRUE(b->chats->typingIn(chat).has_value());
  // Now at t0 + 8500. typingIn() hides an expired indicator by itself, while the entry and its
  // notification wait for the next sweep. Had the second event restarted the sweep at t0 + 2500,
  // one would fall due right now.
  clock.advance(2500);
  EXPECT_FALSE(b->chats->typingIn(chat).has_value());
  *bobChanged = 0;
  clock.advance(499);  // expired, not yet swept
  EXPECT_EQ(*bobChanged, 0);
  clock.advance(1);  // the sweep that started with the first event runs at t0 + 9000
  EXPECT_EQ(*bobChanged, 1);
}

TEST_F(ChatsTiming, ACancelOrAMessageFromTheTypistEndsTheIndicatorAtOnce) {
  aliceTypes("text");
  ASSERT_TRUE(waitUntil([&] { return b->chats->typingIn(chat).has_value(); }));
  // The clock does not move in this test, so an indicator can disappear only through the event
  // itself, not by expiring.
  aliceTypes("cancel");
  ASSERT_TRUE(waitUntil([&] { return !b->chats->typingIn(chat).has_value(); }));

  // Sent through Alice's model this time. The frames above never passed through it, so its
  // three-second limit does not hold this one back.
  a->chats->sendTyping(chat);
  ASSERT_TRUE(waitUntil([&] { return b->chats->typingIn(chat).has_value(); }));
  runTask(a->chats->sendText(chat, QStringLiteral("дописала")));
  ASSERT_TRUE(waitUntil([&] { return !b->chats->thread(chat).messages.empty(); }));
  // Checked without waiting: by the time the message is visible in the thread, the indicator has
  // to be gone already.
  EXPECT_FALSE(b->chats->typingIn(chat).has_value());

  // An own message does not end the peer's indicator.
  b->chats->sendTyping(chat);
  ASSERT_TRUE(waitUntil([&] { return a->chats->typingIn(chat).has_value(); }));
  runTask(a->chats->sendText(chat, QStringLiteral("жду")));
  EXPECT_TRUE(a->chats->typingIn(chat).has_value());
}

TEST_F(ChatsTiming, ADraftIsSavedOnce500MsAfterTheLastChange) {
  Prefs& prefs = *a->prefs;
  const Json saved{{std::to_string(chat), " привет, как ты? "}};
  // Compares parsed JSON rather than text, so the formatting of the stored string does not matter;
  // an absent preference gives nullopt.
  auto savedDrafts = [&]() -> std::optional<Json> {
    const auto text = prefs.drafts();
    if (!text) return std::nullopt;
    return Json::parse(ss(*text));
  };

  a->chats->setDraft(chat, QStringLiteral("при"));
  clock.advance(300);
  a->chats->setDraft(chat, QStringLiteral(" привет, как ты? "));  // kept as typed
  clock.advance(300);
  a->chats->setDraft(chat, QStringLiteral(" привет, как ты? "));  // unchanged: the save is not put off
  // Now 799 ms after the first call. The last real change came at 300, so the save is due at 800;
  // if the identical text set at 600 restarted the delay, it would come only at 1100.
  clock.advance(199);
  // Saving finishes asynchronously, so a save made too early gets real time to show itself before
  // the check.
  testing::spin(50);
  EXPECT_FALSE(prefs.drafts().has_value());
  clock.advance(1);
  ASSERT_TRUE(waitUntil([&] { return savedDrafts() == saved; }));
  EXPECT_EQ(a->chats->draft(chat), QStringLiteral(" привет, как ты? "));

  // Read back by a model made later over the same preferences.
  {
    ChatsModel later(*a->client);
    EXPECT_EQ(later.draft(chat), QStringLiteral(" привет, как ты? "));
  }

  // Blanks remove the draft; the preference goes 500 ms later.
  a->chats->setDraft(chat, QStringLiteral("  \n\t"));
  // The model forgets the draft at once, while the stored preference keeps the old text until the
  // delay has passed.
  EXPECT_FALSE(a->chats->draft(chat).has_value());
  clock.advance(499);
  testing::spin(50);
  EXPECT_EQ(savedDrafts(), saved);
  clock.advance(1);
  // With the last draft gone the preference itself is removed, not stored as an empty object.
  ASSERT_TRUE(waitUntil([&] { return !prefs.drafts().has_value(); }));
}

TEST_F(ChatsTiming, SetDraftWithNotifyNotifiesAfterTheCallEvenWhenNothingChanged) {
  auto aliceChanged = changes(a->chats);
  a->chats->setDraft(chat, QStringLiteral("черновик"), true);
  // The notification comes from the event loop and not from inside setDraft(), so a caller is not
  // re-entered during its own call.
  EXPECT_EQ(*aliceChanged, 0);
  ASSERT_TRUE(waitUntil([&] { return *aliceChanged == 1; }));
  a->chats->setDraft(chat, QStringLiteral("черновик"), true);
  ASSERT_TRUE(waitUntil([&] { return *aliceChanged == 2; }));
  a->chats->setDraft(chat, QStringLiteral("черновик"));
  testing::spin(50);
  EXPECT_EQ(*aliceChanged, 2);
}

TEST_F(ChatsTiming, ADeletedMessageStaysVanishingFor800MsOnBothSides) {
  runTask(a->chats->sendText(chat, QStringLiteral("останется")));
  runTask(a->chats->sendText(chat, QStringLiteral("исчезнет")));
  ASSERT_TRUE(waitUntil([&] { return texts(*b->chats, chat).size() == 2; }));
  // Holding the message itself lets the test look at it after it has left the thread.
  ChatMessagePtr gone = a->chats->thread(chat).messages.at(1);
  auto aliceChanged = changes(a->chats);

  runTask(a->chats->deleteMessage(gone));
  EXPECT_TRUE(gone->deleted);
  EXPECT_TRUE(gone->vanishing);
  ASSERT_TRUE(waitUntil([&] { return b->chats->thread(chat).messages.at(1)->vanishing; }));
  EXPECT_EQ(b->chats->preview(chat), QStringLiteral("Сообщение удалено"));
  ChatMessagePtr goneAtBob = b->chats->thread(chat).messages.at(1);
  EXPECT_TRUE(goneAtBob->deleted);

  *aliceChanged = 0;
  // Virtual time has not moved since the deletion, so the 800 ms of both sides began at the same
  // instant and one advance serves both.
  clock.advance(799);
  EXPECT_EQ(a->chats->thread(chat).messages.size(), 2u);
  EXPECT_EQ(b->chats->thread(chat).messages.size(), 2u);
  EXPECT_EQ(*aliceChanged, 0);
  clock.advance(1);
  EXPECT_EQ(*aliceChanged, 1);
  EXPECT_EQ(texts(*a->chats, chat), QStringList{QStringLiteral("останется")});
  EXPECT_EQ(texts(*b->chats, chat), QStringList{QStringLiteral("останется")});
  // The content is cleared as well, so whoever still holds the message no longer has its text.
  EXPECT_FALSE(gone->content.has_value());
  EXPECT_FALSE(goneAtBob->content.has_value());
}

TEST_F(ChatsTiming, MuteSendsItsEndOnTheClockAndTakesTheServersAnswer) {
  struct Case {
    const char* name;
    std::optional<qint64> duration;
    qint64 until, answered;
  };
  const qint64 now = clock.nowMs();
  // A mute without end goes out as -1 and comes back as a time far in the future.
  const Case cases[] = {
      {"an hour", 3600000, now + 3600000, now + 3600000},
      {"unmuted", 0, 0, 0},
      {"forever", std::nullopt, -1, 253402300799000},
  };
  const QString path = QStringLiteral("/api/chats/%1/mute").arg(chat);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runTask(a->chats->mute(chat, c.duration));
    const auto& last = server.requests().back();
    ASSERT_EQ(last.path(), path);
    // The fallback 99 equals none of the expected values, so a request without "until" fails
    // instead of passing as 0.
    EXPECT_EQ(last.json().value_or(Json()).value("until", qint64(99)), c.until);
    // The endless mute shows that the answer is what gets stored: -1 was sent, yet the model holds
    // the server's far date.
    EXPECT_EQ(a->chats->byId(chat)->mutedUntil, c.answered);
    EXPECT_EQ(a->chats->byId(chat)->isMuted(now), c.answered != 0);
  }
  EXPECT_EQ(b->chats->byId(chat)->mutedUntil, 0);
}

TEST_F(ChatsTiming, ASendTheServerHoldsFailsWhenItTimesOutAndARetryKeepsOneCopy) {
  runTask(a->chats->sendText(chat, QStringLiteral("первое")));
  // The server holds the next message post unanswered.
  const QString posts = QStringLiteral("/api/chats/%1/messages").arg(chat);
  // Stalling begins only when the post itself is seen, so requests the send may make before it are
  // still answered.
  QObject::connect(&server, &testserver::TestServer::requestSeen, &holder, [&] {
    const auto& r = server.requests().back();
    if (r.method == "POST" && r.path() == posts) server.setStalled(true);
  });
  // Started without waiting for its end: the request times out only when the clock is advanced,
  // which happens further down.
  auto sending = launch(a->chats->sendText(chat, QStringLiteral("второе")));
  ASSERT_TRUE(waitUntil([&] { return server.stalledCount() >= 1; }));
  ChatMessagePtr m = a->chats->thread(chat).messages.back();
  EXPECT_EQ(m->status, MsgStatus::sending);

  // One millisecond short of the 30 s limit, the send must still be pending.
  clock.advance(29999);
  testing::spin(50);
  EXPECT_FALSE(sending->done);
  clock.advance(1);
  ASSERT_TRUE(waitUntil([&] { return sending->done; }));
  EXPECT_EQ(m->status, MsgStatus::failed);
  EXPECT_EQ(m->error, QStringLiteral("Сервер не отвечает"));

  // Must come before the retry, whose own post would otherwise make the server stall again.
  QObject::disconnect(&server, nullptr, &holder, nullptr);
  server.setStalled(false);  // the held post is stored now, after the sender gave up
  runTask(a->chats->retry(m));
  EXPECT_EQ(m->status, MsgStatus::sent);
  // The late original and the retry together leave one stored copy, so the chat holds two messages
  // and not three.
  EXPECT_EQ(area().count(chat), 2);
  const QStringList both{QStringLiteral("первое"), QStringLiteral("второе")};
  ASSERT_TRUE(waitUntil([&] { return texts(*b->chats, chat).size() == 2; }));
  testing::spin(200);
  EXPECT_EQ(texts(*b->chats, chat), both);
  EXPECT_EQ(texts(*a->chats, chat), both);
  EXPECT_NE(ids(*b->chats)[0], ids(*b->chats)[1]);
}

// A third person with a chat of her own with Alice.
class ChatsOrder : public ChatsTiming {
 protected:
  // Carol signs up in real time. A failed assertion here only leaves this function; SetUp() then
  // notices it and does not install the clock.
  void beforeClock() override {
    c = signUp(pc, QStringLiteral("carol"));
    auto carol = runTask(a->client->users().get(c->id()));
    ASSERT_TRUE(carol);
    chat2 = runTask(a->chats->openDirect(*carol));
    ASSERT_TRUE(waitUntil([&] { return c->chats->byId(chat2).has_value(); }));
  }
  void TearDown() override {
    // TearDown() also runs after a failed SetUp(), when Carol may not exist yet.
    if (c) c->close();
    ChatsTiming::TearDown();
  }
  Profile pc;
  std::unique_ptr<ChatClient> c;
  qint64 chat2 = 0;
};

TEST_F(ChatsOrder, ANewLastMessageMovesItsChatToTheTopAndSetsItsPreview) {
  ChatsModel& alice = *a->chats;
  runTask(b->chats->sendText(chat, QStringLiteral("от Боба")));
  ASSERT_TRUE(waitUntil([&] { return alice.byId(chat)->unread == 1; }));
  EXPECT_EQ(order(alice), (std::vector<qint64>{chat, chat2}));
  EXPECT_EQ(alice.preview(chat), QStringLiteral("от Боба"));

  runTask(c->chats->sendText(chat2, QStringLiteral("от Карол")));
  ASSERT_TRUE(waitUntil([&] { return alice.byId(chat2)->unread == 1; }));
  EXPECT_EQ(order(alice), (std::vector<qint64>{chat2, chat}));

  // An own message: shown at once with the time of the clock, then on top; unread stays.
  auto sending = launch(alice.sendText(chat, QStringLiteral("ответ Бобу")));
  // Read right after the launch, with no wait: the message joins the thread before the server has
  // answered.
  ChatMessagePtr mine = alice.thread(chat).messages.back();
  EXPECT_EQ(mine->createdAt, clock.nowMs());
  EXPECT_EQ(alice.preview(chat), QStringLiteral("ответ Бобу"));
  ASSERT_TRUE(waitUntil([&] { return sending->done; }));
  ASSERT_EQ(mine->status, MsgStatus::sent);
  EXPECT_EQ(order(alice), (std::vector<qint64>{chat, chat2}));
  EXPECT_EQ(alice.byId(chat)->unread, 1);
  // Sending moves the read mark up to the own message, although the unread count stays at 1.
  EXPECT_EQ(alice.byId(chat)->lastReadId, mine->id);
  EXPECT_EQ(alice.byId(chat)->lastMessage->id, mine->id);

  // The chat on screen: a new message moves it up but raises no unread count and is read at once.
  runTask(alice.openThread(chat2));
  alice.setVisibleChatId(chat2);
  runTask(c->chats->sendText(chat2, QStringLiteral("ты тут?")));
  const qint64 last = c->chats->thread(chat2).lastServerId();
  ASSERT_TRUE(waitUntil([&] { return alice.byId(chat2)->lastMessage->id == last; }));
  EXPECT_EQ(order(alice), (std::vector<qint64>{chat2, chat}));
  EXPECT_EQ(alice.preview(chat2), QStringLiteral("ты тут?"));
  EXPECT_EQ(alice.byId(chat2)->unread, 0);
  // Carol sees her message as read, so Alice's client reported the reading without a further call
  // from the test.
  ASSERT_TRUE(waitUntil([&] { return c->chats->byId(chat2)->peerLastReadId == last; }));
}

TEST_F(ChatsTiming, PreviewTextsForEachKindOfMessage) {
  ChatsModel& alice = *a->chats;
  // A group with Bob (cached) and a member nobody looked up yet.
  ChatDto group;
  group.id = 9001;
  group.kind = QStringLiteral("group");
  group.title = QStringLiteral("Дача");
  group.memberIds = {a->id(), b->id(), 777};
  // The group is handed to the model directly and does not exist on the server; only previews are
  // computed from it.
  alice.onChat(group);
  ASSERT_TRUE(a->client->users().publicCached(b->id()));
  const QString bob = a->client->users().publicCached(b->id())->displayName;

  auto message = [&](qint64 chatId, qint64 sender, std::optional<MessageContent> content) {
    return std::make_shared<ChatMessage>(1, QStringLiteral("c"), chatId, sender, clock.nowMs(), std::move(content));
  };
  ChatMessagePtr deleted = message(chat, b->id(), MessageContent::text(QStringLiteral("было")));
  // The text is still present, so this case shows that deletion takes precedence over content.
  deleted->deleted = true;
  ChatMessagePtr locked = message(chat, b->id(), std::nullopt);
  locked->error = QStringLiteral("🔐 Шифрование запускается…");
  const std::vector<std::pair<ChatMessagePtr, QString>> cases{
      {deleted, QStringLiteral("Сообщение удалено")},
      {locked, QStringLiteral("🔐 Шифрование запускается…")},
      {message(chat, b->id(), std::nullopt), QStringLiteral("🔒 Не расшифровано")},
      {message(chat, b->id(), MessageContent::text(QStringLiteral("привет"))), QStringLiteral("привет")},
      {message(9001, a->id(), MessageContent::text(QStringLiteral("я тут"))), QStringLiteral("Вы: я тут")},
      {message(9001, b->id(), MessageContent::text(QStringLiteral("и я"))), bob + QStringLiteral(": и я")},
      {message(9001, 777, MessageContent::text(QStringLiteral("кто я?"))), QStringLiteral("…: кто я?")},
      {message(9001, b->id(), MessageContent(QStringLiteral("system"), QStringLiteral("Боб вошёл"))),
       QStringLiteral("Боб вошёл")},
  };
  for (const auto& [m, expected] : cases) {
    // In the direct chat no sender is named. In the group the own message gets "Вы: ", a cached
    // user the display name, an unknown one "…", and a system message no prefix at all.
    EXPECT_EQ(alice._previewText(*m), expected) << m->chatId << " from " << m->senderId;
  }
}

// Drafts read at start from what an earlier run saved.
using ChatsDrafts = ChatsFixture;

// An entry counts only if its key is a number and its value a string: 5 and -8 survive, while "x",
// the number under 6 and the null under 9 are dropped without spoiling the rest.
TEST_F(ChatsDrafts, SavedDraftsAreReadBackAndBadEntriesSkipped) {
  struct Case {
    const char* name;
    std::optional<QString> saved;
    std::map<qint64, QString> drafts;
  };
  const Case cases[] = {
      {"absent", std::nullopt, {}},
      {"good and bad entries", QStringLiteral(R"({"5":"раз","x":"два","6":7,"-8":"три","9":null})"),
       {{5, QStringLiteral("раз")}, {-8, QStringLiteral("три")}}},
      {"not an object", QStringLiteral("[1,2]"), {}},
      {"not JSON", QStringLiteral("{\"5\":"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Profile profile;
    {
      // The inner block ends this store before the client opens the same profile, so the client
      // starts from what was saved, as after an earlier run.
      auto store = PrefStore::open(profile.dir.filePath(QStringLiteral("prefs.json")));
      Prefs prefs(store);
      runTask(prefs.setDrafts(c.saved));
    }
    ChatClient client(profile);
    for (qint64 id : {5, 6, -8, 9}) {
      const auto it = c.drafts.find(id);
      // Asked right after construction, with no wait, so the drafts have to be loaded by then.
      EXPECT_EQ(client.chats->draft(id), it == c.drafts.end() ? std::nullopt : std::optional(it->second)) << id;
    }
    client.close();
  }
}

}  // namespace
}  // namespace pelk::test
