#include <QApplication>
#include <QPushButton>
#include <QToolButton>
#include <QClipboard>
#include <QDir>
#include <QTest>
#include <gtest/gtest.h>

#include "chat/message_bubble.h"
#include "chat/message_motion.h"
#include "platform/browser.h"
#include "run_task.h"
#include "state/tests/chats_fixture.h"
#include "tests/bubble_host.h"
#include "theme/theme.h"
#include "widgets/interface_surface.h"
#include "widgets/overlays.h"

using namespace pelk;
using pelk::test::BubbleHost;
using pelk::testing::runTask;
using pelk::testing::waitUntil;

namespace {

constexpr qint64 kNoon = 1'700'000'000'000;

ChatMessagePtr message(std::optional<MessageContent> content, qint64 id = 10, MsgStatus status = MsgStatus::sent) {
  return std::make_shared<ChatMessage>(id, QStringLiteral("c%1").arg(id), 1, 2, kNoon, std::move(content), false,
                                       std::nullopt, status);
}

BubbleInput input(ChatMessagePtr m, bool mine = false) {
  BubbleInput in;
  in.message = m;
  in.group = {m};
  in.mine = mine;
  in.maxWidth = 400;
  in.senderId = m->senderId;
  return in;
}

QString shots() {
  QDir().mkpath(PELK_UI_SHOTS_DIR);
  return QStringLiteral(PELK_UI_SHOTS_DIR "/");
}

}  // namespace

TEST(Bubble, MetaRoom) {
  auto m = message(MessageContent::text("hi"));
  m->editedAt = kNoon + 1;
  BubbleInput in = input(m, true);
  in.style.clock12 = true;
  in.style.seconds = true;
  EXPECT_EQ(metaWidth(in), 131);
  in.showTicks = false;
  EXPECT_EQ(metaWidth(in), 111);
  in = input(message(MessageContent::text("hi")), false);
  EXPECT_EQ(metaWidth(in), 38);
}

TEST(Bubble, MarginsByLayoutSideAndTail) {
  struct Case {
    ChatLayout layout;
    bool mine, tail;
    MessageDensity density;
    QMarginsF margins;
  };
  const Case cases[] = {
      {ChatLayout::bubbles, true, false, MessageDensity::normal, {48, 1.5, 8, 1.5}},
      {ChatLayout::bubbles, false, true, MessageDensity::normal, {8, 1.5, 48, 6}},
      {ChatLayout::bubbles, true, true, MessageDensity::compact, {48, 0.5, 8, 3}},
      {ChatLayout::bubbles, false, true, MessageDensity::roomy, {8, 3, 48, 11}},
      {ChatLayout::lines, true, true, MessageDensity::normal, {0, 1.5, 12, 6}},
      {ChatLayout::lines, false, false, MessageDensity::roomy, {0, 3, 12, 3}},
  };
  for (const Case& c : cases) {
    BubbleInput in = input(message(MessageContent::text("x")), c.mine);
    in.tail = c.tail;
    in.style.layout = c.layout;
    in.style.density = c.density;
    EXPECT_EQ(bubbleMargins(in), c.margins) << int(c.layout) << c.mine << c.tail;
    // Own bubbles sit on the right only in the bubbles layout.
    MessageBubble b(in);
    b.height(600);
    if (c.layout == ChatLayout::bubbles && c.mine) EXPECT_NEAR(b.bubbleRect().right(), 600 - 8, 0.5);
    else EXPECT_NEAR(b.bubbleRect().left(), c.margins.left(), 0.5);
  }
}

