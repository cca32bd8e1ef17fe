/*
 * Builds the emoji list from the system's Unicode test file and Russian CLDR annotations, and
 * answers searches and lookups on it. load() reads the annotations into hashes first, then walks
 * the test file line by line, so that each entry can take its name and keywords as it is added. A
 * font check can drop sequences that don't draw as one glyph. system() keeps one shared catalogue
 * for the whole run.
 */
#include "emoji/emoji_catalog.h"

#include <QFile>
#include <QFont>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QTextLayout>
#include <QXmlStreamReader>
#include <algorithm>

#include "theme/theme.h"

namespace pelk {

namespace {

const QString kTestFile = QStringLiteral("/usr/share/unicode/emoji/emoji-test.txt");
const QString kAnnotations = QStringLiteral("/usr/share/unicode/cldr/common/annotations/ru.xml");

// Maps a group heading of the test file to a category key and icon. Groups with the same key merge
// into one category, and a group not in the table is skipped with its emoji.
struct GroupKey {
  const char* group;
  const char* key;
  const char* icon;
};
// Unicode groups in the picker's order (people join the smileys; components are left out).
const GroupKey kGroups[] = {
    {"Smileys & Emotion", "smileys", "😀"}, {"People & Body", "smileys", "😀"},  {"Animals & Nature", "animals", "🐾"},
    {"Food & Drink", "food", "🍔"},         {"Activities", "activities", "⚽"}, {"Travel & Places", "travel", "🏙️"},
    {"Objects", "objects", "💡"},           {"Symbols", "symbols", "🔣"},       {"Flags", "flags", "🏁"},
};

bool isTone(uint cp) { return cp >= 0x1F3FB && cp <= 0x1F3FF; }

// Works on code points, not QChars, because a tone takes two UTF-16 units and has to be removed as
// a pair.
QString withoutTones(const QString& s) {
  QString out;
  for (uint cp : s.toUcs4())
    if (!isTone(cp)) out += QString::fromUcs4(reinterpret_cast<const char32_t*>(&cp), 1);
  return out;
}

QString withoutSelectors(QString s) { return s.remove(QChar(0xFE0F)); }

}  // namespace

QString emojiFamily() { return QStringLiteral("Noto Color Emoji"); }

QFont emojiFont(double logicalPx) {
  const Theme& t = Theme::current();
  QFont f = t.font(logicalPx);
  f.setFamilies({emojiFamily(), f.family()});
  // The floor of 1 matters at small scales, since Qt rejects a pixel size of zero.
  f.setPixelSize(std::max(1, t.px(logicalPx)));
  return f;
}

// Shapes the text and counts the distinct horizontal positions of its visible glyphs. A joined
// sequence the font doesn't know falls apart: glyphs at 0 and 33 in a width of 66 give two cells,
// so the result is false. Empty text gives no cell and is false as well.
bool emojiDrawsAsOneGlyph(const QString& text) {
  static const QFont font = [] {
    QFont f(emojiFamily());
    f.setPixelSize(28);
    return f;
  }();
  QTextLayout layout(text, font);
  layout.beginLayout();
  QTextLine line = layout.createLine();
  layout.endLayout();
  // A variation selector shapes to a zero-width glyph of a fallback font: only glyphs that take
  // room count.
  const double width = line.naturalTextWidth();
  QSet<int> cells;
  for (const QGlyphRun& run : layout.glyphRuns()) {
    const QList<quint32> glyphs = run.glyphIndexes();
    const QList<QPointF> positions = run.positions();
    for (int i = 0; i < glyphs.size(); ++i) {
      if (glyphs[i] == 0) return false;  // a missing glyph
      // Positions are compared in tenths of a pixel, so layers drawn on the same spot count once.
      // A zero-width glyph at the very end, at 33 in a width of 33, fails the test and is ignored.
      if (positions[i].x() < width - 0.5) cells.insert(qRound(positions[i].x() * 10));
    }
  }
  return cells.size() == 1;
}

EmojiCatalog EmojiCatalog::load(const QString& testFile, const QString& annotationsFile, bool checkFont) {
  // Russian names and keywords by emoji without variation selectors.
  QHash<QString, QStringList> keywords;
  QHash<QString, QString> names;
  QFile ann(annotationsFile);
  // The annotations are optional: without them, names fall back to the English ones in the test
  // file and the keywords stay empty.
  if (ann.open(QIODevice::ReadOnly)) {
    QXmlStreamReader xml(&ann);
    while (!xml.atEnd()) {
      if (xml.readNext() != QXmlStreamReader::StartElement || xml.name() != QLatin1String("annotation")) continue;
      const QString cp = withoutSelectors(xml.attributes().value(QLatin1String("cp")).toString());
      const bool tts = xml.attributes().value(QLatin1String("type")) == QLatin1String("tts");
      const QString body = xml.readElementText().toLower();
      if (tts) names.insert(cp, body);
      else
        for (const QString& k : body.split(QLatin1Char('|'))) keywords[cp].append(k.trimmed());
    }
  }

  EmojiCatalog out;
  QFile file(testFile);
  // Without the test file the catalogue is empty, and its callers get no categories or matches.
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return out;
  // Accepts only fully-qualified lines, so shorter spellings of the same emoji don't become
  // duplicates. The first capture holds the code points in hex, the second the English name.
  static const QRegularExpression line(QStringLiteral("^([0-9A-F ]+);\\s*fully-qualified\\s*#\\s*\\S+\\s+E[0-9.]+\\s+(.*)$"));
  EmojiCategory* current = nullptr;
  // Holds indexes instead of pointers, because the lists still grow and may move their elements.
  QHash<QString, QPair<int, int>> byText;  // base text → (category, index)
  while (!file.atEnd()) {
    const QString l = QString::fromUtf8(file.readLine()).trimmed();
    if (l.startsWith(QLatin1String("# group:"))) {
      const QString group = l.mid(8).trimmed();
      // Reset before the lookup, so lines of an unlisted group are skipped. It also means no old
      // pointer survives the append below, which may move the categories.
      current = nullptr;
      for (const GroupKey& g : kGroups) {
        if (group != QLatin1String(g.group)) continue;
        const QString key = QLatin1String(g.key);
        auto it = std::find_if(out._categories.begin(), out._categories.end(), [&](const EmojiCategory& c) { return c.key == key; });
        if (it == out._categories.end()) {
          out._categories.append(EmojiCategory{key, QString::fromUtf8(g.icon), {}});
          it = out._categories.end() - 1;
        }
        current = &*it;
      }
      continue;
    }
    if (!current) continue;
    const auto m = line.match(l);
    if (!m.hasMatch()) continue;
    QString text;
    for (const QString& hex : m.captured(1).split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
      const char32_t cp = char32_t(hex.toUInt(nullptr, 16));
      text += QString::fromUcs4(&cp, 1);
    }
    if (checkFont && !emojiDrawsAsOneGlyph(text)) continue;
    const QString base = withoutTones(text);
    if (base != text) {
      // A toned variant joins its base.
      const auto it = byText.find(base);
      // A toned text never becomes an entry of its own. If its base is not stored yet, or was
      // dropped by the font check, the variant is dropped too, so base lines must come first.
      if (it != byText.end()) out._categories[it->first].items[it->second].tones.append(text);
      continue;
    }
    // Both sides of the lookup are stripped of U+FE0F: the test file writes the red heart as 2764
    // FE0F, while the annotations may list 2764 alone.
    const QString key = withoutSelectors(text);
    EmojiEntry e{text, names.value(key, m.captured(2)), keywords.value(key), {}};
    const int cat = int(current - out._categories.data());
    byText.insert(text, {cat, int(current->items.size())});
    current->items.append(std::move(e));
  }
  return out;
}

const EmojiCatalog& EmojiCatalog::system() {
  // The first call parses both files and shapes every candidate, so it is slow and needs a running
  // application for the fonts. Later calls return the same object.
  static const EmojiCatalog catalog = load(kTestFile, kAnnotations, true);
  return catalog;
}

QList<EmojiEntry> EmojiCatalog::search(const QString& query, int limit) const {
  const QStringList words = query.toLower().split(QLatin1Char(' '), Qt::SkipEmptyParts);
  QList<EmojiEntry> out;
  if (words.isEmpty()) return out;
  for (const EmojiCategory& c : _categories) {
    for (const EmojiEntry& e : c.items) {
      // Each word may match in a different place, one in the name and another in a keyword.
      // Keywords were lowered by load(), but an English fallback name was not, so it is lowered
      // here.
      bool all = true;
      for (const QString& w : words) {
        bool found = e.name.toLower().contains(w);
        for (const QString& k : e.keywords) found = found || k.contains(w);
        all = all && found;
      }
      if (!all) continue;
      out.append(e);
      if (out.size() >= limit) return out;
    }
  }
  return out;
}

// A toned text leads to the entry of its base. The pointer refers into this catalogue and is valid
// only as long as the catalogue is alive and unchanged.
const EmojiEntry* EmojiCatalog::find(const QString& text) const {
  for (const EmojiCategory& c : _categories)
    for (const EmojiEntry& e : c.items)
      if (e.text == text || e.tones.contains(text)) return &e;
  return nullptr;
}

int EmojiCatalog::size() const {
  int n = 0;
  for (const EmojiCategory& c : _categories) n += int(c.items.size());
  return n;
}

}  // namespace pelk
