/*
 * Checks the plain set of feed elements by sending them made-up pointer events and reading which
 * callbacks ran. Helpers build a message and a bubble input whose callbacks write to a log, then
 * find a point to press by asking the element's own hit test, so no test depends on exact layout
 * numbers. Two small elements defined in the tests count their layouts to show when a height is
 * reused. The theme's scale and the registered element set are shared by the whole process, so the
 * tests that change them put them back.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "chat/feed_element.h"
#include "theme/theme.h"

using namespace pelk;

namespace {

// The id is also added to the large constant, so messages with different ids differ in that value
// too.
ChatMessagePtr msg(qint64 id, QString text, MsgStatus status = MsgStatus::sent, std::optional<qint64> reply = {}) {
  return std::make_shared<ChatMessage>(id, QString(), 1, 7, 1'700'000'000'000 + id,
                                       MessageContent::text(std::move(text), reply), false, std::nullopt, status);
}

// The callbacks hold a pointer to this object, so it must stay in place and outlive the elements
// built from its input.
struct Calls {
  QStringList log;
  BubbleInput input(ChatMessagePtr m) {
    BubbleInput in;
    in.message = m;
    in.group = {m};
    // Less than the 600 the tests lay out at, so a bubble need not fill the row and its place has
    // to be searched for.
    in.maxWidth = 400;
    in.onLongPress = [this](QPoint) { log << "longPress"; };
    in.onSecondaryTap = [this](QPoint, QPoint, FeedPointer::Device) { log << "secondary"; };
    in.onRetry = [this] { log << "retry"; };
    in.onQuoteTap = [this] { log << "quote"; };
    in.onItemMenu = [this](const ChatMessagePtr& m, QPoint) { log << "tileMenu:" + QString::number(m->id); };
    return in;
  }
};

FeedPointer at(FeedPointer::Kind kind, QPointF pos) {
  FeedPointer e;
  e.kind = kind;
  e.pos = pos;
  return e;
}

// The middle of the element's visible content at a height, found by its own hit test.
QPointF inside(FeedElement& el, int width, double fromTop = 0.5) {
  // Asking for the height lays the element out at this width, before the hit tests that depend on
  // it.
  const int h = el.height(width);
  int first = -1, last = -1;
  for (int x = 0; x < width; x += 2) {
    if (!el.hitTest(QPointF(x, h * fromTop)).inside) continue;
    if (first < 0) first = x;
    last = x;
  }
  // With hits from x = 200 to 398 this gives 299. Without a hit it gives (-1, -1), which callers
  // rule out with ASSERT_GE.
  return first < 0 ? QPointF(-1, -1) : QPointF((first + last) / 2.0, h * fromTop);
}

// A point whose hit test shows a pointing hand (a tappable part).
QPointF pointing(FeedElement& el, int width) {
  const int h = el.height(width);
  for (int y = 0; y < h; y += 2) {
    for (int x = 0; x < width; x += 2) {
      // Moves 4 right and 2 down from the first hit, so the point lies inside the tappable part
      // and not on its edge.
      if (el.hitTest(QPointF(x, y)).cursor == Qt::PointingHandCursor) return {double(x + 4), double(y + 2)};
    }
  }
  return {-1, -1};
}

}  // namespace

TEST(FeedElements, PlainBubbleTurnsPointerEventsIntoItsCallbacks) {
  struct Case {
    MsgStatus status;
    FeedPointer::Kind kind;
    QString expected;
  };
  // The same release retries a failed message and does nothing on a sent one, so the status
  // decides, not the event alone.
  const Case cases[] = {{MsgStatus::failed, FeedPointer::Kind::release, "retry"},
                        {MsgStatus::sent, FeedPointer::Kind::release, ""},
                        {MsgStatus::sent, FeedPointer::Kind::longPress, "longPress"},
                        {MsgStatus::sent, FeedPointer::Kind::secondaryClick, "secondary"}};
  for (const Case& c : cases) {
    Calls calls;
    auto el = FeedElements::plain().bubble(calls.input(msg(5, "привет", c.status)));
    // Taken near the bottom of the bubble, at nine tenths of its height.
    const QPointF p = inside(*el, 600, 0.9);
    ASSERT_GE(p.x(), 0);
    el->pointer(at(c.kind, p));
    EXPECT_EQ(calls.log.join(','), c.expected);
    calls.log.clear();
    el->pointer(at(c.kind, QPointF(-10, -10)));
    EXPECT_TRUE(calls.log.isEmpty()) << "outside the bubble";
  }
}

TEST(FeedElements, QuoteTapsOnlyWhileTheAnsweredMessageIsLoaded) {
  Calls calls;
  // The reply id alone makes this an answer; replyTo below supplies the loaded message that the
  // quote shows.
  BubbleInput loaded = calls.input(msg(9, "ответ", MsgStatus::sent, 3));
  loaded.replyTo = msg(3, "вопрос");
  auto el = FeedElements::plain().bubble(loaded);
  const QPointF quote = pointing(*el, 600);
  ASSERT_GE(quote.x(), 0);
  el->pointer(at(FeedPointer::Kind::release, quote));
  EXPECT_EQ(calls.log, QStringList{"quote"});

  BubbleInput unloaded = calls.input(msg(9, "ответ", MsgStatus::sent, 3));
  unloaded.onQuoteTap = nullptr;  // the feed gives none without a loaded message
  // The same element is updated, so the point found earlier still lies on the quote. The log must
  // keep its single entry from the first tap.
  el->update(unloaded);
  el->pointer(at(FeedPointer::Kind::release, quote));
  EXPECT_EQ(calls.log, QStringList{"quote"});
  // The quote still takes its room ("Сообщение недоступно").
  EXPECT_GT(el->height(600), FeedElements::plain().bubble(calls.input(msg(9, "ответ")))->height(600));
}

TEST(FeedElements, AlbumTilesOpenTheirOwnMenuAndToggle) {
  Calls calls;
  auto a = msg(1, ""), b = msg(2, "");
  BubbleInput in = calls.input(a);
  in.group = {a, b};
  auto el = FeedElements::plain().bubble(in);
  const int h = el->height(600);
  // A little below the middle, which must fall on the second message's tile: both checks below
  // expect id 2.
  const QPointF second = inside(*el, 600, 0.55);
  el->pointer(at(FeedPointer::Kind::longPress, second));
  EXPECT_EQ(calls.log, QStringList{"tileMenu:2"}) << h;
  QSet<qint64> picked;
  // Now the input asks for selection: a release must toggle the tile under it. The set given to
  // the element stays empty, since onToggle only writes to picked.
  in.selected = QSet<qint64>{};
  in.onItemMenu = nullptr;
  in.onToggle = [&](const ChatMessagePtr& m) { picked.insert(m->id); };
  el->update(in);
  el->pointer(at(FeedPointer::Kind::release, second));
  EXPECT_EQ(picked, QSet<qint64>{2});
}

TEST(FeedElements, HeightIsCachedPerWidthAndTheme) {
  struct Counting : FeedElement {
    int layouts = 0;
    void paint(QPainter&, const FeedPaint&) const override {}
    // Returns half the width, so a height tells which width it was laid out for: 50 for 100, 40
    // for 80.
    int layout(int width) override { return ++layouts, width / 2; }
  } el;
  EXPECT_EQ(el.height(100), 50);
  EXPECT_EQ(el.height(100), 50);
  EXPECT_EQ(el.layouts, 1);
  EXPECT_EQ(el.height(80), 40);
  // The width stays 80, so only the changed scale can cause the third layout.
  Theme::current().setScale(1.5);
  el.height(80);
  Theme::current().setScale(1);
  EXPECT_EQ(el.layouts, 3);
  int relayouts = 0;
  el.setCallbacks({}, [&] { ++relayouts; });
  el.invalidate();
  el.height(80);
  // invalidate() reports once to the relayout callback, and the next height() makes the fourth
  // layout.
  EXPECT_EQ(relayouts, 1);
  EXPECT_EQ(el.layouts, 4);
}

// An element laid out in steps between frames keeps the height of the step that finished:
// height() at that width lays nothing out again.
TEST(FeedElements, MeasuredInStepsKeepsTheFinishedHeight) {
  struct Steps : FeedElement {
    int layouts = 0, steps = 0;
    void paint(QPainter&, const FeedPaint&) const override {}
    int layout(int width) override { return ++layouts, width / 2; }
    bool layoutSome(int width, const QDeadlineTimer&) override {
      // Steps 1 and 2 report unfinished work; step 3 gives a remainder of 0 and goes on to the
      // layout.
      if (++steps % 3) return false;
      // Without keepHeight() the finished height would not be stored, and height() would have to
      // lay out again.
      keepHeight(width, layout(width));
      return true;
    }
  } el;
  // The deadline has already passed, but this element ignores it and counts calls instead, so the
  // result doesn't depend on timing.
  EXPECT_FALSE(el.measure(100, QDeadlineTimer(0)));
  EXPECT_FALSE(el.measure(100, QDeadlineTimer(0)));
  EXPECT_TRUE(el.measure(100, QDeadlineTimer(0)));
  EXPECT_EQ(el.height(100), 50);
  EXPECT_EQ(el.layouts, 1);
  EXPECT_TRUE(el.measure(100, QDeadlineTimer(0)));
  EXPECT_EQ(el.steps, 3) << "done stays done";
  // Another width starts over.
  EXPECT_FALSE(el.measure(120, QDeadlineTimer(0)));
  // Step 4 left width 120 unfinished, so height() does a whole layout itself, the second one.
  EXPECT_EQ(el.height(120), 60);
  EXPECT_EQ(el.layouts, 2);
}

TEST(FeedElements, RegisteredSetReplacesThePlainOne) {
  const QString before = FeedElements::current().name;
  FeedElements mine = FeedElements::plain();
  mine.name = "test";
  // use() returns the set it replaces, which is kept to be put back for the tests that follow.
  FeedElements old = FeedElements::use(mine);
  EXPECT_EQ(FeedElements::current().name, "test");
  FeedElements::use(old);
  EXPECT_EQ(FeedElements::current().name, before);
}

TEST(FeedElements, ServiceChipTapsAndPlainVanishLeavesNothing) {
  int taps = 0;
  auto chip = FeedElements::plain().serviceChip("Вы поставили новый фон чата", [&] { ++taps; });
  const QPointF p = inside(*chip, 500);
  chip->pointer(at(FeedPointer::Kind::press, p));
  chip->pointer(at(FeedPointer::Kind::release, p));
  EXPECT_EQ(taps, 1);
  Calls calls;
  auto gone = FeedElements::plain().vanish(FeedElements::plain().bubble(calls.input(msg(1, "x"))));
  // The plain set has no vanishing animation: the wrapper takes no height and is finished from the
  // start.
  EXPECT_EQ(gone->height(500), 0);
  EXPECT_TRUE(gone->finished());
}
