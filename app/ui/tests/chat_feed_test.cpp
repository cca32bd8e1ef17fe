// Tables of the feed's rules, the anchored list's placement and the swipe to reply.
#include <gtest/gtest.h>

#include <QDateTime>

#include "chat/anchored_list.h"
#include "chat/chat_feed.h"
#include "chat/chat_menu.h"
#include "chat/chat_view_parts.h"
#include "chat/swipe_reply.h"
#include "run_task.h"
#include "theme/theme.h"
#include "widgets/interface_surface.h"

using namespace pelk;

namespace {

// A QDateTime built from a date and a time alone is in local time, so midnight here is the
// midnight of the machine that runs the test: at(10, 0, 1) is one minute past it on 10 March.
qint64 at(int day, int hour, int minute, int second = 0) {
  return QDateTime(QDate(2026, 3, day), QTime(hour, minute, second)).toMSecsSinceEpoch();
}

// Messages made here share id 1 and an empty key, so the cases differ just in sender, time and
// type.
ChatMessagePtr msg(qint64 sender, qint64 time, QString type = QStringLiteral("text")) {
  return std::make_shared<ChatMessage>(1, QString(), 1, sender, time, MessageContent(type, QStringLiteral("x")));
}

}  // namespace

TEST(ChatFeedRules, RunsAndDays) {
  // prev is the older neighbour and next the newer one; a null pointer stands for no row on that
  // side.
  struct Case {
    const char* name;
    ChatMessagePtr prev, m, next;
    ChatLayout layout;
    RunFacts want;
  };
  const qint64 t = at(10, 12, 0);
  // In bubbles time does not split a run within a day: 3600000 ms apart still joins. In lines the
  // limit is 420000 ms, seven minutes, and it is inclusive, so 420001 starts a new run. Service
  // lines split a run even when they carry the same sender. The new day case has 23:59 and 00:01
  // only two minutes apart, yet the date change gives a day break and a new head, and the next
  // midnight ends the run.
  const Case cases[] = {
      {"alone", nullptr, msg(1, t), nullptr, ChatLayout::bubbles, {true, true, true}},
      {"one run, bubbles, an hour apart", msg(1, t - 3600000), msg(1, t), msg(1, t + 3600000), ChatLayout::bubbles,
       {false, false, false}},
      {"lines, exactly 420000 ms does not break", msg(1, t - 420000), msg(1, t), msg(1, t + 420000), ChatLayout::lines,
       {false, false, false}},
      {"lines, one more ms breaks", msg(1, t - 420001), msg(1, t), msg(1, t + 420001), ChatLayout::lines,
       {false, true, true}},
      {"other senders", msg(2, t - 1000), msg(1, t), msg(2, t + 1000), ChatLayout::bubbles, {false, true, true}},
      {"service lines around", msg(1, t - 1000, "system"), msg(1, t), msg(1, t + 1000, "wallpaper"),
       ChatLayout::bubbles, {false, true, true}},
      {"new day", msg(1, at(9, 23, 59)), msg(1, at(10, 0, 1)), msg(1, at(11, 0, 0)), ChatLayout::bubbles,
       {true, true, true}},
  };
  for (const Case& c : cases) {
    // The neighbours go in as raw pointers so that they may be null; the message itself is
    // dereferenced and must exist.
    const RunFacts r = runFacts(c.prev.get(), *c.m, c.next.get(), c.layout);
    EXPECT_EQ(r.dayBreak, c.want.dayBreak) << c.name;
    EXPECT_EQ(r.head, c.want.head) << c.name;
    EXPECT_EQ(r.tail, c.want.tail) << c.name;
  }
}

