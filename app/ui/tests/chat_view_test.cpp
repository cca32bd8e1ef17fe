// The conversation page with two real clients on the test server, driven through its widgets.
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QToolButton>
#include <QWheelEvent>

#include "providers/client_session.h"
#include "providers/home_controller.h"
#include "providers/providers.h"
#include "app/root_window.h"
#include "appearance/appearance.h"
#include "chat/anchored_list.h"
#include "chat/chat_view.h"
#include "chat/conversation_actions.h"
#include "chat_screen.h"
#include "feed_bubbles.h"
#include "look_shots.h"
#include "chats_fixture.h"
#include "e2e_engine.h"
#include "state/groups_model.h"
#include "json.h"
#include "server_accounts.h"
#include "vault.h"
#include "theme/theme.h"
#include "theme/animation.h"
#include "widgets/avatar.h"
#include "theme/pelk_theme.h"
#include "widgets/glass_backdrop.h"
#include "widgets/overlays.h"

namespace pelk::test {
namespace {

using pelk::testing::runTask;
using pelk::testing::waitUntil;

// Feed elements that record what the feed hands them and which rows animate in.
struct Recording {
  // Takes the plain elements and wraps two of their makers. The lambdas hold this, so the object
  // has to stay in place while its elements are in use; the destructor puts back the set that was
  // active before.
  Recording() {
    FeedElements e = FeedElements::plain();
    e.name = QStringLiteral("recording");
    auto plain = FeedElements::plain();
    e.bubble = [this, plain](const BubbleInput& in) {
      // Keyed by message id, so a bubble made again replaces the earlier input.
      inputs[in.message->id] = in;
      return plain.bubble(in);
    };
    e.appear = [this](std::unique_ptr<FeedElement> row, AppearInput how) {
      // One entry for each row the feed animates in. The row goes back unwrapped, so it is
      // recorded but does not move.
      appeared << how.fromRight;
      return row;
    };
    old = FeedElements::use(e);
  }
  ~Recording() { FeedElements::use(old); }
  std::map<qint64, BubbleInput> inputs;
  QList<bool> appeared;
  FeedElements old;
};

class ChatViewTest : public TwoClients {
 protected:
  // Motion is reduced before the clients start, so pictures and positions do not depend on how far
  // an animation has got. A test about motion turns it on again itself.
  void SetUp() override {
    Motion::setReduced(true);
    TwoClients::SetUp();
  }
  // The screen goes first because it holds a plain pointer to a client that the base class then
  // takes down.
  void TearDown() override {
    screen.reset();
    TwoClients::TearDown();
    Motion::setReduced(false);
  }
  // Shows the chat in a new window and waits until its thread is loaded. The reference lasts until
  // the next open() or screen.reset(), as the fixture keeps one screen.
  Screen& open(ChatClient& who, QSize size = {420, 720}) {
    screen = std::make_unique<Screen>(who, chat, size);
    EXPECT_TRUE(waitUntil([&] { return who.chats->thread(chat).loaded; }));
    QApplication::processEvents();
    return *screen;
  }
  // Counts only requests with a "before" parameter, that is, for older pages; the first load of
  // the thread has none and is left out.
  int pagesAsked() const {
    int n = 0;
    const QString path = QStringLiteral("/api/chats/%1/messages").arg(chat);
    for (const auto& r : server.requests()) {
      if (r.method == "GET" && r.path() == path && r.query.hasQueryItem(QStringLiteral("before"))) ++n;
    }
    return n;
  }
  int readMarks() const {
    int n = 0;
    for (const auto& r : server.requests()) {
      if (r.method == "POST" && r.path() == QStringLiteral("/api/chats/%1/read").arg(chat)) ++n;
    }
    return n;
  }
  // The thread keeps its messages oldest first, so the newest is at the back, whereas row 0 of the
  // feed is the newest. The thread must not be empty.
  ChatMessagePtr last(ChatClient& who) { return who.chats->thread(chat).messages.back(); }

