#pragma once
#include <QFont>
#include <QList>
#include <QString>
#include <QStringList>

namespace pelk {

// One emoji of the picker: its fully-qualified text, skin-tone variants and Russian keywords.
struct EmojiEntry {
  QString text;
  QString name;          // the Russian short name, else the English one
  QStringList keywords;  // Russian, lower case
  QStringList tones;
};

struct EmojiCategory {
  QString key;    // "smileys", "animals", ...
  QString icon;   // a representative emoji for the category bar
  QList<EmojiEntry> items;
};

// The emoji list of the system's Unicode data with Russian keywords; entries the colour font
// cannot draw as one glyph are left out.
class EmojiCatalog {
 public:
  static const EmojiCatalog& system();
  // From explicit files (tests); `drawable` decides which entries stay (none: all).
  static EmojiCatalog load(const QString& testFile, const QString& annotationsFile, bool checkFont);

  const QList<EmojiCategory>& categories() const { return _categories; }
  // Entries whose name or keywords contain every word of the query, in catalogue order.
  QList<EmojiEntry> search(const QString& query, int limit = 200) const;
  const EmojiEntry* find(const QString& text) const;
  int size() const;

 private:
  QList<EmojiCategory> _categories;
};

// Whether the colour emoji font draws a text as a single glyph.
bool emojiDrawsAsOneGlyph(const QString& text);

// The colour emoji font's family: put before the system's fallbacks, whose plain glyphs for
// some emoji (the heart, faces) would win otherwise.
QString emojiFamily();
// A font for emoji alone at a size in logical pixels: the colour font, then the interface font.
QFont emojiFont(double logicalPx);

}  // namespace pelk