// The lines layout names the author over each run: the own name for own messages, in the chat
// font at the size the text has.
TEST(ChatFeedRules, AuthorLinesOfTheLinesLayout) {
  // myName without a value means the own profile is not loaded. cached makes the user lookup find
  // id 2, and peer fills in the chat's peer.
  struct Case {
    const char* name;
    qint64 sender;
    std::optional<QString> myName;
    bool cached, peer;
    QString want;
  };
  // The order of these sources matters: the second "other" source is used only when the first has
  // nothing. In "other, cached" both the cached user and the peer are there and the cached name
  // wins; with neither, the line is an ellipsis instead of being left out.
  const Case cases[] = {
      {"own, name known", 1, QStringLiteral("Алиса Смирнова"), false, false, QStringLiteral("Алиса Смирнова")},
      {"own, profile not loaded", 1, std::nullopt, false, false, QStringLiteral("Вы")},
      {"other, cached", 2, QStringLiteral("Алиса"), true, true, QStringLiteral("Борис из кэша")},
      {"other, the peer", 2, QStringLiteral("Алиса"), false, true, QStringLiteral("Борис")},
      {"other, unknown", 2, QStringLiteral("Алиса"), false, false, QStringLiteral("…")},
  };
  // Both sources give the same id and username and differ only in the display name, so the text of
  // the line tells which one was used.
  const auto boris = [](const QString& shown) {
    UserPublic user;
    user.id = 2;
    user.username = QStringLiteral("boris");
    user.displayName = shown;
    return user;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FeedFacts f;
    f.style.layout = ChatLayout::lines;
    f.style.font = ChatFont::lora;
    f.style.textSize = 20;
    f.myId = 1;
    f.myName = c.myName;
    if (c.peer) f.peer = boris(QStringLiteral("Борис"));
    const bool cached = c.cached;
    // Captures copies, so the lookup kept in the facts does not depend on the loop's variables.
    // Ids other than 2 are unknown to it.
    f.user = [cached, boris](qint64 id) -> std::optional<UserPublic> {
      if (!cached || id != 2) return std::nullopt;
      return boris(QStringLiteral("Борис из кэша"));
    };
    ChatThread thread;
    thread.loaded = true;
    thread.hasMore = false;
    thread.messages = {std::make_shared<ChatMessage>(7, QStringLiteral("c7"), 1, c.sender, at(10, 12, 0),
                                                     MessageContent::text(QStringLiteral("привет")))};
    ChatFeed feed;
    feed.rebuild(thread, f);
    ASSERT_EQ(feed.count(), 1);
    feed.element(0)->height(600);
    const auto line = feed.authorLine(0);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text, c.want);
    EXPECT_EQ(line->font.family(), f.style.fontFamily());
    // The author line scales with the message text, 14.5 for a text of 15.5. At the text size 20
    // set above that is 20 / 15.5 * 14.5, about 18.71, before the theme turns it into pixels.
    EXPECT_EQ(line->font.pixelSize(), Theme::current().px(20 / 15.5 * 14.5));
    EXPECT_EQ(line->font.weight(), QFont::DemiBold);
  }
}

TEST(ChatFeedRules, WidthsByWindowAndSelection) {
  struct Case {
    double w;
    bool selecting;
    ChatLayout layout;
    double want;
  };
  // Bubbles take 78% of the width, less 38 first while selecting: 400 gives 312, and 362 gives
  // 282.36. A width of 200 would give 156, so the lower bound of 200 applies, or 180 while
  // selecting; 1200 would give 936 and is capped at 560. Lines take the width less 68, and less 38
  // more while selecting: 400 gives 332 or 294. There 150 would leave 82 and is raised to 160, and
  // 2000 is capped at 900.
  const Case cases[] = {
      {400, false, ChatLayout::bubbles, 312},  {400, true, ChatLayout::bubbles, (400 - 38) * 0.78},
      {200, false, ChatLayout::bubbles, 200},  {200, true, ChatLayout::bubbles, 180},
      {1200, false, ChatLayout::bubbles, 560}, {400, false, ChatLayout::lines, 332},
      {400, true, ChatLayout::lines, 294},     {150, false, ChatLayout::lines, 160},
      {2000, false, ChatLayout::lines, 900},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(bubbleMaxWidth(c.w, c.selecting, c.layout), c.want) << c.w << " " << c.selecting;
  }
  // The wide margin starts just past 700; 700 itself still has the narrow one.
  EXPECT_EQ(feedSideMargin(700), 6);
  EXPECT_EQ(feedSideMargin(701), 26);
}

TEST(ChatFeedRules, RowKeys) {
  // A message without a server id is keyed by its own string key, and a loaded one without such a
  // key by "#" and its id. The prefix keeps the two kinds of key apart.
  ChatMessage local(0, QStringLiteral("c-1"), 1, 1, 0);
  ChatMessage loaded(42, QString(), 1, 1, 0);
  EXPECT_EQ(rowKey(local), QStringLiteral("c-1"));
  EXPECT_EQ(rowKey(loaded), QStringLiteral("#42"));
}