  std::unique_ptr<Screen> screen;
};

TEST_F(ChatViewTest, OpeningMarksReadAndScrollingNearTheOldestRowAsksOnePage) {
  for (int i = 0; i < 70; ++i) runTask(b->chats->sendText(chat, QStringLiteral("Сообщение %1").arg(i)));
  // The unread count has to reach 70 before the chat is opened, so that the read mark below
  // answers for the whole lot.
  ASSERT_TRUE(waitUntil([&] { return a->chats->byId(chat)->unread == 70; }));
  Screen& s = open(*a);
  ASSERT_TRUE(waitUntil([&] { return readMarks() == 1; }));
  EXPECT_EQ(a->chats->byId(chat)->unread, 0);
  ASSERT_TRUE(s.list());
  s.shot(QStringLiteral("bubbles"));
  // Many wheel steps before the page comes back: one request.
  for (int i = 0; i < 200; ++i) s.list()->scrollBy(120);
  // The thread holds 70 messages only once the older page has been added, so the count of requests
  // is taken after that.
  ASSERT_TRUE(waitUntil([&] { return !a->chats->thread(chat).loading && a->chats->thread(chat).messages.size() == 70; }));
  EXPECT_EQ(pagesAsked(), 1);
  EXPECT_TRUE(s.page->showJump());
  s.click(QStringLiteral("chat.jump"));
  // Half a pixel of tolerance, since the distance is a fraction.
  ASSERT_TRUE(waitUntil([&] { return s.list()->distanceToNewest() <= 0.5; }));
  EXPECT_FALSE(s.page->showJump());
}

TEST_F(ChatViewTest, ANewMessageAnimatesOnceAndItsBubbleGetsTheFeedsValues) {
  // The fixture reduced motion; this test needs rows that animate in.
  Motion::setReduced(false);
  // In place before the window opens, so that the feed is built with the recording elements.
  Recording rec;
  runTask(a->chats->sendText(chat, QStringLiteral("вопрос")));
  Screen& s = open(*a);
  EXPECT_TRUE(rec.appeared.isEmpty());  // present at opening: no motion
  const qint64 question = last(*a)->id;
  runTask(b->chats->openThread(chat));
  runTask(b->chats->sendText(chat, QStringLiteral("ответ"), question));
  ASSERT_TRUE(waitUntil([&] { return a->chats->thread(chat).messages.size() == 2; }));
  QApplication::processEvents();
  // repaint() paints at once, so the row has been handled before the check and not at some later
  // turn of the event loop.
  s.list()->repaint();
  // One row, and not from the right, as the message came from the other side.
  ASSERT_EQ(rec.appeared, QList<bool>{false});
  runTask(b->chats->sendText(chat, QStringLiteral("ещё")));
  ASSERT_TRUE(waitUntil([&] { return a->chats->thread(chat).messages.size() == 3; }));
  s.list()->repaint();
  EXPECT_EQ(rec.appeared.size(), 2);  // the newest once; the earlier one not again

  // The thread holds the question, the answer and the third message in this order, so index 1 is
  // the answer.
  const qint64 answer = a->chats->thread(chat).messages[1]->id;
  ASSERT_TRUE(rec.inputs.count(answer));
  const BubbleInput& made = rec.inputs[answer];  // as the bubble was made, the newest row then
  EXPECT_FALSE(made.mine);
  EXPECT_TRUE(made.tail);
  ASSERT_TRUE(made.replyTo);
  EXPECT_EQ(made.replyTo->id, question);
  EXPECT_EQ(made.replyAuthor, QStringLiteral("Вы"));
  EXPECT_FALSE(made.authorName.has_value());  // direct chat
  EXPECT_TRUE(made.showTicks);
  EXPECT_DOUBLE_EQ(made.maxWidth, bubbleMaxWidth(s.list()->width(), false, ChatLayout::bubbles));
  EXPECT_EQ(made.nameOf(a->id()), QStringLiteral("Вы"));
  // Asks the feed for the input as it is now. Counted from the newest, the answer is again row 1
  // of three.
  const std::optional<BubbleInput> now = s.page->feed().bubbleInput(1);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->message->id, answer);
  EXPECT_FALSE(now->tail);  // "ещё" follows from the same sender
  EXPECT_TRUE(now->onQuoteTap && now->onLongPress && now->onSecondaryTap && now->onReact && now->onCall);
  // now is a copy held by the test, so the callback stays usable while its own tap replaces the
  // list.
  const BubbleInput& in = *now;

