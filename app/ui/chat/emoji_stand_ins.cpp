#include "chat/emoji_stand_ins.h"

#include <QTextBoundaryFinder>
#include <QTextLine>
#include <cmath>

#include "appearance/chat_fonts.h"
#include "emoji/emoji_catalog.h"

namespace pelk {

namespace {

QTextOption textOption() {
  QTextOption opt;
  opt.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  opt.setUseDesignMetrics(true);
  return opt;
}

// Gives 0 for an empty unit, and a lone surrogate's own value.
char32_t firstCodePoint(QStringView s) {
  if (s.size() > 1 && s[0].isHighSurrogate() && s[1].isLowSurrogate()) return QChar::surrogateToUcs4(s[0], s[1]);
  return s.isEmpty() ? 0 : s[0].unicode();
}

bool regionalIndicator(QStringView s) {
  const char32_t c = firstCodePoint(s);
  return c >= 0x1F1E6 && c <= 0x1F1FF;
}

// The natural width of a text in one line, with `format` over all of it.
double widthOf(const QString& text, const QFont& font, const QTextCharFormat& format) {
  QTextLayout layout(text, font);
  layout.setTextOption(textOption());
  layout.setFormats({QTextLayout::FormatRange{0, int(text.size()), format}});
  layout.beginLayout();
  QTextLine line = layout.createLine();
  // Wide enough that nothing wraps, so the natural width is that of the whole text.
  line.setLineWidth(1e6);
  layout.endLayout();
  return line.naturalTextWidth();
}

}  // namespace

EmojiStandIns& EmojiStandIns::of(const QFont& font) {
  static QHash<QString, std::shared_ptr<EmojiStandIns>> all;
  // A font registered later (the code font) changes what the families hold.
  const QString key = font.families().join(QLatin1Char(',')) + QLatin1Char('/') + font.key() + QLatin1Char('/') +
                      QString::number(ChatFonts::generation());
  auto it = all.find(key);
  if (it == all.end()) {
    // Clearing destroys the instances, so a reference from an earlier call must not be kept across
    // a call for another font.
    if (all.size() > 32) all.clear();
    it = all.insert(key, std::make_shared<EmojiStandIns>(font));
  }
  return **it;
}

EmojiStandIns::EmojiStandIns(const QFont& font) : _font(font) {
  for (const QString& family : font.families()) {
    // Only families ahead of the emoji font can take a character from it. If it comes first, the
    // list stays empty and drawsAsEmoji says no to everything.
    if (family == emojiFamily()) break;
    QFont f(font);
    f.setFamilies({family});
    _families.append(QRawFont::fromFont(f));
  }
  QFont colour(emojiFamily());
  // Qt reports a pixel size of -1 for a font set in points.
  if (font.pixelSize() > 0) colour.setPixelSize(font.pixelSize());
  else colour.setPointSizeF(font.pointSizeF());
  _colour = QRawFont::fromFont(colour);
}

bool EmojiStandIns::drawsAsEmoji(QStringView unit) const {
  const char32_t c = firstCodePoint(unit);
  if (_families.isEmpty() || !_colour.isValid() || !_colour.supportsCharacter(c)) return false;
  // One earlier family with the character is enough for a no. A keycap unit starts with its digit,
  // so a text font with digits keeps it as text.
  for (const QRawFont& f : _families) {
    if (!f.isValid() || f.supportsCharacter(c)) return false;
  }
  return true;
}

// Needs a font with at least one family, which a yes from drawsAsEmoji ensures. The pointer put in
// out leads into the cache and lasts only until a later call adds or clears entries; the glyphs
// are shared and may be kept.
QTextCharFormat EmojiStandIns::standIn(const QString& text, const QTextCharFormat& format, const Unit** out) {
  QTextCharFormat f = format;
  f.setForeground(Qt::transparent);
  f.setFontFamilies(QStringList{_font.families().first()});
  f.setFontStyleStrategy(QFont::NoFontMerging);
  f.setFontLetterSpacingType(QFont::AbsoluteSpacing);
  auto it = _units.find(text);
  if (it == _units.end()) {
    if (_units.size() > 4096) _units.clear();
    auto glyphs = std::make_shared<EmojiGlyphs>(text, _font);
    glyphs->layout.setCacheEnabled(true);
    glyphs->layout.setTextOption(textOption());
    glyphs->layout.beginLayout();
    QTextLine line = glyphs->layout.createLine();
    line.setLineWidth(1e6);
    glyphs->layout.endLayout();
    glyphs->ascent = line.ascent();
    // Letter spacing is added once per cluster the stand-in shapes to.
    f.setFontLetterSpacing(0);
    const double bare = widthOf(text, _font, f);
    f.setFontLetterSpacing(1);
    const double clusters = std::max(1.0, std::round(widthOf(text, _font, f) - bare));
    it = _units.insert(text, Unit{std::move(glyphs), (line.naturalTextWidth() - bare) / clusters});
  }
  f.setFontLetterSpacing(it->spacing);
  if (out) *out = &*it;
  return f;
}

// The last entry is always the end of what has been read. An empty text gives just 0.
QList<qsizetype> EmojiStandIns::cuts(const QString& text) {
  QList<qsizetype> cuts{0};
  bool lone = false;  // the last unit is a regional indicator waiting for its pair
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
  for (qsizetype at = graphemes.toNextBoundary(); at > 0; at = graphemes.toNextBoundary()) {
    const qsizetype from = cuts.back();
    // An indicator takes two UTF-16 units, so a grapheme of odd length cannot consist of them
    // alone.
    bool indicators = (at - from) % 2 == 0;
    for (qsizetype i = from; indicators && i < at; i += 2) indicators = regionalIndicator(QStringView(text).mid(i, 2));
    if (!indicators) {
      cuts.append(at);
      lone = false;
      continue;
    }
    for (qsizetype i = from; i < at; i += 2) {
      // The second of a pair moves the last cut instead of adding one. Three indicators in a row
      // go {0, 2}, {0, 4}, {0, 4, 6}: one flag and one left over.
      if (lone) cuts.back() = i + 2;
      else cuts.append(i + 2);
      lone = !lone;
    }
  }
  return cuts;
}

}  // namespace pelk