TEST(MessageMenu, EntriesByState) {
  // Only the values are kept, in menu order; comparing the lists therefore checks the order of the
  // entries as well as their presence.
  auto values = [](const MessageMenuFacts& f) {
    QStringList out;
    for (const ChatMenuEntry& e : messageMenuEntries(f)) out << e.value;
    return out;
  };
  // The fact sets below are built by copying one another and changing a few flags, so a change to
  // this first one reaches the rest. It has no server id, which leaves only copying, retrying and
  // deleting.
  MessageMenuFacts failedText;
  failedText.mine = true;
  failedText.hasContent = true;
  failedText.isText = true;
  failedText.hasText = true;
  failedText.failed = true;
  MessageMenuFacts sentText = failedText;
  sentText.failed = false;
  sentText.hasServerId = true;
  sentText.reactable = true;
  sentText.canForward = true;
  sentText.selectable = true;
  MessageMenuFacts saved = sentText;
  saved.inSaved = true;
  // A photo from the other side: with mine off the menu loses "readers", and "edit" goes too as it
  // is neither own nor text.
  MessageMenuFacts photo = sentText;
  photo.mine = false;
  photo.isText = false;
  photo.isPhoto = true;
  photo.hasText = false;
  photo.photoActions = true;
  photo.photoEntries = {{"photo:0", "Сохранить изображение", ChatIcon::download},
                        {"photo:1", "Копировать изображение", ChatIcon::copy}};
  photo.downloaded = true;
  MessageMenuFacts captioned = photo;
  captioned.hasText = true;
  MessageMenuFacts selectedText = sentText;
  selectedText.hasSelectedText = true;
  struct Case {
    const char* name;
    MessageMenuFacts f;
    QStringList want;
  };
  // Saved messages drop "readers" and "save" from the sent text's list. The photo's own entries
  // come right after "reply", and a caption adds "copy" behind them without moving the others.
  const Case cases[] = {
      {"failed own text", failedText, {"copy", "retry", "delete"}},
      {"sent own text", sentText, {"readers", "reactions", "reply", "copy", "forward", "save", "select", "edit", "delete"}},
      {"saved messages", saved, {"reactions", "reply", "copy", "forward", "select", "edit", "delete"}},
      {"photo without caption", photo, {"reactions", "reply", "photo:0", "photo:1", "forward", "save", "select", "delete"}},
      {"photo with caption", captioned, {"reactions", "reply", "photo:0", "photo:1", "copy", "forward", "save", "select", "delete"}},
  };
  for (const Case& c : cases) EXPECT_EQ(values(c.f), c.want) << c.name;
  // Index 3 is "copy" in the list of a sent own text (readers, reactions, reply, copy). Selecting
  // part of the text changes the label of that entry.
  EXPECT_EQ(messageMenuEntries(selectedText)[3].label, QStringLiteral("Копировать выделенное"));
  EXPECT_TRUE(messageMenuEntries(sentText).back().destructive);
}

TEST(ChatMenu, MuteEntriesFollowTheMuteTime) {
  ChatDto chat;
  chat.kind = QStringLiteral("direct");
  // chat is captured by reference, so the changes made to it between the calls below show in the
  // next list. A divider is written as "-" to check its place too.
  auto values = [&](bool saved, bool video, qint64 now) {
    QStringList out;
    for (const ChatMenuEntry& e : chatMenuEntries(chat, saved, video, now)) out << (e.divider ? QStringLiteral("-") : e.value);
    return out;
  };
  const QStringList durations = {"delete", "mute:3600", "mute:28800", "mute:172800", "mute:forever", "-", "background"};
  EXPECT_EQ(values(false, false, 1000), durations);
  chat.mutedUntil = 5000;
  // Muted until 5000 with the clock at 1000: one "unmute" replaces the four durations.
  EXPECT_EQ(values(false, false, 1000), (QStringList{"delete", "unmute", "-", "background"}));
  EXPECT_EQ(values(false, false, 6000), durations);  // the mute ran out
  chat.mutedUntil = -1;  // an older server's "for ever"
  EXPECT_EQ(values(false, true, 6000), (QStringList{"delete", "video", "unmute", "-", "background"}));
  // mutedUntil is still -1 here, yet the saved chat offers no "unmute": the whole mute section
  // goes, together with its divider.
  EXPECT_EQ(values(true, false, 6000), (QStringList{"delete", "background"}));
  // Leaving a group has its own wording on the first entry, which in the lists above is "delete".
  chat.kind = QStringLiteral("group");
  EXPECT_EQ(chatMenuEntries(chat, false, false, 0).front().label, QStringLiteral("Выйти и удалить чат"));
}