  // A quote tap anchors the list on the answered message and tints it; the jump button
  // returns to a fresh list at the newest end.
  AnchoredList* before = s.list();
  in.onQuoteTap();
  QApplication::processEvents();
  EXPECT_EQ(s.page->highlightId(), question);
  EXPECT_TRUE(s.page->anchorKey().has_value());
  EXPECT_TRUE(s.page->showJump());
  EXPECT_NE(s.list(), before);
  // The question is the oldest of three rows, so its index from the newest end is 2.
  EXPECT_EQ(s.list()->anchor(), 2);
  s.shot(QStringLiteral("anchored"));
  s.click(QStringLiteral("chat.jump"));
  QApplication::processEvents();
  EXPECT_FALSE(s.page->anchorKey().has_value());
  EXPECT_FALSE(s.page->highlightId().has_value());
  EXPECT_EQ(s.list()->anchor(), 0);
}

// A quote of a message deleted before the chat was loaded has no row to go to: the page says
// the message was deleted and the feed stays at its newest end, without the jump button.
TEST_F(ChatViewTest, AQuoteOfAMessageDeletedBeforeLoadingSaysSoAndStays) {
  runTask(a->chats->sendText(chat, QStringLiteral("вопрос")));
  const ChatMessagePtr question = last(*a);
  runTask(a->chats->sendText(chat, QStringLiteral("ответ"), question->id));
  // Deleted before Bob's page opens, so his client learns of the message only from the history.
  runTask(a->chats->deleteMessage(question));
  Screen& s = open(*b);
  // The deletion still counts as an entry of the thread, although it gets no row: the answer is
  // row 0 and there is nothing to jump to.
  ASSERT_EQ(b->chats->thread(chat).messages.size(), 2u);
  const std::optional<BubbleInput> answer = s.page->feed().bubbleInput(0);
  ASSERT_TRUE(answer && answer->message->content);
  EXPECT_EQ(answer->message->content->text(), QStringLiteral("ответ"));
  // The quote keeps its target, marked as deleted, and can still be tapped; the tap is what leads
  // to the notice.
  ASSERT_TRUE(answer->replyTo && answer->onQuoteTap);
  EXPECT_TRUE(answer->replyTo->deleted);

  AnchoredList* before = s.list();
  answer->onQuoteTap();
  QApplication::processEvents();
  EXPECT_FALSE(s.page->anchorKey().has_value());
  EXPECT_FALSE(s.page->highlightId().has_value());
  EXPECT_FALSE(s.page->showJump());
  // Unlike a jump to a message that has a row, this tap must not replace the list, so the address
  // stays the same.
  EXPECT_EQ(s.list(), before);
  EXPECT_EQ(s.list()->anchor(), 0);
  // The notice is waited for, as it may come up later than the tap.
  ASSERT_TRUE(waitUntil([&] { return s.bar() == QStringLiteral("Сообщение удалено"); }));
  shotsInEveryLook(s, QStringLiteral("quote_deleted"));
}

// A quote of a message deleted for everyone while both sides show the chat reads as it does
// after a restart (the thread loaded again): its author over "Сообщение удалено".
TEST_F(ChatViewTest, AQuoteOfAMessageDeletedWhileOpenReadsAsAfterARestart) {
  runTask(a->chats->sendText(chat, QStringLiteral("вопрос")));
  const ChatMessagePtr question = last(*a);
  runTask(b->chats->openThread(chat));
  runTask(b->chats->sendText(chat, QStringLiteral("ответ"), question->id));
  ASSERT_TRUE(waitUntil([&] { return a->chats->thread(chat).messages.size() == 2; }));
  // The id the server gave the answer, by which both windows can find its row.
  const qint64 answer = last(*b)->id;
  // Alice's page and Bob's beside it.
  Screen& sa = open(*a);
  // The fixture keeps a single screen, so Bob's window is held here.
  auto sb = std::make_unique<Screen>(*b, chat);
  using Quote = std::pair<QString, QString>;
  // Reads the quote from the bubble itself, that is, what the user sees and not what the thread
  // holds. It has no value while the row or its bubble is missing, which compares unequal to any
  // quote, so the waits below simply try again.
  auto quoteOn = [&](Screen& s) -> std::optional<Quote> {
    QApplication::processEvents();
    const auto row = s.page->feed().indexOfMessage(answer);
    MessageBubble* bubble = row ? bubbleOfRow(s.page->feed(), *row) : nullptr;
    if (!bubble) return std::nullopt;
    return Quote{bubble->quoteAuthor(), bubble->quoteText()};
  };
  ASSERT_TRUE(waitUntil([&] { return quoteOn(sa) == Quote{QStringLiteral("Вы"), QStringLiteral("вопрос")}; }));
  ASSERT_TRUE(waitUntil([&] { return quoteOn(*sb) == Quote{QStringLiteral("alice display"), QStringLiteral("вопрос")}; }));

  runTask(a->chats->deleteMessage(question));
  // Once the message has left both threads.
  ASSERT_TRUE(waitUntil([&] {
    return !a->chats->thread(chat).byId(question->id) && !b->chats->thread(chat).byId(question->id);
  }));
  // Only the text of the quote changes. The author stays, named from each side: "Вы" for Alice,
  // her display name for Bob.
  const Quote atAlice{QStringLiteral("Вы"), QStringLiteral("Сообщение удалено")};
  const Quote atBob{QStringLiteral("alice display"), QStringLiteral("Сообщение удалено")};
  ASSERT_TRUE(waitUntil([&] { return quoteOn(*sb) == atBob; })) << quoteOn(*sb).value_or(Quote()).second.toStdString();
  EXPECT_EQ(quoteOn(sa), atAlice);
  shotsInEveryLook(sa, QStringLiteral("quote_deleted_open"));

  // Bob's program started again: the thread comes from the server, the same quote.
  sb.reset();
  // Moving the old client aside frees b for the new one, while the object that held it lives until
  // the end of the test.
  std::unique_ptr<ChatClient> before = std::move(b);
  before->client.reset();  // quits without signing out
  testing::spin(20);
  b = restart(pb);
  // Declared in the test and so closed before the fixture takes the new client down.
  Screen again(*b, chat);
  ASSERT_TRUE(waitUntil([&] { return b->chats->thread(chat).loaded; }));
  ASSERT_TRUE(waitUntil([&] { return quoteOn(again) == atBob; })) << quoteOn(again).value_or(Quote()).second.toStdString();
}

// Usernames that pass the rules, so that each may be mentioned.
class KnownUsersTest : public ChatViewTest {
 protected:
  // The constructor runs before SetUp(), so the name is in place when the fixture is set up.
  KnownUsersTest() { peerName = QStringLiteral("bobby"); }
  // The extra clients are null if the test stopped before their sign-up, hence the checks.
  // Resetting the screen here closes the window before them; the base class resets it again, which
  // does nothing the second time.
  void TearDown() override {
    screen.reset();
    if (c) c->close();
    if (d) d->close();
    ChatViewTest::TearDown();
  }
  Profile pc, pd;
  std::unique_ptr<ChatClient> c, d;
};

// The cards a page asks the shell for.
struct CardsAsked : ProfileCards {
  // Records the request without showing a card. A call without a position is kept as the point (0,
  // 0).
  void showMiniProfile(QWidget*, qint64 userId, std::optional<QPoint> at) override {
    cards.emplace_back(userId, at.value_or(QPoint()));
  }
  std::vector<std::pair<qint64, QPoint>> cards;
};

// A highlighted mention opens the mini card of whoever it names among the people the user
// knows: the peer, oneself, a group's members and its banned users, not only those who wrote
// in the thread.
TEST_F(KnownUsersTest, EveryHighlightedMentionOpensItsCard) {
  c = signUp(pc, QStringLiteral("carol"));
  d = signUp(pd, QStringLiteral("daniel"));
  auto& groups = a->withGroups();
  std::vector<UserPublic> users;
  // The order is Bob, Carol, Daniel, so users[2] below is Daniel.
  for (ChatClient* x : {b.get(), c.get(), d.get()}) users.push_back(*runTask(a->client->users().get(x->id())));
  const qint64 group = runTask(groups.create(QStringLiteral("Дача"), users));
  // Once banned, Daniel is listed among the group's bans, and his mention has to be recognised
  // from there.
  runTask(groups.ban(group, users[2]));
  ASSERT_TRUE(groups.info(group).has_value());
  ASSERT_EQ(groups.info(group)->bans.size(), 1u);
  // Sent to the direct chat, where Carol and Daniel take no part. They are known only through the
  // group, and "nobody" belongs to no one Alice knows.
  runTask(a->chats->sendText(chat, QStringLiteral("@bobby @alice @carol @daniel @nobody")));
  Screen& s = open(*a);
  CardsAsked asked;
  s.providers.profileCards = &asked;
  auto& cards = asked.cards;
  const std::optional<BubbleInput> in = s.page->feed().bubbleInput(0);
  ASSERT_TRUE(in && in->isMention && in->onMentionTap);
  struct Case {
    const char* name;
    std::optional<qint64> card;
  };
  // "BOBBY" shows that the case of the letters does not matter. The missing id of "nobody" means
  // neither a highlight nor a card.
  const Case cases[] = {
      {"bobby", b->id()}, {"BOBBY", b->id()}, {"alice", a->id()}, {"carol", c->id()}, {"daniel", d->id()},
      {"nobody", std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    cards.clear();
    const QString name = QString::fromLatin1(k.name);
    EXPECT_EQ(in->isMention(name), k.card.has_value());
    // Called for the unknown name as well: the tap itself must ask for no card, even if it is
    // reached without a highlight.
    in->onMentionTap(name, QPoint(40, 50));
    if (k.card) {
      ASSERT_EQ(cards.size(), 1u);
      EXPECT_EQ(cards[0].first, *k.card);
      EXPECT_EQ(cards[0].second, QPoint(40, 50));
    } else {
      EXPECT_TRUE(cards.empty());
    }
  }
}

TEST_F(ChatViewTest, ADeleteOnTheOtherSideLeavesTheSelection) {
  runTask(b->chats->openThread(chat));
  runTask(b->chats->sendText(chat, QStringLiteral("удалю")));
  runTask(b->chats->sendText(chat, QStringLiteral("останется")));
  Screen& s = open(*a);
  ASSERT_TRUE(waitUntil([&] { return a->chats->thread(chat).messages.size() == 2; }));
  // Holds a share of the message, so it can be selected from the thread's own object.
  ChatMessagePtr gone = a->chats->thread(chat).messages[0];
  s.page->toggleSelection(gone);
  EXPECT_TRUE(s.page->facts().selecting);
  EXPECT_TRUE(s.has(QStringLiteral("chat.selectionPanel")));
  EXPECT_EQ(s.page->findChild<QLabel*>(QStringLiteral("chat.title"))->text(), QStringLiteral("Выбрано: 1"));
  s.shot(QStringLiteral("selection"));
  // Bob deletes the same message, taken from his own thread, where it is also the first of the
  // two.
  runTask(b->chats->deleteMessage(b->chats->thread(chat).messages[0]));
  // The deleted message was the only one selected. With it the selection becomes empty, and that
  // ends the selection mode and removes its panel.
  ASSERT_TRUE(waitUntil([&] { return !s.page->facts().selecting; }));
  EXPECT_TRUE(s.page->selected().isEmpty());
  EXPECT_FALSE(s.has(QStringLiteral("chat.selectionPanel")));
}

// A message deleted for everyone stays gone when either side starts again: the history
// brings it back only as a deletion, which has no row.
TEST_F(ChatViewTest, ADeletedMessageStaysGoneAfterARestartOfEitherSide) {
  openBoth();
  for (const char* t : {"удалю", "останется"}) runTask(a->chats->sendText(chat, QString::fromUtf8(t)));
  ASSERT_TRUE(waitUntil([&] { return b->chats->thread(chat).messages.size() == 2; }));
  runTask(a->chats->deleteMessage(a->chats->thread(chat).messages[0]));
  ASSERT_TRUE(waitUntil([&] { return b->chats->thread(chat).messages.size() == 1; }));
  // The tuples hold the addresses of the fixture's own pointers, so the restarted client takes the
  // place of the old one there and the second round works with both current clients.
  for (auto [who, profile, name] : {std::tuple{&a, &pa, "alice"}, std::tuple{&b, &pb, "bob"}}) {
    SCOPED_TRACE(name);
    (*who)->client.reset();  // the program ends without signing out
    pelk::testing::spin(50);
    *who = restart(*profile);
    Screen& s = open(**who);
    QApplication::processEvents();
    ChatFeed& feed = s.page->feed();
    // One group, made of the message that stayed: the deletion that comes with the history adds
    // none.
    ASSERT_EQ(feed.groupCount(), 1);
    const ChatMessagePtr& shown = feed.group(0).front();
    ASSERT_TRUE(shown->content);
    EXPECT_EQ(shown->content->text(), QStringLiteral("останется"));
    shotsInEveryLook(s, QStringLiteral("deleted_after_restart_") + QString::fromLatin1(name));
    // Closes this side's window before the other side is restarted.
    screen.reset();
  }
}

TEST_F(ChatViewTest, DeletingASelectionCountsTheRefusals) {
  for (const char* t : {"один", "два", "три"}) runTask(a->chats->sendText(chat, QString::fromUtf8(t)));
  Screen& s = open(*a);
  // A copy of the list, so the indices and ids stay usable while messages leave the thread.
  const auto msgs = a->chats->thread(chat).messages;
  ASSERT_EQ(msgs.size(), 3u);
  // The server refuses the middle one of the three, which puts a failure between two deletions
  // that succeed.
  server.answerOn("DELETE", QStringLiteral("/api/chats/%1/messages/%2").arg(chat).arg(msgs[1]->id), 403,
                  Json{{"error", {{"code", "forbidden"}, {"message", "Нельзя"}}}});
  for (const auto& m : msgs) s.page->toggleSelection(m);
  ASSERT_EQ(s.page->selected().size(), 3);
  s.click(QStringLiteral("chat.selDelete"));
  ASSERT_TRUE(waitUntil([&] { return s.window.findChild<QAbstractButton*>(QStringLiteral("dialog.yes")) != nullptr; }));
  // The question counts the whole selection, 3; the notice after it counts just the refusals, 1.
  EXPECT_EQ(s.window.findChild<QLabel*>(QStringLiteral("dialog.text"))->text(),
            QStringLiteral("Сообщений будет удалено у всех: 3."));
  s.click(QStringLiteral("dialog.yes"));
  ASSERT_TRUE(waitUntil([&] { return s.bar() == QStringLiteral("Не удалось удалить сообщений: 1"); }));
  // The selection ends even though one of its messages could not be deleted.
  EXPECT_FALSE(s.page->facts().selecting);
  ASSERT_TRUE(waitUntil([&] { return a->chats->thread(chat).messages.size() == 1; }));
  EXPECT_EQ(a->chats->thread(chat).messages[0]->id, msgs[1]->id);
}

TEST_F(ChatViewTest, MutedForeverOffersUnmuteAndDeletingTheOpenChatGoesHome) {
  Screen& s = open(*a);
  s.click(QStringLiteral("chat.menu"));
  ASSERT_TRUE(waitUntil([&] { return s.has(QStringLiteral("menu.mute:forever")); }));
  s.shot(QStringLiteral("chat_menu"));
  s.click(QStringLiteral("menu.mute:forever"));
  ASSERT_TRUE(waitUntil([&] { return a->chats->byId(chat)->isMuted(Clock::current().nowMs()); }));
  // "For ever" is stored as a moment more than 100 years of 365 days ahead, in milliseconds. The
  // LL makes the product 64-bit, since 3153600000000 does not fit an int.
  EXPECT_GT(a->chats->byId(chat)->mutedUntil, Clock::current().nowMs() + 100LL * 365 * 86400000);
  // Lets the closing of the first menu finish before the button is pressed again.
  QApplication::processEvents();
  s.click(QStringLiteral("chat.menu"));
  ASSERT_TRUE(waitUntil([&] { return s.has(QStringLiteral("menu.unmute")); }));
  EXPECT_FALSE(s.has(QStringLiteral("menu.mute:3600")));
  s.click(QStringLiteral("menu.delete"));
  ASSERT_TRUE(waitUntil([&] { return s.has(QStringLiteral("dialog.yes")); }));
  EXPECT_EQ(s.window.findChild<QLabel*>(QStringLiteral("dialog.title"))->text(), QStringLiteral("Удалить чат?"));
  s.click(QStringLiteral("dialog.yes"));
  // The controller has gone back to its first page. The window still shows the chat view, because
  // the test set that page itself, and the view now reports an unknown chat.
  ASSERT_TRUE(waitUntil([&] { return !s.home.canPop(); }));
  EXPECT_FALSE(a->chats->byId(chat).has_value());
  ASSERT_TRUE(waitUntil([&] { return s.has(QStringLiteral("chat.unknown")); }));
  s.shot(QStringLiteral("unknown"));
}

TEST_F(ChatViewTest, AMessageDeletedWhileSendingNeverReachesThePeer) {
  runTask(b->chats->openThread(chat));
  Screen& s = open(*a);
  // Requests now wait at the server, which keeps the message in the middle of being sent for as
  // long as the test needs.
  server.setStalled(true);
  // Started without waiting for the result: with the server stalled, runTask would not return.
  auto sending = pelk::testing::launch(a->chats->sendText(chat, QStringLiteral("передумал")));
  ASSERT_TRUE(waitUntil([&] { return server.stalledCount() > 0 && !a->chats->thread(chat).messages.empty(); }));
  ChatMessagePtr m = last(*a);
  // Id 0 means the server has not named the message yet, so the deletion has no id to ask for at
  // this point.
  EXPECT_EQ(m->id, 0);
  auto deleting = pelk::testing::launch(a->chats->deleteMessage(m));
  // Released only after the deletion has been started, so both operations are under way when the
  // answers come.
  server.setStalled(false);
  ASSERT_TRUE(waitUntil([&] { return deleting->done && sending->done; }));
  EXPECT_FALSE(deleting->error);
  // Deleted on the server once it went out (a local-only deletion sends nothing).
  ASSERT_TRUE(waitUntil([&] {
    // The requests recorded by the server are searched for a DELETE under this chat's messages.
    // The id is left open, as it was given only after the release.
    for (const auto& r : server.requests()) {
      if (r.method == "DELETE" && r.path().startsWith(QStringLiteral("/api/chats/%1/messages/").arg(chat))) return true;
    }
    return false;
  }));
  ASSERT_TRUE(waitUntil([&] { return a->chats->thread(chat).messages.empty(); }));
  (void)s;
}

// The header draws the peer's face as every avatar does (initials on the avatar palette) and
// the built-in frame of the peer's style around it.
TEST_F(ChatViewTest, TheHeaderDrawsThePeersFaceAndFrame) {
  ProfileStyle style;
  style.frame = QStringLiteral("rainbow");
  // Bob's own client changes the style; Alice's copy of his profile is updated separately just
  // below.
  runTask(b->client->setProfileStyle(style.toJson()));
  // What the realtime channel would hand Alice's client.
  a->client->users().onUser(b->client->me()->user);
  ASSERT_TRUE(waitUntil([&] {
    const auto bob = a->client->users().cached(b->id());
    return bob && bob->style && bob->style->frame == QStringLiteral("rainbow");
  }));
  Screen& s = open(*a);
  QWidget* header = s.shown(QStringLiteral("chat.header"));
  QWidget* title = s.shown(QStringLiteral("chat.title"));
  ASSERT_TRUE(header && title);
  const auto& t = Theme::current();
  // The avatar is found from the title: a gap of 12 and half of the 40 of the face put its centre
  // 32 to the left, scaled by the theme.
  const QPointF centre(title->geometry().left() - t.px(12) - t.px(40) / 2.0, header->height() / 2.0);
  const QImage image = header->grab().toImage();
  const double dpr = image.devicePixelRatio();
  // The picture is in device pixels and the points are in widget units, so they are multiplied by
  // the ratio; at a ratio of 2 the point 10 is pixel 20.
  const auto at = [&](QPointF pt) { return image.pixelColor(int(pt.x() * dpr), int(pt.y() * dpr)); };
  // The initials' gradient, a tenth of the way down.
  const auto [top, bottom] = AvatarPainter::palette(AvatarPainter::paletteIndex(b->id()));
  // The face reaches 20 above its centre, so 16 above is 4 below the top edge. 4 of 40 is the 0.1
  // used for the mix.
  const QColor fill = at(centre + QPointF(0, -t.pxf(16)));
  const QColor want = tone::mix(top, bottom, 0.1);
  // The widest difference of the three channels decides; up to 20 is accepted, so the match need
  // not be exact.
  EXPECT_LE(std::max({std::abs(fill.red() - want.red()), std::abs(fill.green() - want.green()),
                      std::abs(fill.blue() - want.blue())}),
            20)
      << fill.name().toStdString() << " is not " << want.name().toStdString();
  // The rainbow ring 22 px out on the right, at its still phase a blue-violet.
  const QColor ring = at(centre + QPointF(t.pxf(22), 0));
  EXPECT_GT(ring.blue(), 180) << ring.name().toStdString();
  EXPECT_LT(ring.green(), 130) << ring.name().toStdString();
  shotsInEveryLook(s, QStringLiteral("header_frame"));
}

TEST_F(ChatViewTest, LayoutsGlassMenusAndTheDropHint) {
  runTask(b->chats->openThread(chat));
  runTask(a->chats->sendText(chat, QStringLiteral("Привет! Как прошла поездка?")));
  runTask(b->chats->sendText(chat, QStringLiteral("Отлично, вернулся вчера вечером.")));
  runTask(b->chats->sendText(chat, QStringLiteral("Фото пришлю позже")));
  Screen& s = open(*a);
  ASSERT_TRUE(waitUntil([&] { return a->chats->thread(chat).messages.size() == 3; }));
  Appearance* look = s.providers.appearance();
  ASSERT_TRUE(look);
  ChatStyle lines;
  lines.layout = ChatLayout::lines;
  // Changing the style while the page is open has to reach the feed; the default style is put back
  // before the glass is tried.
  look->setChatStyle(lines);
  s.shot(QStringLiteral("lines"));
  look->setChatStyle(ChatStyle{});
  look->setGlassPanels(true);
  // The header and the composer are frosted over a blur of the wallpaper and the feed.
  test::shotsInEveryLook(s, QStringLiteral("glass"));
  for (const char* panel : {"chat.header"}) {
    QWidget* w = s.page->findChild<QWidget*>(QLatin1String(panel));
    ASSERT_TRUE(w) << panel;
    auto* glass = w->findChild<GlassBackdrop*>();
    ASSERT_TRUE(glass) << panel;
    // At least one grab shows that the backdrop took a picture of what lies behind the panel.
    EXPECT_GE(glass->grabs(), 1) << panel;
  }
  look->setGlassPanels(false);

  // The message menu of the peer's message: no readers, no edit.
  ChatMessagePtr theirs = a->chats->thread(chat).messages[1];
  // Spawned and not awaited, since the menu stays open until the test clicks one of its entries.
  spawn(s.page->menu(theirs, s.page->mapToGlobal(QPoint(80, 300)), false), QStringLiteral("test"));
  ASSERT_TRUE(waitUntil([&] { return s.has(QStringLiteral("menu.reply")); }));
  EXPECT_FALSE(s.has(QStringLiteral("menu.readers")));
  EXPECT_FALSE(s.has(QStringLiteral("menu.edit")));
  EXPECT_TRUE(s.has(QStringLiteral("menu.delete")));
  s.shot(QStringLiteral("message_menu"));
  s.click(QStringLiteral("menu.select"));
  ASSERT_TRUE(waitUntil([&] { return s.page->facts().selecting; }));
  // Leaves the selection mode that the menu entry started, before the drop checks.
  s.page->clearSelection();

  EXPECT_TRUE(s.page->dropEnabled());
  // The hint is shown directly, without a real drag, just for the picture.
  s.page->findChild<QWidget*>(QStringLiteral("chat.dropHint"))->show();
  s.shot(QStringLiteral("drop_hint"));
  s.page->findChild<QWidget*>(QStringLiteral("chat.dropHint"))->hide();
  s.home.open(CallsPage{});  // another page on top: no drop
  EXPECT_FALSE(s.page->dropEnabled());
}

TEST_F(ChatViewTest, EmptyCardsAndNoticeBars) {
  Screen& s = open(*a);
  EXPECT_TRUE(s.has(QStringLiteral("chat.empty")));
  EXPECT_EQ(s.page->findChild<QLabel*>(QStringLiteral("chat.emptyTitle"))->text(), QStringLiteral("Сквозное шифрование"));
  EXPECT_EQ(s.page->findChild<QLabel*>(QStringLiteral("chat.title"))->text(), QStringLiteral("bob display"));
  EXPECT_TRUE(s.has(QStringLiteral("composer.field")));
  s.shot(QStringLiteral("empty"));
  // Two scales and two themes make four pictures under one name, told apart by the suffix that
  // shot() adds.
  for (double scale : {1.0, 1.5}) {
    for (bool dark : {false, true}) {
      Theme::current().setScale(scale);
      Theme::current().apply(dark ? PelkTheme::dark() : PelkTheme::light(), false);
      s.page->rebuild();
      s.shot(QStringLiteral("empty"));
    }
  }
  // The theme is shared by the whole test program, so the scale and the light look are set back
  // for the tests that follow.
  Theme::current().setScale(1);
  Theme::current().apply(PelkTheme::light(), false);
}

// Bob's profile arrives with another identity: Alice's page shows the banner until she
// answers "Понятно", which acknowledges the change in her engine.
TEST_F(ChatViewTest, AChangedIdentityShowsTheBannerUntilAcknowledged) {
  Screen& s = open(*a);
  E2eEngine* engine = a->client->e2e().engine();
  ASSERT_TRUE(engine);
  // Bob's public profile has to be cached before the identity frames are sent.
  ASSERT_TRUE(waitUntil([&] { return a->client->users().publicCached(b->id()).has_value(); }));
  EXPECT_FALSE(s.has(QStringLiteral("chat.identityBanner")));
  auto& accounts = server.area<testserver::Accounts>();
  // The engine notes the identity it is first told, then counts another one as a change.
  Json peer = accounts.publicJson(accounts.users.at(b->id()), false);
  server.sendFrame(Json{{"t", "user"}, {"user", peer}}, a->id());
  // A newly generated vault supplies a valid public identity that differs from Bob's. The rest of
  // the profile is kept, so the identity alone is the change.
  peer["identity"] = ss(AccountVault::generate().identity().publicIdentity().base64String());
  server.sendFrame(Json{{"t", "user"}, {"user", peer}}, a->id());
  // The engine's mark is awaited first and the banner after it, which tells a change that was not
  // noticed from one that was not shown.
  ASSERT_TRUE(waitUntil([&] { return engine->identityChangedAt(b->id()).has_value(); }));
  ASSERT_TRUE(waitUntil([&] { return s.has(QStringLiteral("chat.identityBanner")); }));
  EXPECT_EQ(s.page->findChild<QLabel*>(QStringLiteral("chat.identityTitle"))->text(),
            QStringLiteral("Код безопасности с bob display изменился"));
  for (double scale : {1.0, 1.5}) {
    for (bool dark : {false, true}) {
      Theme::current().setScale(scale);
      Theme::current().apply(dark ? PelkTheme::dark() : PelkTheme::light(), false);
      s.page->rebuild();
      s.shot(QStringLiteral("identity_banner"));
    }
  }
  Theme::current().setScale(1);
  Theme::current().apply(PelkTheme::light(), false);
  s.page->rebuild();

  s.click(QStringLiteral("chat.identityOk"));
  // The button has to clear the engine's mark, not just hide the banner, so both are checked.
  EXPECT_TRUE(waitUntil([&] { return !engine->identityChangedAt(b->id()).has_value(); }));
  EXPECT_TRUE(waitUntil([&] { return !s.has(QStringLiteral("chat.identityBanner")); }));
}

}  // namespace
}  // namespace pelk::test
