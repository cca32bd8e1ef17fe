// The composer's field: what its blocks show always matches the controller's marks, whatever
// edited the text (keys, pastes, commands, history, the look).
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QBackingStore>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QMimeData>
#include <QGlyphRun>
#include <QKeyEvent>
#include <QPaintEvent>
#include <QScopeGuard>
#include <QTextBlock>
#include <QTextLayout>
#include <algorithm>
#include <functional>
#include <optional>

#include "appearance/chat_fonts.h"
#include "chat/rich_message_controller.h"
#include "chat/rich_text_field.h"
#include "run_task.h"
#include "theme/theme.h"

namespace pelk::test {
namespace {

// Turns a format into a short string, so that two formats compare as text and a failed check can
// be read. The letters come in a fixed order: bold and italic give "bi". A background adds p and a
// foreground l, each with its colour and alpha, so a spoiler painted with the wrong opacity also
// counts as a difference. A format with none of these gives an empty string, which painted() takes
// as unmarked text.
QString describe(const QTextCharFormat& f) {
  QString out;
  if (f.fontWeight() == QFont::Bold) out += QLatin1Char('b');
  if (f.fontItalic()) out += QLatin1Char('i');
  if (f.fontUnderline()) out += QLatin1Char('u');
  if (f.fontStrikeOut()) out += QLatin1Char('s');
  if (f.fontFamilies().toStringList().contains(QString::fromLatin1(RichMessageController::kMonoFamily))) out += QLatin1Char('c');
  if (f.background().style() != Qt::NoBrush) out += QLatin1Char('p') + f.background().color().name(QColor::HexArgb);
  if (f.foreground().style() != Qt::NoBrush) out += QLatin1Char('l') + f.foreground().color().name(QColor::HexArgb);
  return out;
}

// The formats a block's text carries, relative to the block, each run of one format once.
QList<QTextLayout::FormatRange> markRanges(const QTextBlock& b) {
  // Also used to feed reference layouts in the tests below, so the ranges must be relative to the
  // block, as QTextLayout::setFormats expects.
  QList<QTextLayout::FormatRange> out;
  for (QTextBlock::iterator it = b.begin(); !it.atEnd(); ++it) {
    const QTextFragment f = it.fragment();
    const QTextCharFormat format = f.charFormat();
    // A fragment's position counts from the start of the document. In a block at 13, a fragment at
    // 15 starts at 2.
    const int start = f.position() - b.position();
    // Only ranges that touch and have equal formats are joined. Without this, a run stored in
    // several fragments would be listed in pieces and differ from the controller's single mark.
    if (!out.isEmpty() && out.last().start + out.last().length == start && out.last().format == format) {
      out.last().length += f.length();
    } else {
      out.append({start, f.length(), format});
    }
  }
  return out;
}

// The marks the field's blocks show, in document positions.
QString painted(const RichTextField& field) {
  // Walks the blocks in document order and lists each marked range as "[start,end)" followed by
  // its describe() string. The result is compared with expected() as plain text, so order and cuts
  // matter as well as looks.
  QString out;
  for (QTextBlock b = field.document()->begin(); b.isValid(); b = b.next()) {
    for (const auto& r : markRanges(b)) {
      // Unmarked text has a range of its own in the block, but the controller keeps no mark for
      // it.
      if (describe(r.format).isEmpty()) continue;
      out += QStringLiteral("[%1,%2)%3 ").arg(b.position() + r.start).arg(b.position() + r.start + r.length).arg(describe(r.format));
    }
  }
  return out;
}

// The same from the controller's marks, cut where the field's blocks end.
QString expected(const RichMessageController& c, const RichTextField& field) {
  // Builds the format a mark should have and passes it through describe(), as painted() does.
  // Nothing is joined here: two touching marks with the same look would give two entries, while
  // the field's side gives one, so equality also requires the controller to keep such marks
  // merged.
  QString out;
  for (const TextMark& m : c.marks()) {
    QTextCharFormat f;
    if (m.formats.contains(TextFormat::bold)) f.setFontWeight(QFont::Bold);
    if (m.formats.contains(TextFormat::italic)) f.setFontItalic(true);
    // A link is underlined even without the underline format, and also takes the primary colour
    // below. A mark with both is underlined just once.
    if (m.formats.contains(TextFormat::underline) || m.link) f.setFontUnderline(true);
    if (m.formats.contains(TextFormat::strike)) f.setFontStrikeOut(true);
    if (m.formats.contains(TextFormat::code)) f.setFontFamilies({QString::fromLatin1(RichMessageController::kMonoFamily)});
    // The colour is read from the current theme on each call, so after a theme change the blocks
    // must have been recoloured to match.
    const QColor primary = Theme::current().scheme().primary;
    if (m.formats.contains(TextFormat::spoiler)) f.setBackground(tone::withAlpha(primary, 0.18));
    if (m.link) f.setForeground(primary);
    // A mark may run over several lines, while a block's formats end with the block. With a first
    // line of 12 characters and the second starting at 13, a mark [10,16) is listed as [10,12) and
    // [13,16).
    for (QTextBlock b = field.document()->findBlock(m.start); b.isValid() && b.position() < m.end; b = b.next()) {
      // A block's length includes its separator, which carries no visible mark, hence the minus
      // one.
      const int s = std::max(m.start, b.position()), e = std::min(m.end, b.position() + b.length() - 1);
      // An empty line within a mark, or a mark touching only the separator, leaves nothing to
      // show.
      if (e > s) out += QStringLiteral("[%1,%2)%3 ").arg(s).arg(e).arg(describe(f));
    }
  }
  return out;
}

// A named edit. It gets both the field and the controller, because some edits come in through the
// widget and others through the controller's own commands.
struct Case {
  const char* what;
  std::function<void(RichTextField&, RichMessageController&)> step;
};

// Without an anchor, both ends go to the same place and the selection is empty. With one, the
// selection runs from the anchor to the caret: caret(f, 30, 10) selects 10 to 30 with the caret at
// 30.
void caret(RichTextField& f, int at, int anchor = -1) {
  QTextCursor c = f.textCursor();
  c.setPosition(anchor < 0 ? at : anchor);
  // KeepAnchor moves the caret end alone. A plain setPosition here would drop the selection.
  c.setPosition(at, QTextCursor::KeepAnchor);
  f.setTextCursor(c);
}

TEST(RichTextField, BlocksShowTheMarksAfterEveryKindOfEdit) {
  // One field goes through the whole table, and after each step its text and marks are compared
  // with the controller's. Where a failure is first reported tells which kind of edit broke the
  // match.
  RichMessageController c;
  c.loadWire(QStringLiteral("**жир** и __курсив__\n~~зачёркнуто~~ `код` ||скрыто|| [ссылка](https://example.com)"));
  RichTextField field(&c);
  field.resize(400, 200);
  field.show();
  field.setFocus();
  // Two empty strings would also be equal, so the test first makes sure that there are marks to
  // compare.
  ASSERT_FALSE(painted(field).isEmpty());
  ASSERT_EQ(painted(field), expected(c, field));

  // The steps build on each other and their positions count on the text left by the earlier ones.
  // The first adds two letters to the three-letter bold word, so the caret at 5 in the second
  // stands right after the run. Adding or moving a step shifts what later ones hit.
  const Case cases[] = {
      {"typing inside a bold run", [](RichTextField& f, RichMessageController&) { caret(f, 2); QTest::keyClicks(&f, QStringLiteral("oy")); }},
      {"typing after a run", [](RichTextField& f, RichMessageController&) { caret(f, 5); QTest::keyClicks(&f, QStringLiteral("!")); }},
      {"typing at the very start, before a bold run", [](RichTextField& f, RichMessageController&) { caret(f, 0); QTest::keyClicks(&f, QStringLiteral("oi ")); }},
      {"italic switched on at the caret, then typing", [](RichTextField& f, RichMessageController& c) {
         caret(f, 5);
         c.toggle(TextFormat::italic);
         QTest::keyClicks(&f, QStringLiteral("xy"));
       }},
      {"an input method's word inside a run", [](RichTextField& f, RichMessageController&) {
         caret(f, 14);
         // The composing text is empty and the word comes as the commit string, so this text
         // reaches the field with no key press.
         QInputMethodEvent commit(QString(), {});
         commit.setCommitString(QStringLiteral("слово"));
         QApplication::sendEvent(&f, &commit);
       }},
      {"typing in the second line", [](RichTextField& f, RichMessageController&) { caret(f, 25); QTest::keyClicks(&f, QStringLiteral("xyz")); }},
      {"a new line inside a run", [](RichTextField& f, RichMessageController&) { caret(f, 3); QTest::keyClick(&f, Qt::Key_Return, Qt::ShiftModifier); }},
      {"backspace joining lines", [](RichTextField& f, RichMessageController&) { caret(f, 4); QTest::keyClick(&f, Qt::Key_Backspace); }},
      {"a selection over two lines deleted", [](RichTextField& f, RichMessageController&) { caret(f, 30, 10); QTest::keyClick(&f, Qt::Key_Delete); }},
      {"a pasted text of three lines", [](RichTextField& f, RichMessageController&) { caret(f, 6); f.insertPlainText(QStringLiteral("раз\nдва\nтри")); }},
      {"bold over a selection", [](RichTextField& f, RichMessageController& c) { caret(f, 12, 2); c.toggle(TextFormat::bold); }},
      {"code over a selection", [](RichTextField& f, RichMessageController& c) { caret(f, 9, 7); c.toggle(TextFormat::code); }},
      {"undo", [](RichTextField&, RichMessageController& c) { c.undo(); }},
      {"undo again", [](RichTextField&, RichMessageController& c) { c.undo(); }},
      {"redo", [](RichTextField&, RichMessageController& c) { c.redo(); }},
      {"caret moves only", [](RichTextField& f, RichMessageController&) { caret(f, 1); QTest::keyClick(&f, Qt::Key_End); }},
      {"the night look", [](RichTextField&, RichMessageController&) { Theme::current().apply(PelkTheme::dark(), false); }},
      {"other markup loaded", [](RichTextField&, RichMessageController& c) { c.loadWire(QStringLiteral("a **b**\n__c__")); }},
      {"the same text, other marks", [](RichTextField&, RichMessageController& c) { c.loadWire(QStringLiteral("a b\nc")); }},
      {"cleared", [](RichTextField& f, RichMessageController&) { f.clear(); }},
      {"typed after clearing", [](RichTextField& f, RichMessageController&) { QTest::keyClicks(&f, QStringLiteral("more")); }},
  };
  for (const Case& k : cases) {
    k.step(field, c);
    // Work the edit has put off to the event loop is done before the comparison.
    QApplication::processEvents();
    // The text is checked before the marks: their positions mean something only when both sides
    // hold the same characters.
    EXPECT_EQ(field.toPlainText(), c.text()) << k.what;
    EXPECT_EQ(painted(field), expected(c, field)) << k.what;
  }
  // The theme is shared by the whole process, and a step above made it dark. Later tests would
  // otherwise start with the night colours.
  Theme::current().apply(PelkTheme::light(), false);
}

// A code run is drawn in the monospaced font the field asks for, once it has loaded.
TEST(RichTextField, CodeRunsTakeTheMonospacedFont) {
  RichMessageController c;
  c.loadWire(QStringLiteral("слово `код` слово"));
  RichTextField field(&c);
  field.show();
  // Gives the family of the font that really draws the character at the position, not the one its
  // format asks for. An empty answer means there are no glyphs yet, which keeps the wait below
  // going.
  const auto family = [&](int at) {
    const QList<QGlyphRun> runs = field.document()->begin().layout()->glyphRuns(at, 1);
    return runs.isEmpty() ? QString() : runs.first().rawFont().familyName();
  };
  // The text reads "слово код слово" once the markup is gone: the code word takes positions 6 to
  // 8, so 7 lies in its middle. The font may arrive after the field is shown, so the check is
  // repeated until it holds or the wait times out.
  EXPECT_TRUE(QTest::qWaitFor([&] { return family(7) == QString::fromLatin1(RichMessageController::kMonoFamily); }))
      << family(7).toStdString();
  // Plain text keeps another family. This catches the code font spreading over the whole field.
  EXPECT_NE(family(1), QString::fromLatin1(RichMessageController::kMonoFamily));
}

// The marks' formats are the field's look: a copy carries the plain text alone.
TEST(RichTextField, CopiesCarryThePlainText) {
  RichMessageController c;
  c.loadWire(QStringLiteral("**жир** и __курсив__\n[ссылка](https://example.com)"));
  RichTextField field(&c);
  field.show();
  // The selection spans both lines and includes bold, italic and link marks. The copy must keep
  // the line break but carry neither the markup nor the link's address.
  field.selectAll();
  field.copy();
  const QMimeData* copied = QGuiApplication::clipboard()->mimeData();
  ASSERT_NE(copied, nullptr);
  EXPECT_EQ(copied->text(), QStringLiteral("жир и курсив\nссылка"));
  // A rich copy would take the field's colours and fonts along into whatever program it is pasted
  // in.
  EXPECT_FALSE(copied->hasHtml());
}

// Latin and Cyrillic are drawn without the shaping engine; what needs it keeps it.
TEST(RichTextField, ShapedSpansCoverWhatTheShapingEngineMustDraw) {
  const struct {
    const char16_t* text;
    // Half-open ranges in UTF-16 units, not characters. In "a👍b" the emoji is a surrogate pair at
    // units 1 and 2, hence {1, 3}. The family is three pairs and two joiners, 3 * 2 + 2 = 8 units
    // in one span. The flag follows five units and takes two pairs, giving {5, 9}.
    QList<QPair<int, int>> spans;
  } cases[] = {
      {u"Привет, world — «ёж» № 5 €", {}},
      {u"a👍b", {{1, 3}}},
      {u"👨‍👩‍👧", {{0, 8}}},  // one family
      {u"флаг 🇷🇺!", {{5, 9}}},
      {u"1️⃣ и ❤️", {{0, 3}, {6, 8}}},  // the keycap takes its digit
      {u"й é", {{0, 2}, {3, 5}}},  // combining marks take their letter
      {u"سلام عليكم", {{0, 4}, {5, 10}}},
      {u"̆abc", {{0, 1}}},  // a mark with nothing before it
      {u"x­y", {{1, 2}}},  // the soft hyphen is drawn by the engine's rules
  };
  for (const auto& k : cases) {
    const QString text = QString::fromUtf16(k.text);
    // The whole list is compared, so an extra, missing or split span fails too. The two Arabic
    // words stay separate spans because the space between them needs no shaping.
    EXPECT_EQ(RichTextField::shapedSpans(text), k.spans) << text.toStdString();
  }
}

// A block's layout reports an empty text(): the length is given.
int glyphCount(const QTextLayout& layout, int length) {
  // Sums the glyphs over the runs, as text in several fonts or formats comes back in more than one
  // run. Shaping joins a sequence into fewer glyphs, so the total tells shaped text from unshaped.
  int n = 0;
  for (const QGlyphRun& run : layout.glyphRuns(0, length)) n += int(run.glyphIndexes().size());
  return n;
}

// Emoji sequences, combining marks and joining scripts come out as the shaping engine draws
// them, inside marks too; the test fails when the field draws them unshaped.
TEST(RichTextField, EmojiAndJoiningScriptsStayShaped) {
  RichMessageController c;
  c.loadWire(QString::fromUtf16(u"**Привет 👨‍👩‍👧** и 🇷🇺, 1️⃣ й __سلام__"));
  RichTextField field(&c);
  field.resize(600, 200);
  field.show();
  QApplication::processEvents();
  const QTextBlock block = field.document()->begin();
  // A layout without lines has no glyph runs to count.
  ASSERT_TRUE(block.layout() && block.layout()->lineCount() > 0);

  // Lays out the block's own text with the same font and marks, changing nothing but the style
  // strategy. Any difference between two results therefore comes from shaping alone. No line width
  // is set, since glyphs are counted and not placed.
  const auto laidOut = [&](QFont::StyleStrategy strategy) {
    QFont font = field.document()->defaultFont();
    font.setStyleStrategy(strategy);
    QTextLayout ref(block.text(), font);
    ref.setFormats(markRanges(block));
    ref.beginLayout();
    while (ref.createLine().isValid()) {}
    ref.endLayout();
    return glyphCount(ref, int(block.text().size()));
  };
  const int shaped = laidOut(QFont::PreferDefault);
  // If both strategies gave the same count, the comparison with the field below could not fail.
  ASSERT_LT(shaped, laidOut(QFont::PreferNoShaping)) << "the sample must need the shaping engine";
  EXPECT_EQ(glyphCount(*block.layout(), int(block.text().size())), shaped);

  // A font set later (the look changes the composer's) keeps the field's way of drawing.
  field.setFont(QFont(field.font().family(), 20));
  QApplication::processEvents();
  EXPECT_TRUE(field.document()->defaultFont().styleStrategy() & QFont::PreferNoShaping);
  // The layout is fetched from the document again, as the new font has laid the text out anew. The
  // size does not change how sequences join, so the earlier count still holds.
  EXPECT_EQ(glyphCount(*field.document()->begin().layout(), int(block.text().size())), shaped);
}


// Single colour emoji are laid out as stand-ins of the same advance and drawn over them: the
// caret and the wrapping stay where the shaping engine puts them, and each emoji shows, in
// plain, bold, underlined and code runs, selected or not.
TEST(RichTextField, ColourEmojiDrawOverStandInsOfTheirAdvance) {
  // The message is put together from parts and encoded, which places an emoji in plain text and in
  // bold, underlined and code runs without writing the markup by hand.
  QList<FormattedPart> parts;
  const auto add = [&](const char* text, std::optional<TextFormat> format) {
    FormattedPart p;
    p.text = QString::fromUtf8(text);
    if (format) p.formats.insert(*format);
    parts.append(p);
  };
  add("Привет 👍 и ", std::nullopt);
  add("жирный 🔥", TextFormat::bold);
  add(" и ", std::nullopt);
  add("линия 🎈", TextFormat::underline);
  add(" и ", std::nullopt);
  add("код 🎉", TextFormat::code);
  add(" конец 👍", std::nullopt);
  RichMessageController c;
  c.loadWire(encodeMessageParts(parts));
  RichTextField field(&c);
  field.resize(900, 200);
  field.show();
  QApplication::processEvents();
  const QTextBlock block = field.document()->begin();
  ASSERT_TRUE(block.layout() && block.layout()->lineCount() == 1);
  const QString text = block.text();

  // The same text and marks through the shaping engine, the emoji taken from the fallback font.
  QFont font = field.document()->defaultFont();
  // The field's own font prefers no shaping. The reference must not inherit that, or it would
  // measure something other than the shaping engine's advances.
  font.setStyleStrategy(QFont::PreferDefault);
  QTextLayout ref(text, font);
  ref.setFormats(markRanges(block));
  ref.beginLayout();
  // Wide enough that the reference cannot wrap either.
  ref.createLine().setLineWidth(1e6);
  ref.endLayout();

  const QList<int> emoji = [&] {
    QList<int> at;
    // These emoji are one surrogate pair each, so the high half marks the start and position + 2
    // is the caret place right after it.
    for (int i = 0; i + 1 < text.size(); ++i)
      if (text[i].isHighSurrogate()) at.append(i);
    return at;
  }();
  // Fixes the count, so that the loops below cannot pass by finding no emoji.
  ASSERT_EQ(emoji.size(), 5);
  const QTextLine line = block.layout()->lineAt(0);
  for (const int at : emoji) {
    // From the line's start (the field's lines begin after its margin).
    EXPECT_NEAR(line.cursorToX(at + 2) - line.cursorToX(0), ref.lineAt(0).cursorToX(at + 2) - ref.lineAt(0).cursorToX(0), 0.5)
        << "after the emoji at " << at;
  }
  // Agreement at the end of the line shows that the text after the last emoji has not drifted
  // either.
  EXPECT_NEAR(line.naturalTextWidth(), ref.lineAt(0).naturalTextWidth(), 0.5);

  // Each emoji's cell holds its colours; selected, also the selection's.
  const auto cell = [&](int at) {
    // Takes the space between the caret places before and after the emoji, less the first column.
    // With carets at 100 and 120, the cell covers columns 101 to 119.
    QTextCursor from(field.document()), to(field.document());
    from.setPosition(at);
    to.setPosition(at + 2);
    const QRect a = field.cursorRect(from), b = field.cursorRect(to);
    return QRect(a.left() + 1, a.top(), b.left() - a.left() - 1, a.height());
  };
  // Counts strongly coloured pixels, which black, white or grey text does not give, and those
  // exactly equal to a second colour. An invalid second colour leaves its count at zero.
  const auto colours = [](const QImage& img, const QRect& r, const QColor& also) {
    int vivid = 0, other = 0;
    for (int y = r.top(); y <= r.bottom(); ++y) {
      for (int x = r.left(); x <= r.right(); ++x) {
        const QColor px = img.pixelColor(x, y);
        if (px.hsvSaturation() > 120 && px.value() > 120) ++vivid;
        if (also.isValid() && px.rgb() == also.rgb()) ++other;
      }
    }
    return std::pair{vivid, other};
  };
  const QImage plain = field.viewport()->grab().toImage();
  for (const int at : emoji) EXPECT_GT(colours(plain, cell(at), {}).first, 20) << "emoji at " << at;
  field.selectAll();
  QApplication::processEvents();
  const QImage selected = field.viewport()->grab().toImage();
  const QColor highlight = field.palette().color(QPalette::Highlight);
  for (const int at : emoji) {
    // Both counts matter: the emoji must be drawn over the selection, and the selection must still
    // show around it.
    const auto [vivid, background] = colours(selected, cell(at), highlight);
    EXPECT_GT(vivid, 20) << "selected emoji at " << at;
    EXPECT_GT(background, 4) << "selected emoji at " << at;
  }
}

// Types each character (a surrogate pair as one) as a key with that text.
void typeText(RichTextField& f, const QString& text) {
  for (qsizetype i = 0; i < text.size(); ++i) {
    // Half a pair is not a character, so both halves go in one event. A high surrogate at the very
    // end of the text is sent alone.
    const qsizetype n = text[i].isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
    QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, text.mid(i, n));
    QApplication::sendEvent(&f, &press);
    // The loop itself adds one, so a pair moves on by two in total.
    i += n - 1;
  }
}

// What the field's window holds of its viewport, as last painted.
QImage shown(RichTextField& field) {
  // Reads the pixels already painted without asking for a new paint. Grabbing the widget would
  // draw it afresh and hide any place an edit forgot to repaint. If the store is not a QImage, the
  // result is a null image, which the caller rejects.
  const auto* store = dynamic_cast<const QImage*>(field.backingStore()->paintDevice());
  if (!store) return {};
  const qreal dpr = store->devicePixelRatio();
  // The store covers the whole window in device pixels, so the viewport's offset and size are both
  // scaled: at a ratio of 2, an offset of 3 becomes 6.
  const QRect r(field.viewport()->mapTo(&field, QPoint()) * dpr, field.viewport()->size() * dpr);
  return store->copy(r);
}

// Gathers the area of the paint events sent to the widget it is installed on, until the region is
// reset.
struct PaintedRegion : QObject {
  QRegion region;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) region += static_cast<QPaintEvent*>(e)->region();
    // The event goes on to the widget, which still paints as usual.
    return false;
  }
};