TEST(Bubble, DispatchAndBadDescriptors) {
  const auto content = [](const char* type, Json extra) { return MessageContent(type, "cap", std::nullopt, extra); };
  const Json media{{"media", {{"id", "0123456789abcdef0123456789abcdef"}, {"key", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
                              {"size", 10}, {"mime", "image/png"}}}};
  struct Case {
    std::optional<MessageContent> content;
    BubbleKind kind;
  };
  const Case cases[] = {
      {MessageContent::text("hi"), BubbleKind::text},
      {std::nullopt, BubbleKind::text},
      {content("call", Json{{"call", {{"video", false}, {"status", "ended"}, {"dur", 75}}}}), BubbleKind::call},
      {content("theme", Json::object()), BubbleKind::theme},
      {content("photo", media), BubbleKind::media},
      {content("sticker", media), BubbleKind::sticker},
      {content("photo", Json{{"media", "not a descriptor"}}), BubbleKind::text},
      {content("photo", Json{{"media", {{"id", 5}}}}), BubbleKind::text},
      {content("poll", Json::object()), BubbleKind::text},
  };
  for (const Case& c : cases) {
    auto m = message(c.content);
    EXPECT_EQ(bubbleKind(input(m)), c.kind) << (c.content ? c.content->type().toStdString() : "none");
    MessageBubble b(input(m));
    EXPECT_GT(b.height(500), 0);
  }
  auto a = message(content("photo", media), 1), b = message(content("photo", media), 2);
  BubbleInput album = input(a);
  album.group = {a, b};
  EXPECT_EQ(bubbleKind(album), BubbleKind::album);
}

TEST(Bubble, AlbumOfThreeAndItsMenus) {
  const Json media{{"media", {{"id", "0123456789abcdef0123456789abcdef"}, {"key", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
                              {"size", 10}, {"mime", "image/png"}}}};
  std::vector<ChatMessagePtr> members;
  for (int i = 0; i < 3; ++i) members.push_back(message(MessageContent("photo", i ? "" : "подпись", std::nullopt, media), 20 + i));
  BubbleInput in = input(members[0]);
  in.group = members;
  in.maxWidth = 600;
  ChatMessagePtr menuFor;
  in.onItemMenu = [&](const ChatMessagePtr& m, QPoint) { menuFor = m; };
  MessageBubble b(in);
  b.height(800);
  const auto cells = b.cellRects();
  ASSERT_EQ(cells.size(), 3);
  const double w = 390, c = (w - 6 - 3) / 2;
  EXPECT_DOUBLE_EQ(cells[0].width(), c);
  EXPECT_DOUBLE_EQ(cells[0].height(), c + 36);
  EXPECT_DOUBLE_EQ(cells[1].left() - cells[0].right(), 3);
  EXPECT_DOUBLE_EQ(cells[2].width(), w - 6);
  EXPECT_DOUBLE_EQ(cells[2].height(), cells[0].height());
  EXPECT_DOUBLE_EQ(cells[2].top(), cells[0].bottom() + 3);
  EXPECT_EQ(b.text()->plainText(), "подпись");

  FeedPointer secondary;
  secondary.kind = FeedPointer::Kind::secondaryClick;
  secondary.button = Qt::RightButton;
  secondary.pos = cells[1].center();
  EXPECT_TRUE(b.pointer(secondary));
  EXPECT_EQ(menuFor, members[1]);

  // Selecting: a tap toggles only that member; one without a server id has no overlay.
  members[2]->id = 0;
  in.selected = QSet<qint64>{20};
  std::vector<ChatMessagePtr> toggled;
  in.onToggle = [&](const ChatMessagePtr& m) { toggled.push_back(m); };
  in.onItemMenu = nullptr;
  b.update(in);
  b.height(800);
  for (int i : {1, 2}) {
    FeedPointer press, release;
    press.kind = FeedPointer::Kind::press;
    release.kind = FeedPointer::Kind::release;
    press.pos = release.pos = b.cellRects()[i].center();
    b.pointer(press);
    b.pointer(release);
  }
  ASSERT_EQ(toggled.size(), 1u);
  EXPECT_EQ(toggled[0], members[1]);

  BubbleHost host(700);
  host.add(std::make_unique<MessageBubble>(in));
  host.fit();
  host.grab().save(shots() + "bubbles_album_selecting.png");
}

TEST(Bubble, StatusOfTheRow) {
  auto a = message(MessageContent::text("a"), 1), b = message(MessageContent::text("b"), 2, MsgStatus::failed),
       c = message(MessageContent::text("c"), 3, MsgStatus::sending);
  BubbleInput in = input(a, true);
  in.group = {a, b, c};
  EXPECT_EQ(rowStatus(in), MsgStatus::failed);
  in.group = {a, c};
  EXPECT_EQ(rowStatus(in), MsgStatus::sending);
  in.group = {a};
  EXPECT_EQ(rowStatus(in), MsgStatus::sent);
}

TEST(Bubble, NameColors) {
  EXPECT_EQ(nameColor(-3), nameColor(3));
  EXPECT_EQ(nameColor(3), QColor::fromRgba(0xFF6DBF5C));
  EXPECT_EQ(nameColor(7), QColor::fromRgba(0xFFE17076));
  EXPECT_EQ(nameColor(std::numeric_limits<qint64>::min()), nameColor(std::numeric_limits<qint64>::min() % 7 * -1));
}

TEST(Bubble, CallsShowDurationOnlyWhenLonger) {
  for (qint64 dur : {qint64(0), qint64(75)}) {
    auto m = message(MessageContent("call", "", std::nullopt, Json{{"call", {{"video", true}, {"status", "ended"}, {"dur", dur}}}}));
    BubbleInput in = input(m);
    std::optional<bool> called;
    in.onCall = [&](bool video) { called = video; };
    MessageBubble b(in);
    b.height(500);
    EXPECT_EQ(b.hitTest(b.callButtonRect().center()).tooltip, "Видеозвонок");
    FeedPointer press, release;
    press.kind = FeedPointer::Kind::press;
    release.kind = FeedPointer::Kind::release;
    press.pos = release.pos = b.callButtonRect().center();
    b.pointer(press);
    b.pointer(release);
    EXPECT_EQ(called, true);
    EXPECT_EQ(callTimeText(in), dur ? in.style.time(kNoon) + ", " + CallInfo::durationText(75) : in.style.time(kNoon));
  }
}

TEST(Motion, AppearOnVirtualTime) {
  FakeClock clock;
  ScopedClock scoped(clock);
  auto row = std::make_unique<MessageBubble>(input(message(MessageContent::text("hello")), true));
  MessageBubble* inner = row.get();
  MessageAppear appear(std::move(row), true, true);
  const int full = inner->height(400);
  EXPECT_EQ(appear.height(400), 0);
  clock.advance(160);
  const int mid = appear.height(400);
  EXPECT_GT(mid, full / 2);
  EXPECT_LT(mid, full);
  EXPECT_NEAR(appear.grown(), cubicBezier(0.215, 0.61, 0.355, 1, 0.5), 0.06);
  clock.advance(160);
  EXPECT_EQ(appear.height(400), full);
  EXPECT_DOUBLE_EQ(appear.progress(), 1);
  MessageAppear still(std::make_unique<MessageBubble>(input(message(MessageContent::text("x")))), false, false);
  EXPECT_DOUBLE_EQ(still.progress(), 1);
}

TEST(Motion, DustIsBoundedAndSeededBySize) {
  const VanishDust a = VanishDust::make(400, 60), b = VanishDust::make(400.2, 59.8), c = VanishDust::make(401, 60);
  EXPECT_DOUBLE_EQ(a.cell, std::max(3.0, std::sqrt(400.0 * 60 / 4000)));
  EXPECT_EQ(a.count, int(std::ceil(400 / a.cell) * std::ceil(60 / a.cell)));
  EXPECT_EQ(a.vx, b.vx);
  EXPECT_NE(a.vx, c.vx);
  const VanishDust big = VanishDust::make(1200, 900);
  EXPECT_LE(big.count, 4200);
  for (int i = 0; i < a.count; ++i) {
    EXPECT_GE(a.delay[size_t(i)], a.x[size_t(i)] / 400 * 0.42);
    EXPECT_LT(a.delay[size_t(i)], a.x[size_t(i)] / 400 * 0.42 + 0.12 + 1e-6);
  }
}

TEST(Motion, VanishCapturesClosesAndEnds) {
  FakeClock clock;
  ScopedClock scoped(clock);
  auto row = std::make_unique<MessageBubble>(input(message(MessageContent::text("going away")), false));
  MessageVanish vanish(std::move(row));
  const int full = vanish.height(400);
  EXPECT_FALSE(vanish.started());
  clock.advance(1);
  ASSERT_TRUE(vanish.captured());
  EXPECT_EQ(vanish.height(400), full);
  clock.advance(700 * 0.45 - 20);
  EXPECT_EQ(vanish.height(400), full) << "the height starts closing at 0.45";
  QImage img(400, full, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::white);
  {
    QPainter p(&img);
    vanish.paint(p, FeedPaint{400, img.rect()});
  }
  EXPECT_GT(vanish.drawnParticles(), 0);
  clock.advance(200);
  EXPECT_LT(vanish.height(400), full);
  clock.advance(400);
  EXPECT_EQ(vanish.height(400), 0);
  EXPECT_TRUE(vanish.finished());

  // A row with no height is not captured: it only fades.
  class Empty : public FeedElement {
   public:
    void paint(QPainter&, const FeedPaint&) const override {}
    int layout(int) override { return 0; }
  };
  MessageVanish flat(std::make_unique<Empty>());
  flat.height(400);
  clock.advance(1);
  EXPECT_TRUE(flat.started());
  EXPECT_FALSE(flat.captured());

  // A row dropped before its capture starts nothing.
  {
    auto gone = std::make_unique<MessageVanish>(std::make_unique<MessageBubble>(input(message(MessageContent::text("x")))));
    gone->height(400);
  }
  clock.advance(1000);
}

namespace {

class BubbleFlow : public pelk::test::TwoClients {
 protected:
  void SetUp() override {
    TwoClients::SetUp();
    Browser::setCurrent(&browser);
  }
  void TearDown() override {
    Browser::setCurrent(nullptr);
    TwoClients::TearDown();
  }
  FakeBrowser browser;
};

}  // namespace

// A's markup reaches B; B's clicks on the painted text do what each piece should.
TEST_F(BubbleFlow, TapsOnTheOtherSide) {
  openBoth();
  const QString text = QStringLiteral(
      "**жирный** __курсив__ ~~зачёркнутый~~ `@alice код` ||первый секрет|| и ||второй|| "
      "https://bare.example/path [метка](https://marked.example) @alice @stranger **b**@alice 🙂");
  runTask(a->chats->sendText(chat, text));
  ASSERT_TRUE(waitUntil([&] { return b->chats->thread(chat).messages.size() == 1; }));
  ChatMessagePtr got = b->chats->thread(chat).messages.front();
  ASSERT_TRUE(got->content);

  QWidget window;
  auto* overlays = new OverlayHost(&window);
  window.resize(520, 400);
  overlays->setGeometry(window.rect());
  auto* host = new BubbleHost(520);
  host->setParent(&window);
  host->show();
  window.show();

  BubbleInput in = input(got, false);
  in.maxWidth = 420;
  in.isMention = [](const QString& u) { return u == QLatin1String("alice"); };
  std::vector<std::pair<QString, QPoint>> mentions;
  in.onMentionTap = [&](const QString& u, QPoint at) { mentions.emplace_back(u, at); };
  auto* bubble = static_cast<MessageBubble*>(host->add(std::make_unique<MessageBubble>(in)));
  bubble->setHostWidget(&window);
  host->fit();
  MessageText* t = bubble->text();
  const QString plain = t->plainText();
  const auto click = [&](qsizetype index) {
    const QRectF r = t->rectsOf(index, 1).first().translated(bubble->textRect().topLeft());
    const QPoint p = host->at(bubble, r.center());
    QTest::mouseClick(host, Qt::LeftButton, {}, p);
    return host->mapToGlobal(p);
  };

  const QPoint memberAt = click(plain.indexOf("@alice @stranger"));
  ASSERT_EQ(mentions.size(), 1u);
  EXPECT_EQ(mentions[0].first, "alice");
  EXPECT_EQ(mentions[0].second, memberAt);
  click(plain.indexOf("@stranger"));
  click(plain.lastIndexOf("@alice"));  // glued to bold
  click(plain.indexOf("@alice код"));
  EXPECT_EQ(mentions.size(), 1u);

  click(plain.indexOf("https://bare"));
  ASSERT_EQ(browser.opened.size(), 1);
  EXPECT_EQ(browser.opened[0], QUrl("https://bare.example/path"));
  EXPECT_FALSE(openMessageLink("ftp://files.example/x", &window));
  EXPECT_FALSE(openMessageLink("javascript:alert(1)", &window));
  EXPECT_EQ(browser.opened.size(), 1);

  browser.works = false;
  click(plain.indexOf("метка"));
  EXPECT_EQ(browser.opened.size(), 2);
  TransientBar* bar = window.findChild<TransientBar*>();
  ASSERT_TRUE(bar);
  EXPECT_EQ(bar->text(), "Не удалось открыть ссылку в браузере");
  EXPECT_TRUE(bar->closeButton()) << "kept until dismissed";
  QTest::mouseClick(bar->actionButton(), Qt::LeftButton);
  EXPECT_EQ(QApplication::clipboard()->text(), "https://marked.example");
  ASSERT_TRUE(waitUntil([&] { return !window.findChild<TransientBar*>(); }));

  // Spoilers: one tap reveals both at the same size.
  for (bool dark : {false, true}) {
    Theme::current().apply(dark ? PelkTheme::dark() : PelkTheme::light(), false);
    window.grab().save(shots() + (dark ? "bubbles_spoilers_night.png" : "bubbles_spoilers_day.png"));
  }
  Theme::current().apply(PelkTheme::light(), false);
  const QSizeF before = bubble->bubbleRect().size();
  int haptics = 0;
  Haptics::hook = [&](Haptics::Kind k) { haptics += k == Haptics::Kind::light; };
  ASSERT_TRUE(t->hidden());
  click(plain.indexOf("второй"));
  Haptics::hook = nullptr;
  EXPECT_FALSE(t->hidden());
  host->relayout();
  EXPECT_EQ(bubble->bubbleRect().size(), before);
  window.grab().save(shots() + "bubbles_spoilers_revealed.png");

  // A's edit hides them again on B.
  const ChatMessagePtr mine = a->chats->thread(chat).messages.front();
  runTask(a->chats->editText(mine, text + QStringLiteral(" правка")));
  ASSERT_TRUE(waitUntil([&] { return got->editedAt.has_value(); }));
  bubble->update(in);
  EXPECT_TRUE(bubble->text()->hidden());
}

// Pictures of a mixed conversation in both layouts: day and night at 100 % and 150 %.
TEST(Bubble, LooksInBothLayouts) {
  const Json media{{"media", {{"id", "0123456789abcdef0123456789abcdef"}, {"key", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
                              {"size", 48213}, {"mime", "image/jpeg"}}}};
  auto quoted = message(MessageContent::text("Во сколько встречаемся?"), 1);
  auto rich = message(MessageContent::text("**Итоги:** __черновик__ готов, ~~старый план~~ отменён, `make check` проходит. "
                                           "Для @alice: https://example.org/plan и [таблица](https://example.org/t), "
                                           "пароль ||секрет 42|| 👍🔥"),
                      2);
  auto answer = message(MessageContent::text("В семь, у входа 🙂", 1), 3);
  answer->editedAt = kNoon + 60'000;
  auto call = message(MessageContent("call", "", std::nullopt, Json{{"call", {{"video", true}, {"status", "ended"}, {"dur", 75}}}}), 4);
  std::vector<ChatMessagePtr> album;
  for (int i = 0; i < 3; ++i) album.push_back(message(MessageContent("photo", i ? "" : "С выезда", std::nullopt, media), 5 + i));
  rich->reactions = {{7, {100, QStringLiteral("👍")}}, {9, {300, QStringLiteral("👍")}}, {5, {200, QStringLiteral("🔥")}}};

  for (ChatLayout layout : {ChatLayout::bubbles, ChatLayout::lines}) {
    BubbleHost host(460);
    const auto add = [&](ChatMessagePtr m, bool mine, bool tail) {
      BubbleInput in = input(m, mine);
      in.style.layout = layout;
      in.tail = tail;
      in.myId = 9;
      in.authorName = mine ? std::optional<QString>() : std::optional<QString>(QStringLiteral("Борис"));
      in.reactions = m->reactions;
      in.onReact = [](const QString&) {};
      in.isMention = [](const QString& u) { return u == QLatin1String("alice"); };
      in.read = true;
      return in;
    };
    host.add(std::make_unique<FeedChip>(QStringLiteral("Сегодня"), nullptr, false));
    host.add(std::make_unique<MessageBubble>(add(quoted, true, true)));
    host.add(std::make_unique<MessageBubble>(add(rich, false, false)));
    BubbleInput reply = add(answer, false, true);
    reply.replyTo = quoted;
    reply.replyAuthor = QStringLiteral("Вы");
    host.add(std::make_unique<MessageBubble>(reply));
    BubbleInput pics = add(album.front(), true, false);
    pics.group = album;
    host.add(std::make_unique<MessageBubble>(pics));
    host.add(std::make_unique<MessageBubble>(add(call, true, true)));
    host.add(std::make_unique<FeedChip>(QStringLiteral("Борис сменил тему чата"), [] {}, true));
    for (bool dark : {false, true}) {
      for (double scale : {1.0, 1.5}) {
        Theme::current().apply(dark ? PelkTheme::dark() : PelkTheme::light(), false);
        Theme::current().setScale(scale);
        host.resize(int(460 * scale), 200);
        host.fit();
        host.show();
        EXPECT_GT(host.total(), 300 * scale);
        EXPECT_TRUE(host.grab().save(shots() + QStringLiteral("bubbles_%1_%2_%3.png")
                                                   .arg(layout == ChatLayout::lines ? "lines" : "bubbles")
                                                   .arg(dark ? "night" : "day")
                                                   .arg(int(scale * 100))));
      }
    }
  }
  Theme::current().setScale(1);
  Theme::current().apply(PelkTheme::light(), false);
}