TEST(ChatHeader, StatusLines) {
  ChatDto group;
  group.kind = QStringLiteral("group");
  group.memberIds = {1, 2, 3, 4, 5};
  // Users 1 to 4 are online, 5 is known but offline, and 9 is not known at all.
  auto user = [](qint64 id) -> std::optional<UserPublic> {
    if (id == 9) return std::nullopt;
    UserPublic u;
    u.id = id;
    u.displayName = QStringLiteral("U%1").arg(id);
    u.online = id == 1 || id == 2 || id == 3 || id == 4;
    return u;
  };
  ChatViewFacts f;
  f.chat = group;
  f.isGroup = true;
  f.myId = 1;
  // Four of the five members are online, but the user's own id 1 is not counted, which gives 3.
  EXPECT_EQ(headerStatus(f, user).text, QStringLiteral("5 участников, 3 в сети"));
  // Typing takes the place of the member counts. User 9 has no profile, so the line falls back to
  // an unnamed "someone".
  f.typing = TypingInfo{9, QStringLiteral("text"), 0};
  EXPECT_EQ(headerStatus(f, user).text, QStringLiteral("Кто-то печатает…"));
  EXPECT_TRUE(headerStatus(f, user).highlight);
  f.typing = TypingInfo{2, QStringLiteral("voice"), 0};
  EXPECT_EQ(headerStatus(f, user).text, QStringLiteral("U2 записывает голосовое…"));
  f.typing.reset();
  auto nobody = [](qint64) -> std::optional<UserPublic> { return std::nullopt; };
  // With no profile to be found the online part is dropped; it does not read as zero online.
  EXPECT_EQ(headerStatus(f, nobody).text, QStringLiteral("5 участников"));
  ChatViewFacts saved;
  saved.chat = ChatDto{};
  // The saved chat keeps its fixed line although a typing entry is set.
  saved.isSaved = true;
  saved.typing = TypingInfo{2, QStringLiteral("text"), 0};
  EXPECT_EQ(headerStatus(saved, user).text, QStringLiteral("Заметки, ссылки и файлы"));
  ChatViewFacts direct;
  direct.chat = ChatDto{};
  // A direct chat leaves out the name, as there is just one person who could be typing. The title
  // below falls back to a general word since no peer is set.
  direct.typing = TypingInfo{2, QStringLiteral("video"), 0};
  EXPECT_EQ(headerStatus(direct, user).text, QStringLiteral("записывает кружок…"));
  EXPECT_EQ(headerTitle(direct), QStringLiteral("Чат"));
}

namespace {

// Rows of fixed heights, keyed "r<index>" by identity so that inserts keep keys.
struct FixedRows : AnchoredList::Source {
  // Counts its layouts, which lets a test see which rows the list has measured and how often.
  struct Row : FeedElement {
    int h;
    int layouts = 0;
    explicit Row(int h) : h(h) {}
    void paint(QPainter&, const FeedPaint&) const override {}
    // The comma operator counts the call first and then returns the fixed height, whatever the
    // width.
    int layout(int) override { return ++layouts, h; }
  };
  std::vector<QString> keys;  // index 0 newest
  // Owns the rows by key. Inserting into keys shifts the indices but leaves the row objects where
  // they are, so pointers handed out by element() stay valid.
  std::map<QString, std::unique_ptr<Row>> rows;
  explicit FixedRows(int n, int h = 50) {
    for (int i = 0; i < n; ++i) add(QStringLiteral("r%1").arg(i), h, false);
  }
  // A newest row goes to the front and moves the index of every other row up by one; otherwise the
  // row becomes the oldest. The key must be new: a repeated one would replace the row and be
  // listed twice.
  void add(const QString& key, int h, bool newest) {
    rows[key] = std::make_unique<Row>(h);
    if (newest) {
      keys.insert(keys.begin(), key);
    } else {
      keys.push_back(key);
    }
  }
  int count() const override { return int(keys.size()); }
  FeedElement* element(int i) override { return rows[keys[size_t(i)]].get(); }
  QString key(int i) const override { return keys[size_t(i)]; }
  std::optional<int> indexOfKey(const QString& k) const override {
    for (size_t i = 0; i < keys.size(); ++i)
      if (keys[i] == k) return int(i);
    return std::nullopt;
  }
};

}  // namespace

