#pragma once
#include <QFont>
#include <QHash>
#include <QList>
#include <QRawFont>
#include <QString>
#include <QTextCharFormat>
#include <QTextLayout>
#include <memory>

namespace pelk {

// A colour emoji shaped once in a text's font, drawn over its stand-in.
struct EmojiGlyphs {
  QTextLayout layout;
  double ascent = 0;
  EmojiGlyphs(const QString& text, const QFont& font) : layout(text, font) {}
};

// What the colour emoji of a text need, per font: which characters the text's families and the
// colour font have, and each emoji shaped once. A colour font's glyphs are compressed pictures
// that the font engine decodes again for their advance at every layout (about half a
// millisecond an emoji), so texts lay out with stand-ins of the same advance and draw the kept
// emoji over them.
class EmojiStandIns {
 public:
  static EmojiStandIns& of(const QFont& font);
  explicit EmojiStandIns(const QFont& font);

  // Whether the colour font draws a unit (a grapheme, or a pair of regional indicators) in a
  // text of this font: its first character is missing from the font's families before it.
  bool drawsAsEmoji(QStringView unit) const;

  struct Unit {
    std::shared_ptr<const EmojiGlyphs> glyphs;
    double spacing = 0;  // the stand-in's letter spacing
  };
  // `format` (the run's own) turned into the stand-in of `text`: the first family alone, no
  // fallback and no colour, so that each character shapes to that font's box for a missing
  // glyph, cheap to lay out; its letter spacing makes up the emoji's advance.
  QTextCharFormat standIn(const QString& text, const QTextCharFormat& format, const Unit** unit = nullptr);

  // Where the units of a text start, and its end: graphemes, but regional indicators in pairs
  // from the first of a row (one flag each), however the graphemes group them.
  static QList<qsizetype> cuts(const QString& text);

 private:
  QFont _font;
  QList<QRawFont> _families;
  QRawFont _colour;
  QHash<QString, Unit> _units;
};

}  // namespace pelk