TEST(RichTextField, EditsRepaintWhatTheyChangeAndTheFieldShowsWhatAWholeRepaintWould) {
  QList<FormattedPart> parts;
  const TextFormat formats[] = {TextFormat::bold, TextFormat::italic, TextFormat::underline, TextFormat::code,
                                TextFormat::spoiler};
  for (int i = 0; i < 40; ++i) {
    FormattedPart p;
    p.text = QStringLiteral("слово%1 ").arg(i);
    // Odd words are marked, taking the five formats in turn: word 1 is bold, word 3 italic, word
    // 11 bold again. Word 17 gives 17 / 2 = 8 and 8 % 5 = 3, so the emoji put there stands in a
    // code run.
    if (i % 2) p.formats.insert(formats[i / 2 % 5]);
    if (i == 17) p.text = QStringLiteral("эмодзи 👍 ");
    parts.append(p);
  }
  FormattedPart second;
  second.text = QStringLiteral("\nвторой абзац");
  parts.append(second);
  RichMessageController c;
  c.loadWire(encodeMessageParts(parts));
  // A blinking caret would draw differently in the two pictures compared below.
  const int flash = QApplication::cursorFlashTime();
  QApplication::setCursorFlashTime(0);
  // The flash time belongs to the whole application. The guard puts it back even when an assertion
  // leaves the test early.
  const auto restore = qScopeGuard([flash] { QApplication::setCursorFlashTime(flash); });
  RichTextField field(&c);
  field.setLines(1, 30);
  field.resize(260, 420);
  field.show();
  // The code marks ask for the code font, which registers later and lays out every line again:
  // that repaint must not fall inside a measured step.
  testing::runTask(ChatFonts::ensure(ChatFont::mono));
  QApplication::processEvents();
  ASSERT_GT(field.document()->begin().layout()->lineCount(), 6);
  const int lineHeight = QFontMetrics(field.font()).height() + 2;
  PaintedRegion painted;
  field.viewport()->installEventFilter(&painted);

  // An edit with its name, and whether its repaint must stay within one line.
  struct Step {
    const char* what;
    std::function<void(RichTextField&, RichMessageController&)> step;
    bool oneLine = false;  // a key inside a line that keeps its wrap repaints that line alone
  };
  // Each step starts from the text and caret the previous one left. The caret is moved in a step
  // of its own before a measured letter, because leaving the old line repaints that one too.
  const Step steps[] = {
      {"the caret inside a word", [](RichTextField& f, RichMessageController&) { caret(f, 80); }},
      {"a letter inside a word", [](RichTextField& f, RichMessageController&) { typeText(f, QStringLiteral("ж")); }, true},
      {"the caret inside a bold run", [](RichTextField& f, RichMessageController&) { caret(f, 12); }},
      {"a letter inside a bold run", [](RichTextField& f, RichMessageController&) { typeText(f, QStringLiteral("ы")); }, true},
      {"backspace inside a line", [](RichTextField& f, RichMessageController&) { QTest::keyClick(&f, Qt::Key_Backspace); }, true},
      {"a word that wraps onto the next line", [](RichTextField& f, RichMessageController&) { caret(f, 40); typeText(f, QStringLiteral("оченьдлинноеслово")); }},
      {"backspace at the start of a line", [](RichTextField& f, RichMessageController&) {
         // Lines count from 0, so this is the third. Its start is relative to the block, which for
         // the first block is also the document position. Backspace there removes the character
         // before the wrap, so the change begins on the line above.
         const QTextLine second = f.document()->begin().layout()->lineAt(2);
         caret(f, second.textStart());
         QTest::keyClick(&f, Qt::Key_Backspace);
       }},
      {"a selection over lines deleted", [](RichTextField& f, RichMessageController&) { caret(f, 150, 60); QTest::keyClick(&f, Qt::Key_Delete); }},
      {"a letter next to the emoji", [](RichTextField& f, RichMessageController& c) { caret(f, int(c.text().indexOf(QStringLiteral("👍")))); typeText(f, QStringLiteral("я")); }},
      {"an emoji typed", [](RichTextField& f, RichMessageController&) { caret(f, 30); typeText(f, QStringLiteral("🔥")); }},
      {"bold over a selection", [](RichTextField& f, RichMessageController& c) { caret(f, 70, 20); c.toggle(TextFormat::bold); }},
      {"typing in the second paragraph", [](RichTextField& f, RichMessageController& c) { caret(f, int(c.text().size()) - 3); typeText(f, QStringLiteral("эх")); }},
      {"a pasted line break", [](RichTextField& f, RichMessageController&) { caret(f, 50); f.insertPlainText(QStringLiteral("раз\nдва")); }},
      {"a right-to-left letter", [](RichTextField& f, RichMessageController&) { caret(f, 5); typeText(f, QStringLiteral("א")); }},
      {"undo", [](RichTextField&, RichMessageController& c) { c.undo(); }},
      {"undo again", [](RichTextField&, RichMessageController& c) { c.undo(); }},
      {"a letter at the very start", [](RichTextField& f, RichMessageController&) { caret(f, 0); typeText(f, QStringLiteral("в")); }},
      {"a letter at the very end", [](RichTextField& f, RichMessageController& c) { caret(f, int(c.text().size())); typeText(f, QStringLiteral("к")); }},
  };
  for (const Step& k : steps) {
    // Paints still waiting from the previous step are delivered before the region is cleared, so
    // they are not charged to this one.
    QApplication::processEvents();
    painted.region = {};
    k.step(field, c);
    QApplication::processEvents();
    // Taken before the full repaint below, which would paint over anything the edit left stale.
    const QImage afterEdit = shown(field);
    ASSERT_FALSE(afterEdit.isNull());
    if (k.oneLine) {
      // The bounding box is measured, so two small repaints on distant lines fail as well. The
      // slack is far less than a second line.
      EXPECT_LE(painted.region.boundingRect().height(), lineHeight + 4) << k.what;
      // An empty region would pass the height limit although the typed letter was never painted.
      EXPECT_FALSE(painted.region.isEmpty()) << k.what;
    }
    // Paints the whole viewport at once, giving the picture the partial repaints must have reached
    // by themselves.
    field.viewport()->repaint();
    EXPECT_EQ(afterEdit, shown(field)) << k.what;
    EXPECT_EQ(field.toPlainText(), c.text()) << k.what;
  }
}

}  // namespace
}  // namespace pelk::test
