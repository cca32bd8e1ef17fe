#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

#include "chat/message_text.h"

using namespace pelk;

namespace {

TextLook look(QSizeF trailing = {}) {
  TextLook l;
  l.family = QStringLiteral("Roboto");
  l.pixelSize = 15.5;
  l.lineHeight = 1.3;
  l.color = Qt::black;
  l.link = Qt::blue;
  l.trailing = trailing;
  return l;
}

}  // namespace

// What a press on each piece gives: members' mentions and links are tappable; strangers,
// mentions glued to the run before, mentions in code and anything hidden are not.
TEST(MessageText, HitsByKind) {
  MessageText t(QStringLiteral("hi @alice and @stranger, **bold**@alice `@alice` see https://a.example/x "
                               "and [site](https://b.example) ||@alice https://c.example||"),
                look());
  t.setIsMention([](const QString& u) { return u == QLatin1String("alice"); });
  t.layout(2000);
  // Positions by plain text indices (the markup's markers are gone).
  const QString plain = t.plainText();
  const auto at = [&](qsizetype index) { return t.hitAt(t.rectsOf(index, 1).first().center()); };
  EXPECT_EQ(at(plain.indexOf("@alice")).kind, MessageText::Kind::mention);
  EXPECT_EQ(at(plain.indexOf("@alice")).target, "alice");
  EXPECT_EQ(at(plain.indexOf("@stranger")).kind, MessageText::Kind::plain);
  EXPECT_EQ(at(plain.indexOf("bold@alice") + 4).kind, MessageText::Kind::plain);
  EXPECT_EQ(at(plain.indexOf("@alice", plain.indexOf("bold@alice") + 5)).kind, MessageText::Kind::plain);
  EXPECT_EQ(at(plain.indexOf("https://a")).target, "https://a.example/x");
  EXPECT_EQ(at(plain.indexOf("site")).kind, MessageText::Kind::link);
  EXPECT_EQ(at(plain.indexOf("site")).target, "https://b.example");
  EXPECT_EQ(at(plain.lastIndexOf("@alice")).kind, MessageText::Kind::spoiler);
  EXPECT_EQ(at(plain.indexOf("https://c")).kind, MessageText::Kind::spoiler);
  EXPECT_EQ(at(0).kind, MessageText::Kind::plain);

  t.reveal();
  EXPECT_EQ(at(plain.lastIndexOf("@alice")).kind, MessageText::Kind::mention);
  EXPECT_EQ(at(plain.indexOf("https://c")).target, "https://c.example");
}

TEST(MessageText, SpoilersKeepTheirSizeAndHideAgainOnANewText) {
  MessageText t(QStringLiteral("one ||first secret|| two ||second|| three"), look());
  const QSizeF hidden = t.layout(120);
  ASSERT_TRUE(t.hidden());
  const auto boxes = t.rectsOf(t.plainText().indexOf("second"), 6);
  t.reveal();
  EXPECT_FALSE(t.hidden());
  EXPECT_EQ(t.layout(120), hidden);
  EXPECT_EQ(t.rectsOf(t.plainText().indexOf("second"), 6), boxes);
  t.setText(QStringLiteral("one ||first secret|| two ||second|| three"));
  EXPECT_FALSE(t.hidden()) << "the same text keeps the reveal";
  t.setText(QStringLiteral("one ||first secret|| two ||edited|| three"));
  EXPECT_TRUE(t.hidden());
  EXPECT_EQ(t.accessibleText(), "one " + spoilerAccessibleName() + " two " + spoilerAccessibleName() + " three");
}

