// The bubbles inside the real conversation page: two clients on the test server, reactions
// chosen from the message menu's bar and the full picker, seen as chips on the other side.
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QLineEdit>
#include <QTest>
#include <QTextEdit>

#include "providers/client_session.h"
#include "providers/home_controller.h"
#include "providers/providers.h"
#include "app/root_window.h"
#include "chat/anchored_list.h"
#include "chat/chat_view.h"
#include "chat/message_bubble.h"
#include "chat/message_motion.h"
#include "chat/reactions.h"
#include "chats_fixture.h"
#include "clock.h"
#include "emoji/emoji_panel.h"
#include "feed_bubbles.h"
#include "theme/theme.h"
#include "theme/animation.h"

namespace pelk::test {
namespace {

using pelk::testing::waitUntil;

struct FeedSession : ClientSession {
  PelkClient* c = nullptr;
  AuthStatus status() const override { return AuthStatus::loggedIn; }
  PelkClient* client() const override { return c; }
};

// One user's window on the chat page, with the bubble rows reachable by message id.
struct FeedScreen {
  FeedScreen(ChatClient& who, qint64 chat) {
    session.c = who.client.get();
    providers.client = &session;
    auto prefs = who.prefs;
    providers.prefs = [prefs] { return prefs; };
    window.setProviders(&providers);
    window.resize(460, 720);
    home.open(ChatPage{chat});
    page = new ChatView(chat, true, &home, window.pages());
    window.setPage(page);
    window.show();
  }
  ~FeedScreen() { window.setPage(new QWidget); }

  MessageBubble* bubble(qint64 id) {
    QApplication::processEvents();
    const auto index = page->feed().indexOfMessage(id);
    if (!index || !page->list()) return nullptr;
    return bubbleOfRow(page->feed(), *index);
  }
  // A point of a row's bubble in the list's coordinates.
  QPoint at(qint64 id, QPointF local) {
    return pointOfMessage(page->feed(), *page->list(), id, local).value_or(QPoint(-1, -1));
  }
  // Opens the message menu by a right click on the bubble and waits for its reaction bar.
  ReactionMenuBar* menuBar(qint64 id) {
    MessageBubble* b = bubble(id);
    if (!b) return nullptr;
    QTest::mouseClick(page->list(), Qt::RightButton, {}, at(id, b->bubbleRect().center()));
    ReactionMenuBar* bar = nullptr;
    waitUntil([&] {
      for (auto* w : window.findChildren<ReactionMenuBar*>())
        if (w->isVisible()) bar = w;
      return bar != nullptr;
    });
    return bar;
  }
  void tapChip(qint64 id, int chip) {
    MessageBubble* b = bubble(id);
    ASSERT_TRUE(b);
    ASSERT_LT(chip, b->reactions().boxes().size());
    const QPointF local = b->reactionsRect().topLeft() + b->reactions().boxes()[chip].center();
    QTest::mouseClick(page->list(), Qt::LeftButton, {}, at(id, local));
  }
  // Day and night at 100 % and 150 %.
  void shots(const QString& name) {
    QDir().mkpath(PELK_UI_SHOTS_DIR);
    for (bool dark : {false, true}) {
      for (double scale : {1.0, 1.5}) {
        Theme::current().apply(dark ? PelkTheme::dark() : PelkTheme::light(), false);
        Theme::current().setScale(scale);
        window.resize(QSize(460, 720) * scale);
        QApplication::processEvents();
        EXPECT_TRUE(window.grab().save(QStringLiteral(PELK_UI_SHOTS_DIR "/bubbles_%1_%2_%3.png")
                                           .arg(name, dark ? QStringLiteral("night") : QStringLiteral("day"))
                                           .arg(int(scale * 100))));
      }
    }
    Theme::current().setScale(1);
    Theme::current().apply(PelkTheme::light(), false);
    window.resize(460, 720);
    QApplication::processEvents();
  }