TEST(AnchoredList, PlacementByAnchor) {
  // anchor is what the list is asked for and wantAnchor what it settles on once the index is
  // brought into 0 to 19.
  struct Case {
    int anchor;
    int wantAnchor;
    int wantBottomOfAnchor;  // widget y of the anchored row's lower edge
  };
  // A 400-high list of 20 rows of 50 with a 10-pixel bottom inset.
  const Case cases[] = {{0, 0, 390}, {5, 5, 200}, {50, 19, 200}, {-3, 0, 390}};
  for (const Case& c : cases) {
    FixedRows rows(20);
    AnchoredList list(&rows, c.anchor);
    list.setInsets(8, 10);
    list.resize(300, 400);
    const auto r = list.rowRect(c.wantAnchor);
    ASSERT_TRUE(r) << c.anchor;
    EXPECT_EQ(list.anchor(), c.wantAnchor);
    // QRect::bottom() is the last pixel row inside the rectangle, one less than the edge, hence
    // the + 1.
    EXPECT_EQ(r->bottom() + 1, c.wantBottomOfAnchor) << c.anchor;
    if (c.wantAnchor == 5) {
      EXPECT_EQ(list.rowRect(4)->top(), 200);  // rows 4 to 0 below it
      EXPECT_EQ(list.rowRect(6)->bottom() + 1, 150);
    }
  }
}

TEST(AnchoredList, RowsArrivingAboveOrBelowNeverMoveTheShownOnes) {
  FixedRows rows(20);
  AnchoredList list(&rows, 5);
  list.resize(300, 400);
  const QRect before = *list.rowRect(5);
  // The heights 70 and 40 differ from the 50 of the other rows, and the shown rows must keep their
  // place whatever arrives around them.
  rows.add(QStringLiteral("new"), 70, true);   // a new message below
  rows.add(QStringLiteral("old"), 40, false);  // an older page above
  list.reload();
  EXPECT_EQ(*list.rowRect(6), before);  // the same row, one index further
  // Scrolling down reaches row 0 and the bottom inset; up reaches the oldest row and the top.
  list.setInsets(8, 10);
  // Negative steps go towards the newest row. The step is far longer than the 22 rows together, so
  // it ends on the limit: 400 less the bottom inset of 10.
  list.scrollBy(-100000);
  EXPECT_EQ(list.rowRect(0)->bottom() + 1, 390);
  EXPECT_DOUBLE_EQ(list.distanceToNewest(), 0);
  list.scrollBy(100000);
  EXPECT_EQ(list.rowRect(rows.count() - 1)->top(), 8);
  EXPECT_DOUBLE_EQ(list.distanceToOldest(), 0);
}

TEST(AnchoredList, AListAtItsNewestEndFollowsNewRows) {
  FixedRows rows(3);
  AnchoredList list(&rows, 0);
  list.resize(300, 400);
  // Three rows of 50 and one of 60 make 210, well short of the 400 of the viewport. The new row
  // takes index 0 and with it the place at the bottom edge, as no insets are set.
  rows.add(QStringLiteral("new"), 60, true);
  list.reload();
  EXPECT_EQ(list.rowRect(0)->bottom() + 1, 400);
  list.scrollBy(30);  // nothing older to show: a short list stays put
  EXPECT_EQ(list.rowRect(0)->bottom() + 1, 400);
}

