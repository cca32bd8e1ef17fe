#pragma once
#include <QColor>
#include <QDeadlineTimer>
#include <QList>
#include <QPainter>
#include <QSizeF>
#include <QString>
#include <QTextLayout>
#include <functional>
#include <memory>

#include "state/message_markup.h"

namespace pelk {

struct EmojiGlyphs;

// How a message text is drawn. Sizes are device-independent pixels, already scaled.
struct TextLook {
  QString family;
  double pixelSize = 15.5;
  double lineHeight = 1.3;  // times pixelSize
  QColor color, link;
  bool italic = false;
  QSizeF trailing;  // an empty box after the last run (room for the meta line)
  bool operator==(const TextLook&) const = default;
};

// The accessible name of a hidden spoiler.
QString spoilerAccessibleName();

// The text of one message laid out from its markup: bold, italics, underline, strike, code,
// spoilers under moving dots, mentions and links. Paints and answers hit tests; holds the
// spoilers' revealed state and the selection, nothing else.
class MessageText {
 public:
  enum class Kind { plain, mention, link, spoiler };
  struct Span {
    qsizetype start = 0, length = 0;  // in plainText()
    Kind kind = Kind::plain;
    QString target;       // mention: lower-case username; link: address
    bool markup = false;  // a link written as [label](address)
    bool hidden = false;  // inside a hidden spoiler
  };
  struct Hit {
    Kind kind = Kind::plain;
    QString target;
    qsizetype start = -1;  // the span's start, -1 outside any span
    bool masked = false;   // a link whose shown text is not its address
    bool operator==(const Hit&) const = default;
  };

  MessageText() = default;
  explicit MessageText(const QString& markup, const TextLook& look = {});

  // A new text hides its spoilers again and drops the selection; the same text keeps both.
  void setText(const QString& markup);
  void setLook(const TextLook& look);
  // Which usernames are members of the chat (tappable); absent: none are.
  void setIsMention(std::function<bool(const QString&)> isMention);

  const QString& markup() const { return _markup; }
  const QString& plainText() const { return _plain; }
  const QList<Span>& spans() const { return _spans; }
  const TextLook& look() const { return _look; }

  // Lays the text out for a width; the result is cached until the width, text or look changes.
  QSizeF layout(double maxWidth);
  // Lays out lines for a width until `until` passes, continuing where the last call stopped:
  // true once the whole text is laid out (as layout() would), false with lines still to go.
  bool layoutSome(double maxWidth, QDeadlineTimer until);
  QSizeF size() const { return _size; }
  int lineCount() const;

  // Paints at `at`; phase 0..1 moves the spoiler dots.
  void paint(QPainter& p, QPointF at, double phase) const;
  // The two layers of paint(): the dots over hidden spoilers, and the text (hidden spoilers
  // leave their room empty), which may be drawn under the dots.
  void paintDust(QPainter& p, QPointF at, double phase) const;
  // `clip` (the painter's coordinates, empty for all) leaves out the lines wholly outside it.
  void paintText(QPainter& p, QPointF at, const QRectF& clip = {}) const;

  // What is under a point (local coordinates): a tappable mention or link, a hidden spoiler,
  // or plain text. Mentions of strangers and anything inside a hidden spoiler are plain.
  Hit hitAt(QPointF local) const;
  bool tappable(const Hit& hit) const { return hit.kind != Kind::plain; }

  bool hasSpoilers() const { return _spoilers > 0; }
  bool hidden() const { return _spoilers > 0 && !_revealed; }
  bool revealed() const { return _revealed; }
  void reveal();
  // How many emoji are drawn over stand-ins (tests).
  int standIns() const { return int(_emoji.size()); }
  // Whether the code font is used by any run.
  bool usesCode() const { return _code; }

  // Boxes covering a range of plainText(), in local coordinates.
  QList<QRectF> rectsOf(qsizetype start, qsizetype length) const;
  // The text a reader hears: hidden spoilers are named, not read out.
  QString accessibleText() const;

  // Selection by cursor positions of plainText().
  qsizetype cursorAt(QPointF local) const;
  void select(qsizetype anchor, qsizetype position);
  void clearSelection() { select(0, 0); }
  QString selectedText() const;
  bool hasSelection() const { return _selStart != _selEnd; }

  // The colour of a dots tile and a phase: the fill of a hidden spoiler.
  static QBrush dust(const QColor& color, double phase, double scale);

 private:
  void build();
  // Puts stand-ins of the same advance in place of the colour emoji of plain runs.
  void standInEmoji(const QFont& font);
  void paintEmoji(QPainter& p, const QRectF& clip) const;
  void relayout();
  void beginLines();
  // The line loop of relayout(), stopping when `until` passes; true when the text is done.
  bool continueLayout(const QDeadlineTimer& until);
  QTextCharFormat formatOf(const FormattedPart& part) const;

  QString _markup;
  TextLook _look;
  std::function<bool(const QString&)> _isMention;
  QString _plain;
  QList<Span> _spans;
  QList<QTextLayout::FormatRange> _formats;
  std::unique_ptr<QTextLayout> _layout;
  struct Emoji {
    qsizetype start = 0;
    std::shared_ptr<const EmojiGlyphs> glyphs;
  };
  QList<Emoji> _emoji;  // drawn over their stand-ins, in text order
  double _width = -1;
  QSizeF _size;
  double _lineStep = 0;
  // A layout begun and not yet ended, and what its lines so far measure.
  bool _open = false;
  double _laidY = 0, _widest = 0, _lastLine = 0;
  int _spoilers = 0;
  bool _revealed = false;
  bool _code = false;
  int _fonts = -1;  // ChatFonts::generation() at the last build
  qsizetype _selStart = 0, _selEnd = 0;
};

}  // namespace pelk