  FeedSession session;
  Providers providers;
  RootWindow window;
  HomeController home;
  ChatView* page = nullptr;
};

class BubbleFeedTest : public TwoClients {
 protected:
  void SetUp() override {
    Motion::setReduced(true);
    oldElements = FeedElements::use(bubbleElements());
    TwoClients::SetUp();
  }
  void TearDown() override {
    sa.reset();
    sb.reset();
    TwoClients::TearDown();
    FeedElements::use(oldElements);
    Motion::setReduced(false);
  }
  int reactionCalls() const {
    int n = 0;
    for (const auto& r : server.requests())
      if (r.path().endsWith(QLatin1String("/reaction"))) ++n;
    return n;
  }
  static QList<ReactionChip> chipsOf(MessageBubble* b) { return b ? b->reactions().chips() : QList<ReactionChip>{}; }

  FeedElements oldElements;
  std::unique_ptr<FeedScreen> sa, sb;
};

TEST_F(BubbleFeedTest, ReactionsTravelFromTheMenuBarToThePeersChips) {
  testing::runTask(a->chats->sendText(chat, QStringLiteral("Как вам план?")));
  ASSERT_TRUE(waitUntil([&] { return b->chats->byId(chat)->lastMessage.has_value(); }));
  sa = std::make_unique<FeedScreen>(*a, chat);
  sb = std::make_unique<FeedScreen>(*b, chat);
  ASSERT_TRUE(waitUntil([&] { return a->chats->thread(chat).loaded && b->chats->thread(chat).loaded; }));
  const qint64 id = a->chats->thread(chat).messages.back()->id;
  ASSERT_TRUE(waitUntil([&] { return sa->bubble(id) && sb->bubble(id); }));
  const qint64 alice = a->id(), bob = b->id();

  // B reacts from the menu bar: A's row grows a chip of one.
  ReactionMenuBar* bar = sb->menuBar(id);
  ASSERT_TRUE(bar);
  sb->shots(QStringLiteral("menu_bar"));
  QTest::mouseClick(bar, Qt::LeftButton, {}, bar->targetRect(5).center());  // 🔥
  ASSERT_TRUE(waitUntil([&] { return chipsOf(sa->bubble(id)) == QList<ReactionChip>{{QStringLiteral("🔥"), {bob}, false}}; }));

  // A taps B's chip: A joins it, B first as the older reaction.
  sa->tapChip(id, 0);
  ASSERT_TRUE(waitUntil([&] { return chipsOf(sb->bubble(id)) == QList<ReactionChip>{{QStringLiteral("🔥"), {bob, alice}, true}}; }));
  ASSERT_TRUE(waitUntil([&] { return chipsOf(sa->bubble(id)) == QList<ReactionChip>{{QStringLiteral("🔥"), {bob, alice}, true}}; }));
  sa->shots(QStringLiteral("reactions"));
  EXPECT_EQ(sa->bubble(id)->reactions().toolTipAt(sa->bubble(id)->reactions().boxes()[0].center()),
            QStringLiteral("bob display, Вы"));

  // A's own chip taken back: cleared on the server, B sees one again.
  sa->tapChip(id, 0);
  ASSERT_TRUE(waitUntil([&] { return chipsOf(sb->bubble(id)) == QList<ReactionChip>{{QStringLiteral("🔥"), {bob}, true}}; }));

  // The bar's heart replaces B's fire with U+2764 U+FE0F; the same heart again clears it.
  bar = sb->menuBar(id);
  ASSERT_TRUE(bar);
  QTest::mouseClick(bar, Qt::LeftButton, {}, bar->targetRect(1).center());
  const QString heart = QString::fromUtf16(u"\u2764\uFE0F");
  ASSERT_TRUE(waitUntil([&] { return chipsOf(sa->bubble(id)) == QList<ReactionChip>{{heart, {bob}, false}}; }));
  bar = sb->menuBar(id);
  ASSERT_TRUE(bar);
  QTest::mouseClick(bar, Qt::LeftButton, {}, bar->targetRect(1).center());
  ASSERT_TRUE(waitUntil([&] { return chipsOf(sa->bubble(id)).isEmpty(); }));

  // The full picker dismissed: nothing is sent.
  const int calls = reactionCalls();
  bar = sb->menuBar(id);
  ASSERT_TRUE(bar);
  QTest::mouseClick(bar, Qt::LeftButton, {}, bar->targetRect(7).center());
  QWidget* sheet = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (sheet = sb->window.findChild<QWidget*>(QStringLiteral("emojiSheet"))) && sheet->isVisible(); }));
  QTest::mouseClick(sheet, Qt::LeftButton, {}, QPoint(10, 10));
  ASSERT_TRUE(waitUntil([&] { return !sb->window.findChild<QWidget*>(QStringLiteral("emojiSheet")); }));
  pelk::testing::spin(50);
  EXPECT_EQ(reactionCalls(), calls);
  EXPECT_TRUE(b->chats->thread(chat).messages.back()->reactions.isEmpty());

  // The full picker's choice reaches A.
  bar = sb->menuBar(id);
  ASSERT_TRUE(bar);
  QTest::mouseClick(bar, Qt::LeftButton, {}, bar->targetRect(7).center());
  EmojiPanel* panel = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (panel = sb->window.findChild<EmojiPanel*>()) && panel->isVisible(); }));
  panel->setQuery(QStringLiteral("сердце"));
  ASSERT_FALSE(panel->shown().isEmpty());
  const QString picked = panel->shown().first();
  sb->shots(QStringLiteral("picker"));
  QTest::mouseClick(reinterpret_cast<QWidget*>(panel->grid()), Qt::LeftButton, {}, QPoint(10, 10));
  ASSERT_TRUE(waitUntil([&] { return chipsOf(sa->bubble(id)) == QList<ReactionChip>{{picked, {bob}, false}}; }));
}