TEST(AnchoredList, RowsAViewportBeyondTheShownOnesAreMeasuredAfterTheFrame) {
  FixedRows rows(200);
  AnchoredList list(&rows, 100);
  list.resize(300, 400);
  QImage frame(300, 400, QImage::Format_ARGB32_Premultiplied);
  // Rendering into an image draws one frame at once, without showing the widget, so the checks
  // below see the state before any later measuring.
  list.render(&frame);
  const auto measured = [&](int i) { return rows.rows[rows.keys[size_t(i)]]->layouts > 0; };
  // Row 100's lower edge is on the middle line: rows 96..103 are shown.
  EXPECT_FALSE(measured(110));
  EXPECT_FALSE(measured(90));
  // A viewport is eight rows of 50, so the rows ahead are 104 to 111 on the older side and 88 to
  // 95 on the newer one. 110 and 90 lie within these; 130 and 70 do not.
  ASSERT_TRUE(pelk::testing::waitUntil([&] { return measured(110) && measured(90); }));
  EXPECT_FALSE(measured(130)) << "no further than a viewport";
  EXPECT_FALSE(measured(70));
  list.scrollBy(400);  // the rows it comes to are laid out already
  // A count of exactly 1 means that scrolling here used the earlier measurement and did not lay
  // the rows out again.
  for (int i = 100; i < 112; ++i) EXPECT_EQ(rows.rows[rows.keys[size_t(i)]]->layouts, 1) << i;
}

TEST(SwipeToReply, Table) {
  // moves are steps, not positions; held is the offset after the last of them, before the release.
  struct Case {
    const char* name;
    std::vector<double> moves;
    int replies, ticks;
    double held;
  };
  // The reply arms at 64 and the row stops at 89.6, which is 1.4 times that. A tick marks each
  // arming: -80 arms, and going back to -50 disarms, so there is no reply. With -70, -50, -70 it
  // arms twice, for two ticks, but the release replies once. A drag to the right stays at 0.
  const Case cases[] = {
      {"63", {-63}, 0, 0, -63},
      {"64", {-64}, 1, 1, -64},
      {"80 then back to 50", {-80, 30}, 0, 1, -50},
      {"past 89.6", {-120}, 1, 1, -89.6},
      {"out, back, out again", {-70, 20, -20}, 1, 2, -70},
      {"rightward", {40}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    int replies = 0, ticks = 0;
    // The hook is global and refers to this round's counter, so it is cleared at the end of the
    // round.
    Haptics::hook = [&](Haptics::Kind k) { ticks += k == Haptics::Kind::light; };
    struct Row : FeedElement {
      void paint(QPainter&, const FeedPaint&) const override {}
      int layout(int) override { return 40; }
    };
    SwipeToReply swipe(std::make_unique<Row>(), [&] { ++replies; }, true);
    swipe.dragStart();
    for (double dx : c.moves) swipe.dragUpdate(dx);
    // Read before dragEnd, since the release lets the row spring back towards 0.
    EXPECT_DOUBLE_EQ(swipe.offset(), c.held) << c.name;
    swipe.dragEnd();
    EXPECT_EQ(replies, c.replies) << c.name;
    EXPECT_EQ(ticks, c.ticks) << c.name;
    EXPECT_FALSE(swipe.armed());
    // A row that was not moved has nothing to spring back from.
    if (c.held != 0) {
      EXPECT_TRUE(swipe.springing()) << c.name;
      ASSERT_TRUE(pelk::testing::waitUntil([&] { return swipe.offset() == 0; }, 2000)) << c.name;
    }
    Haptics::hook = nullptr;
  }
}

TEST(SwipeToReply, AMouseNeverDragsAndSelectionDisablesIt) {
  struct Row : FeedElement {
    void paint(QPainter&, const FeedPaint&) const override {}
    int layout(int) override { return 40; }
  };
  int replies = 0;
  SwipeToReply swipe(std::make_unique<Row>(), [&] { ++replies; }, true);
  // The same path for each device: a press at 200, then ten moves of 10 down to 100. That is 100
  // to the left, well past the 64 a reply needs.
  auto drag = [&](FeedPointer::Device device) {
    FeedPointer e;
    e.device = device;
    e.kind = FeedPointer::Kind::press;
    e.pos = {200, 20};
    swipe.pointer(e);
    for (double x = 190; x >= 100; x -= 10) {
      e.kind = FeedPointer::Kind::move;
      e.pos = {x, 20};
      swipe.pointer(e);
    }
    e.kind = FeedPointer::Kind::release;
    swipe.pointer(e);
  };
  drag(FeedPointer::Device::mouse);
  EXPECT_EQ(replies, 0);
  drag(FeedPointer::Device::touch);
  EXPECT_EQ(replies, 1);
  // The false switches the swipe off while the callback still counts, so a reply slipping through
  // would make it 2.
  swipe.setReply([&] { ++replies; }, false);
  drag(FeedPointer::Device::trackpad);
  EXPECT_EQ(replies, 1);
}