// The trailing box stays on the last line when it fits, else it takes a line of its own.
TEST(MessageText, TrailingBoxWrapsWhenTheLastLineIsFull) {
  MessageText probe(QStringLiteral("word word word"), look());
  const QSizeF natural = probe.layout(1000);
  const double step = 15.5 * 1.3;
  struct Case {
    double width;
    bool ownLine;
  };
  for (const Case& c : {Case{natural.width() + 60, false}, Case{natural.width() + 10, true}}) {
    MessageText t(QStringLiteral("word word word"), look(QSizeF(50, 12)));
    const QSizeF s = t.layout(c.width);
    EXPECT_EQ(t.lineCount(), 1);
    if (c.ownLine) EXPECT_GE(s.height(), natural.height() + std::floor(step)) << c.width;
    else EXPECT_EQ(s.height(), natural.height()) << c.width;
    EXPECT_LE(s.width(), c.width);
  }
  MessageText empty(QString(), look(QSizeF(38, 12)));
  EXPECT_EQ(empty.layout(300).width(), 38);
}

TEST(MessageText, SelectionHidesSpoilers) {
  MessageText t(QStringLiteral("ab ||cd|| ef"), look());
  t.layout(400);
  t.select(0, t.plainText().size());
  EXPECT_EQ(t.selectedText(), QStringLiteral("ab \u2022\u2022 ef"));
  t.reveal();
  EXPECT_EQ(t.selectedText(), "ab cd ef");
  t.select(5, 3);
  EXPECT_EQ(t.selectedText(), "cd");
}

// Hidden runs are transparent; the dots are drawn in the text colour over their boxes.
TEST(MessageText, HiddenRunsShowDotsNotGlyphs) {
  MessageText t(QStringLiteral("||WWWWWWWWWW||"), look());
  t.layout(400);
  QImage img(400, 40, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::white);
  {
    QPainter p(&img);
    t.paint(p, QPointF(0, 0), 0);
  }
  const QRectF box = t.rectsOf(0, 10).first();
  int dark = 0;
  for (int y = int(box.top()); y < int(box.bottom()); ++y)
    for (int x = int(box.left()); x < int(box.right()); ++x) dark += qGray(img.pixel(x, y)) < 200;
  const double share = double(dark) / (box.width() * box.height());
  EXPECT_GT(share, 0.01);
  EXPECT_LT(share, 0.5) << "glyph strokes would cover far more than the dots";
}

