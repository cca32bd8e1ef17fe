/*
 * Turns message markup into laid-out text and paints it, with links, mentions, spoilers hidden
 * under drifting dots, and emoji drawn from separate glyphs. build() parses the markup into the
 * plain text, format ranges and clickable spans, whose offsets all index that plain text, and
 * creates a fresh QTextLayout. Lines are then broken for a width, either in one go or in slices
 * under a deadline. Painting, hit testing, cursor placement and selection all read the resulting
 * lines, so a width must be laid out before they give useful answers. Changes of text or look and
 * the revealing of spoilers go back through build(), which breaks the lines again if a width is
 * already known.
 */
#include "chat/message_text.h"

#include <QHash>
#include <QImage>
#include <QPixmap>
#include <QTextLine>
#include <cmath>
#include <numbers>
#include <random>

#include "appearance/chat_fonts.h"
#include "chat/emoji_stand_ins.h"
#include "emoji/emoji_catalog.h"
#include "state/mentions.h"

namespace pelk {

namespace {

constexpr double kTile = 40;  // logical side of the dots tile
constexpr int kTileScale = 2;  // the tile is drawn at twice its logical size
// The code font, then monospaced families for a machine where it is not (yet) registered.
const QStringList kCodeFamilies{QStringLiteral("JetBrains Mono"), QStringLiteral("DejaVu Sans Mono"),
                                QStringLiteral("monospace")};

// Decides whether the next part begins at a word start, which build() needs to accept a mention at
// its very beginning.
bool endsWithSpace(const QString& s) {
  if (s.isEmpty()) return false;
  const QChar c = s.back();
  return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r');
}

// 150 white dots of varied opacity and radius, from a generator seeded with 3.
const QImage& noiseTile() {
  static const QImage tile = [] {
    const int side = int(kTile) * kTileScale;
    QImage img(side, side, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    std::mt19937 gen(3);
    // The generator yields 32-bit values, so dividing by 2^32 gives a number from 0 up to but not
    // including 1. The order of the calls below fixes the pattern.
    const auto u = [&gen] { return double(gen()) / 4294967296.0; };
    for (int i = 0; i < 150; ++i) {
      const double opacity = 0.35 + 0.65 * u();
      const double x = kTile * u(), y = kTile * u();
      const double r = 0.45 + 0.7 * u();
      p.setBrush(QColor(255, 255, 255, qRound(255 * opacity)));
      p.drawEllipse(QPointF(x, y) * kTileScale, r * kTileScale, r * kTileScale);
    }
    return img;
  }();
  return tile;
}

// Returns a reference into the cache, valid only until a later call inserts or clears; dust()
// copies it into a brush at once. The cache is emptied when a new colour arrives and it already
// holds more than 32.
const QPixmap& tintedTile(const QColor& color) {
  static QHash<QRgb, QPixmap> cache;
  const QRgb key = color.rgba();
  auto it = cache.find(key);
  if (it != cache.end()) return *it;
  if (cache.size() > 32) cache.clear();
  QImage img = noiseTile();
  QPainter p(&img);
  // SourceIn keeps each dot's opacity, multiplied by the colour's own alpha, and replaces only its
  // white.
  p.setCompositionMode(QPainter::CompositionMode_SourceIn);
  p.fillRect(img.rect(), color);
  p.end();
  return *cache.insert(key, QPixmap::fromImage(img));
}

// Breaking anywhere as a fallback keeps a long unbroken word, such as an address, inside the given
// width.
QTextOption textOption() {
  QTextOption opt;
  opt.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  opt.setUseDesignMetrics(true);
  return opt;
}

}  // namespace

QString spoilerAccessibleName() { return QStringLiteral("Скрытый текст, нажмите, чтобы открыть"); }

// As phase runs from 0 to 1 the pattern moves sideways by exactly one tile and along one full sine
// vertically, so the loop has no jump. At scale 1 and phase 0.25 the shift is 10 right and 5 down.
// The translation is set before the scaling so that it stays in logical pixels, and dividing by
// kTileScale undoes the tile's double resolution.
QBrush MessageText::dust(const QColor& color, double phase, double scale) {
  QBrush brush(tintedTile(color));
  QTransform t;
  t.translate(kTile * scale * phase, 5 * scale * std::sin(2 * std::numbers::pi * phase));
  t.scale(scale / kTileScale, scale / kTileScale);
  brush.setTransform(t);
  return brush;
}

MessageText::MessageText(const QString& markup, const TextLook& look) : _markup(markup), _look(look) { build(); }

void MessageText::setText(const QString& markup) {
  // The same markup again changes nothing, so revealed spoilers and the selection survive a
  // repeated update; new markup hides and clears them.
  if (markup == _markup && _layout) return;
  _markup = markup;
  _revealed = false;
  _selStart = _selEnd = 0;
  build();
}

void MessageText::setLook(const TextLook& look) {
  // A font registered since the last build (the code font) needs a new layout.
  if (look == _look && _layout && _fonts == ChatFonts::generation()) return;
  // The selection and the revealed state are kept, since the plain text, and so every offset,
  // depends on the markup alone.
  _look = look;
  build();
}

void MessageText::setIsMention(std::function<bool(const QString&)> isMention) {
  _isMention = std::move(isMention);
  build();
}

QTextCharFormat MessageText::formatOf(const FormattedPart& part) const {
  QTextCharFormat f;
  const TextFormats& fm = part.formats;
  f.setFontWeight(fm.contains(TextFormat::bold) ? QFont::Bold : QFont::Normal);
  f.setFontItalic(_look.italic || fm.contains(TextFormat::italic));
  f.setFontUnderline(fm.contains(TextFormat::underline));
  f.setFontStrikeOut(fm.contains(TextFormat::strike));
  // Code is the only case that sets font families here, and standInEmoji relies on that property
  // to leave code runs alone.
  if (fm.contains(TextFormat::code)) {
    f.setFontFamilies(kCodeFamilies);
    f.setFontFixedPitch(true);
  }
  f.setForeground(_look.color);
  return f;
}

void MessageText::build() {
  const QList<FormattedPart> parts = parseMessageText(_markup);
  _plain.clear();
  _spans.clear();
  _formats.clear();
  _spoilers = 0;
  _code = false;
  _fonts = ChatFonts::generation();
  bool atWordStart = true;
  // Drops empty ranges, so callers can pass the gap between two links without checking whether
  // there is one.
  const auto add = [this](qsizetype start, qsizetype length, const QTextCharFormat& f) {
    if (length > 0) _formats.append(QTextLayout::FormatRange{int(start), int(length), f});
  };
  for (const FormattedPart& part : parts) {
    const qsizetype off = _plain.size();
    const qsizetype len = part.text.size();
    _plain += part.text;
    QTextCharFormat base = formatOf(part);
    const bool spoiler = part.formats.contains(TextFormat::spoiler);
    _code = _code || part.code();
    if (spoiler) ++_spoilers;
    if (spoiler && !_revealed) {
      // Laid out at full size but not drawn: the dots cover it.
      base.setForeground(Qt::transparent);
      base.setFontUnderline(false);
      base.setFontStrikeOut(false);
      add(off, len, base);
      // A hidden spoiler becomes a single span with no links or mentions found inside, so a hit on
      // it gives away no target.
      if (len > 0) _spans.append(Span{off, len, Kind::spoiler, {}, false, true});
    } else {
      if (spoiler) {
        QColor mark = _look.color;
        mark.setAlphaF(0.07f);
        base.setBackground(mark);
      }
      // Code is taken literally: no links or mentions are searched for in it.
      if (part.code()) {
        add(off, len, base);
      } else if (part.url) {
        QTextCharFormat f = base;
        f.setForeground(_look.link);
        f.setFontUnderline(true);
        add(off, len, f);
        // The first flag marks a link written in markup, whose visible text may differ from its
        // target; hitAt uses it to report such links as masked.
        if (len > 0) _spans.append(Span{off, len, Kind::link, *part.url, true, false});
      } else {
        QTextCharFormat linkF = base;
        linkF.setForeground(_look.link);
        // Covers the whole stretch from..to with either the base or the link format, leaving no
        // gaps. Link positions are relative to the piece: with off 10, from 5 and a link at 3 of
        // length 8, the span starts at 18 in the plain text and the next gap begins at 11 in the
        // piece.
        const auto withLinks = [&](qsizetype from, qsizetype to) {
          if (to <= from) return;
          const QString piece = part.text.mid(from, to - from);
          qsizetype at = 0, prevEnd = 0;
          for (const BareLink& l : findLinks(piece)) {
            // Skips a link that overlaps the previous one or runs past the piece, which keeps
            // spans ascending and separate.
            if (l.start < prevEnd || l.start + l.length > piece.size()) continue;
            add(off + from + at, l.start - at, base);
            add(off + from + l.start, l.length, linkF);
            _spans.append(Span{off + from + l.start, l.length, Kind::link, l.url, false, false});
            at = prevEnd = l.start + l.length;
          }
          add(off + from + at, piece.size() - at, base);
        };
        QTextCharFormat mentionF = linkF;
        mentionF.setFontWeight(QFont::DemiBold);
        // Mentions divide the part first and bare links are sought only in the gaps between them,
        // so the two kinds of span never overlap.
        qsizetype pos = 0;
        for (const Mention& m : findMentionsInPart(part.text, atWordStart)) {
          if (m.start < pos || m.start + m.length > len) continue;
          // A mention glued to the previous run would continue that run's word.
          if (!atWordStart && m.start == 0) continue;
          withLinks(pos, m.start);
          add(off + m.start, m.length, mentionF);
          _spans.append(Span{off + m.start, m.length, Kind::mention, m.username, false, false});
          pos = m.start + m.length;
        }
        withLinks(pos, len);
      }
    }
    // An empty part leaves the flag as it was. After a part "hi" a bold "@bob" is not a mention,
    // while after "hi " it can be.
    if (!part.text.isEmpty()) atWordStart = endsWithSpace(part.text);
  }
  if (_code) ChatFonts::request(ChatFont::mono);
  QFont font;
  font.setFamilies({_look.family.isEmpty() ? QStringLiteral("Roboto") : _look.family, emojiFamily()});
  // QFont rejects a pixel size of zero or less, hence the minimum of 1.
  font.setPixelSize(std::max(1, qRound(_look.pixelSize)));
  font.setItalic(_look.italic);
  // Has to run before setFormats, because it may replace _formats.
  standInEmoji(font);
  // The old layout is about to be discarded, possibly halfway through its lines; without this,
  // beginLines would call endLayout on a new layout that was never begun.
  _open = false;
  _layout = std::make_unique<QTextLayout>(_plain, font);
  _layout->setCacheEnabled(true);
  _layout->setTextOption(textOption());
  _layout->setFormats(_formats);
  // A negative width means no width has been asked for yet, so line breaking waits for the first
  // layout call.
  if (_width >= 0) relayout();
}

void MessageText::standInEmoji(const QFont& font) {
  _emoji.clear();
  if (_look.italic) return;
  EmojiStandIns& shapes = EmojiStandIns::of(font);
  const QList<qsizetype> cuts = EmojiStandIns::cuts(_plain);
  // Plain runs only: other weights, slants, lines, code and hidden spoilers keep the text's own
  // shaping.
  const auto plainRun = [](const QTextCharFormat& f) {
    return f.fontWeight() == QFont::Normal && !f.fontItalic() && !f.fontUnderline() && !f.fontStrikeOut() &&
           !f.hasProperty(QTextFormat::FontFamilies) && f.foreground().color().alpha() > 0;
  };
  QList<QTextLayout::FormatRange> out;
  out.reserve(_formats.size());
  // Moves only forward across all the ranges, which works because build() appends formats in
  // ascending order.
  qsizetype cut = 0;
  int parity = 0;
  for (const QTextLayout::FormatRange& range : _formats) {
    const qsizetype end = range.start + range.length;
    qsizetype from = range.start;
    if (plainRun(range.format)) {
      while (cut + 1 < cuts.size() && cuts[cut + 1] <= range.start) ++cut;
      for (; cut + 1 < cuts.size() && cuts[cut + 1] <= end; ++cut) {
        const qsizetype s = cuts[cut], e = cuts[cut + 1];
        // A cluster that starts before this range is shared with the previous one and keeps its
        // ordinary shaping.
        if (s < range.start || !shapes.drawsAsEmoji(QStringView(_plain).mid(s, e - s))) continue;
        const EmojiStandIns::Unit* unit = nullptr;
        QTextCharFormat standIn = shapes.standIn(_plain.mid(s, e - s), range.format, &unit);
        // Neighbours differ, so that each stand-in stays an item of its own.
        standIn.setProperty(QTextFormat::UserProperty, parity++ & 1);
        if (s > from) out.append(QTextLayout::FormatRange{int(from), int(s - from), range.format});
        out.append(QTextLayout::FormatRange{int(s), int(e - s), standIn});
        _emoji.append(Emoji{s, unit->glyphs});
        from = e;
      }
    }
    if (end > from) out.append(QTextLayout::FormatRange{int(from), int(end - from), range.format});
  }
  // When nothing was replaced the original ranges stay as build() made them.
  if (!_emoji.isEmpty()) _formats = std::move(out);
}

void MessageText::paintEmoji(QPainter& p, const QRectF& clip) const {
  // Emoji are stored in text order, so the line index only ever advances and one pass over the
  // lines is enough.
  int i = 0;
  for (const Emoji& e : _emoji) {
    while (i + 1 < _layout->lineCount() && _layout->lineAt(i + 1).textStart() <= e.start) ++i;
    const QTextLine line = _layout->lineAt(i);
    if (clip.isValid() && (line.y() > clip.bottom() || line.y() + line.height() < clip.top())) continue;
    // Aligns baselines: with the line at 20, its ascent 15 and the glyph ascent 14, the glyph
    // layout is drawn at 21.
    e.glyphs->layout.draw(&p, QPointF(line.cursorToX(int(e.start)), line.y() + line.ascent() - e.glyphs->ascent));
  }
}

QSizeF MessageText::layout(double maxWidth) {
  layoutSome(maxWidth, QDeadlineTimer(QDeadlineTimer::Forever));
  return _size;
}

// Returns true once the layout is complete. Calling again with the same width resumes where the
// deadline struck, and another width starts over. Until it returns true, _size still holds the
// result of the previous finished layout.
bool MessageText::layoutSome(double maxWidth, QDeadlineTimer until) {
  if (!_layout) return true;
  if (maxWidth == _width && !_open) return true;
  if (maxWidth != _width || !_open) {
    _width = maxWidth;
    beginLines();
  }
  return continueLayout(until);
}

void MessageText::relayout() {
  beginLines();
  continueLayout(QDeadlineTimer(QDeadlineTimer::Forever));
}

void MessageText::beginLines() {
  // A layout left open by an expired deadline must be ended before beginLayout may be called
  // again.
  if (_open) _layout->endLayout();
  _lineStep = _look.pixelSize * _look.lineHeight;
  _laidY = _widest = _lastLine = 0;
  _layout->beginLayout();
  _open = true;
}

bool MessageText::continueLayout(const QDeadlineTimer& until) {
  for (QTextLine line = _layout->createLine(); line.isValid(); line = _layout->createLine()) {
    line.setLineWidth(std::max(1.0, _width));
    // Centres each line in a step of at least the look's line height: a 16 px line in a 20 px step
    // sits 2 px down and the next step starts 20 px lower. A taller line widens its own step.
    const double h = std::max(_lineStep, line.height());
    line.setPosition(QPointF(0, _laidY + (h - line.height()) / 2));
    _laidY += h;
    _lastLine = line.naturalTextWidth();
    _widest = std::max(_widest, _lastLine);
    // Checked after placing a line, so even an expired deadline makes progress of one line
    // whenever one remains.
    if (until.hasExpired()) return false;
  }
  _layout->endLayout();
  _open = false;
  double y = _laidY, widest = _widest;
  if (_look.trailing.width() > 0) {
    const double tw = _look.trailing.width();
    if (_lastLine + tw <= _width + 0.01) {
      widest = std::max(widest, _lastLine + tw);
    } else {
      // The trailing box does not fit after the last line: it takes a line of its own.
      y += _lineStep;
      widest = std::max(widest, tw);
    }
  }
  // The width shrinks to the content and is capped at the available width, unless the trailing box
  // alone is wider.
  _size = QSizeF(std::ceil(std::min(widest, std::max(_width, _look.trailing.width()))), std::ceil(y));
  return true;
}

int MessageText::lineCount() const { return _layout ? _layout->lineCount() : 0; }

void MessageText::paint(QPainter& p, QPointF at, double phase) const {
  paintDust(p, at, phase);
  paintText(p, at);
}

void MessageText::paintDust(QPainter& p, QPointF at, double phase) const {
  if (!_layout || _width < 0 || !hidden()) return;
  p.save();
  p.translate(at);
  // Dots grow with the text: scale 1 at 15.5 px, 2 at 31 px. The painter is already moved to the
  // text's origin, so the pattern runs on unbroken across the rectangles of all spoilers.
  const QBrush brush = dust(_look.color, phase, _look.pixelSize / 15.5);
  for (const Span& s : _spans) {
    if (s.kind != Kind::spoiler) continue;
    for (const QRectF& r : rectsOf(s.start, s.length)) p.fillRect(r, brush);
  }
  p.restore();
}

void MessageText::paintText(QPainter& p, QPointF at, const QRectF& clip) const {
  if (!_layout || _width < 0) return;
  p.save();
  p.translate(at);
  QList<QTextLayout::FormatRange> selections;
  if (hasSelection()) {
    QTextCharFormat sel;
    QColor c = _look.link;
    c.setAlphaF(0.28f);
    sel.setBackground(c);
    selections.append(QTextLayout::FormatRange{int(_selStart), int(_selEnd - _selStart), sel});
  }
  // A line's ink (accents, emoji) may reach past its box: a line step of slack either side.
  const QRectF local = clip.isValid() ? clip.translated(-at).adjusted(0, -_lineStep, 0, _lineStep) : QRectF();
  _layout->draw(&p, QPointF(0, 0), selections, local);
  if (!_emoji.isEmpty()) {
    // A QTextLayout draws text that has no foreground format of its own in the painter's pen.
    p.setPen(_look.color);
    paintEmoji(p, local);
  }
  p.restore();
}

// Gives one rectangle per line touched, each as high as the full line step, so those on successive
// lines meet without gaps. In right-to-left text the end lies left of the start, hence the min and
// abs.
QList<QRectF> MessageText::rectsOf(qsizetype start, qsizetype length) const {
  QList<QRectF> out;
  if (!_layout || length <= 0) return out;
  const qsizetype end = start + length;
  for (int i = 0; i < _layout->lineCount(); ++i) {
    const QTextLine line = _layout->lineAt(i);
    const qsizetype ls = line.textStart(), le = ls + line.textLength();
    const qsizetype s = std::max(start, ls), e = std::min(end, le);
    if (s >= e) continue;
    const double x1 = line.cursorToX(int(s)), x2 = line.cursorToX(int(e));
    const double h = std::max(_lineStep, line.height());
    const double top = line.y() - (h - line.height()) / 2;
    out.append(QRectF(std::min(x1, x2), top, std::abs(x2 - x1), h));
  }
  return out;
}

MessageText::Hit MessageText::hitAt(QPointF local) const {
  for (const Span& s : _spans) {
    bool inside = false;
    for (const QRectF& r : rectsOf(s.start, s.length)) inside = inside || r.contains(local);
    if (!inside) continue;
    // A mention that the predicate does not confirm, or that has no predicate to ask, acts as
    // plain text but still reports where it starts.
    if (s.kind == Kind::mention && !(_isMention && _isMention(s.target))) return Hit{Kind::plain, {}, s.start};
    // Masked means the visible text of a markup link is not its target, as with the word "here"
    // over an address; surrounding spaces are ignored.
    const bool masked = s.kind == Kind::link && s.markup && _plain.mid(s.start, s.length).trimmed() != s.target;
    return Hit{s.kind, s.target, s.start, masked};
  }
  return {};
}

// Opens all spoilers of the message together. The rebuild is needed because links and mentions
// inside them get spans only once revealed.
void MessageText::reveal() {
  if (_revealed || !_spoilers) return;
  _revealed = true;
  build();
}

// Relies on spans being in text order: it copies the text between hidden spoilers and puts the
// spoken phrase in place of each.
QString MessageText::accessibleText() const {
  if (!hidden()) return _plain;
  QString out;
  qsizetype at = 0;
  for (const Span& s : _spans) {
    if (s.kind != Kind::spoiler) continue;
    out += _plain.mid(at, s.start - at) + spoilerAccessibleName();
    at = s.start + s.length;
  }
  return out + _plain.mid(at);
}

qsizetype MessageText::cursorAt(QPointF local) const {
  if (!_layout || _layout->lineCount() == 0) return 0;
  for (int i = 0; i < _layout->lineCount(); ++i) {
    const QTextLine line = _layout->lineAt(i);
    const double h = std::max(_lineStep, line.height());
    const double bottom = line.y() - (h - line.height()) / 2 + h;
    // Only the bottom edge is compared, so a point above the text lands in the first line and one
    // below it in the last. With 20 px steps, y = 25 falls in the second line.
    if (local.y() < bottom || i + 1 == _layout->lineCount()) return line.xToCursor(local.x());
  }
  return _plain.size();
}

// Accepts a drag in either direction: anchor 8 and position 3 select 3–8, or 3–5 if the text is
// only 5 long.
void MessageText::select(qsizetype anchor, qsizetype position) {
  _selStart = std::clamp<qsizetype>(std::min(anchor, position), 0, _plain.size());
  _selEnd = std::clamp<qsizetype>(std::max(anchor, position), 0, _plain.size());
}

QString MessageText::selectedText() const {
  if (!hasSelection()) return {};
  if (!hidden()) return _plain.mid(_selStart, _selEnd - _selStart);
  // Hidden spoilers are not given away by a selection.
  QString out;
  // Each hidden UTF-16 unit becomes one bullet, so the length is kept: selecting 3–8 over a
  // spoiler at 5–7 gives two characters, two bullets and one character.
  for (qsizetype i = _selStart; i < _selEnd; ++i) {
    bool covered = false;
    for (const Span& s : _spans) covered = covered || (s.kind == Kind::spoiler && i >= s.start && i < s.start + s.length);
    out += covered ? QChar(0x2022) : _plain[i];
  }
  return out;
}

}  // namespace pelk