// A deletes: on B's feed the row turns into the vanish motion, and leaves 800 ms later (on
// virtual time) when the model lets the message go.
TEST_F(BubbleFeedTest, AMessageDeletedByItsSenderVanishesFromThePeersFeed) {
  Motion::setReduced(false);
  testing::runTask(a->chats->sendText(chat, QStringLiteral("удалю это")));
  testing::runTask(a->chats->sendText(chat, QStringLiteral("а это останется")));
  sa = std::make_unique<FeedScreen>(*a, chat);
  sb = std::make_unique<FeedScreen>(*b, chat);
  ASSERT_TRUE(waitUntil([&] { return b->chats->thread(chat).loaded && b->chats->thread(chat).messages.size() == 2; }));
  const ChatMessagePtr gone = a->chats->thread(chat).messages.front();
  const qint64 id = gone->id, kept = a->chats->thread(chat).messages.back()->id;
  ASSERT_TRUE(waitUntil([&] { return sb->bubble(id) && sb->bubble(kept); }));

  FakeClock clock{QDateTime::currentMSecsSinceEpoch()};
  ScopedClock useClock(clock);
  testing::runTask(a->chats->deleteMessage(gone));
  ChatMessagePtr seen;
  ASSERT_TRUE(waitUntil([&] {
    seen = b->chats->thread(chat).byId(id);
    return seen && seen->vanishing;
  }));
  {
    // Still a row while it vanishes, no longer a bubble.
    QApplication::processEvents();
    const auto index = sb->page->feed().indexOfMessage(id);
    ASSERT_TRUE(index);
    bool vanishing = false;
    for (FeedElement* e = sb->page->feed().content(*index).first; e;) {
      vanishing = vanishing || dynamic_cast<MessageVanish*>(e) != nullptr;
      auto* w = dynamic_cast<FeedWrapper*>(e);
      e = w ? w->child() : nullptr;
    }
    EXPECT_TRUE(vanishing);
  }
  clock.advance(ChatsModel::vanishDelay - 1);
  QApplication::processEvents();
  EXPECT_TRUE(b->chats->thread(chat).byId(id));
  EXPECT_TRUE(sb->page->feed().indexOfMessage(id));
  clock.advance(1);
  ASSERT_TRUE(waitUntil([&] { return !sb->page->feed().indexOfMessage(id); }));
  EXPECT_FALSE(b->chats->thread(chat).byId(id));
  EXPECT_TRUE(sb->bubble(kept));
  clock.advance(ChatsModel::vanishDelay);
  ASSERT_TRUE(waitUntil([&] { return !sa->page->feed().indexOfMessage(id); }));
}

}  // namespace
}  // namespace pelk::test