// Emoji lay out as stand-ins of the same advance and are drawn from shapes kept per font: the
// lines, the size and every pixel must be those of the text laid out and drawn whole.
TEST(MessageText, EmojiShowAsTheWholeTextWould) {
  QString laughs = QStringLiteral("смешно ");
  for (int i = 0; i < 40; ++i) laughs += QStringLiteral("😂");
  QString flags;
  for (int i = 0; i < 15; ++i) flags += QStringLiteral("🇷🇺🇩🇪");
  QString mixed;
  while (mixed.size() < 4000)
    mixed += QStringLiteral("Итоги недели для всех: план готов, https://example.org/plan?week=12 ❤️ секрет 42 "
                            "👍🔥🇷🇺 👨‍👩‍👧‍👦👍🏽 — обсудим завтра. ");
  mixed.truncate(4000);
  struct Case {
    const char* name;
    QString text;
    double width;
    int standIns;
  };
  const Case cases[] = {
      {"between words", QStringLiteral("a 👍 b 🔥c"), 300, 2},
      {"flags, family, tone, heart", QStringLiteral("🇷🇺🇩🇪🇷 👨‍👩‍👧‍👦 👍🏽 ❤️"), 300, 6},
      {"a run across lines", laughs, 200, 40},
      {"flags across lines", flags, 120, 30},
      {"emoji alone", QStringLiteral("😂"), 300, 1},
      {"no emoji", QStringLiteral("просто текст"), 300, 0},
      {"long mixed text", mixed, 540, -1},
  };
  const TextLook lk = look(QSizeF(40, 12));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageText t(c.text, lk);
    const QSizeF size = t.layout(c.width);
    if (c.standIns >= 0) EXPECT_EQ(t.standIns(), c.standIns);
    else EXPECT_GT(t.standIns(), 100);

    // The whole text in one layout, placed line by line as the message text places its lines.
    QFont font;
    font.setFamilies({lk.family, QStringLiteral("Noto Color Emoji")});
    font.setPixelSize(qRound(lk.pixelSize));
    QTextLayout whole(t.plainText(), font);
    QTextOption opt;
    opt.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    opt.setUseDesignMetrics(true);
    whole.setTextOption(opt);
    QTextCharFormat f;
    f.setFontWeight(QFont::Normal);
    f.setForeground(lk.color);
    // Bare links take the link colour; the finder's link ends at the space.
    QList<QTextLayout::FormatRange> formats;
    const QString& plain = t.plainText();
    qsizetype at = 0;
    for (qsizetype link = plain.indexOf(QStringLiteral("https://")); link >= 0;
         link = plain.indexOf(QStringLiteral("https://"), at)) {
      const qsizetype end = plain.indexOf(QLatin1Char(' '), link);
      QTextCharFormat lf = f;
      lf.setForeground(lk.link);
      formats.append({int(at), int(link - at), f});
      formats.append({int(link), int(end - link), lf});
      at = end;
    }
    formats.append({int(at), int(plain.size() - at), f});
    whole.setFormats(formats);
    const double step = lk.pixelSize * lk.lineHeight;
    double y = 0;
    whole.beginLayout();
    for (QTextLine line = whole.createLine(); line.isValid(); line = whole.createLine()) {
      line.setLineWidth(c.width);
      const double h = std::max(step, line.height());
      line.setPosition(QPointF(0, y + (h - line.height()) / 2));
      y += h;
    }
    whole.endLayout();
    EXPECT_EQ(t.lineCount(), whole.lineCount());

    for (const double dpr : {1.0, 2.0}) {
      QImage a(QSize(int(c.width) + 40, int(size.height()) + 8) * dpr, QImage::Format_ARGB32_Premultiplied);
      a.setDevicePixelRatio(dpr);
      a.fill(Qt::white);
      QImage b = a;
      {
        QPainter p(&a);
        t.paint(p, QPointF(3, 2), 0);
      }
      {
        QPainter p(&b);
        whole.draw(&p, QPointF(3, 2));
      }
      EXPECT_TRUE(a == b) << "dpr " << dpr;
    }
  }
}

// A long text laid out in steps, as the feed does between frames (here one line a call), has
// the lines, size and look of the text laid out in one go, also when a step at another width
// came first.
TEST(MessageText, LaidOutInStepsMatchesOneGo) {
  QString markup;
  while (markup.size() < 4000) {
    markup += QStringLiteral("**Итоги** для @alice: `make check` проходит, https://example.org/plan?week=12 и "
                             "||секрет 42|| 👍🔥🇷🇺 — обсудим завтра.\n");
  }
  const auto paint = [](const MessageText& t) {
    QImage img(t.size().toSize(), QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::white);
    QPainter p(&img);
    t.paint(p, QPointF(0, 0), 0);
    return img;
  };
  for (const double width : {180.0, 420.0}) {
    MessageText whole(markup, look(QSizeF(50, 12)));
    const QSizeF size = whole.layout(width);
    MessageText steps(markup, look(QSizeF(50, 12)));
    EXPECT_FALSE(steps.layoutSome(width + 40, QDeadlineTimer(0)));
    int unfinished = 0;
    while (!steps.layoutSome(width, QDeadlineTimer(0))) ++unfinished;
    EXPECT_EQ(unfinished, whole.lineCount()) << width;
    EXPECT_TRUE(steps.layoutSome(width, QDeadlineTimer(0))) << "done stays done";
    EXPECT_EQ(steps.layout(width), size);
    ASSERT_EQ(steps.lineCount(), whole.lineCount());
    EXPECT_EQ(steps.rectsOf(0, steps.plainText().size()), whole.rectsOf(0, whole.plainText().size()));
    EXPECT_EQ(paint(steps), paint(whole)) << width;
  }
}
