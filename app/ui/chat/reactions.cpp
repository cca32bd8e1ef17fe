/*
 * Turns a message's reactions into chips under the bubble and draws the strip of quick reactions
 * in the message menu. Reactions pass through groupReactions into ReactionsRow::set, then layout
 * gives each chip a box, and paint, hitAt and toolTipAt work from those boxes. So layout has to
 * run after set and before painting or hit-testing. Measuring and painting share one cache of
 * shaped emoji, which keeps the widths equal in both. The menu strip has no layout state: drawing
 * and hit-testing both derive the slots from targetRect.
 */
#include "chat/reactions.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QHash>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainterPath>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QToolTip>
#include <algorithm>
#include <memory>

#include "widgets/bubble_icons.h"
#include "emoji/emoji_catalog.h"
#include "theme/theme.h"

namespace pelk {

namespace {

constexpr double kChipGap = 4;
constexpr double kEmojiSize = 16, kCountSize = 13;
constexpr double kPadL = 7, kPadT = 3, kPadR = 9, kPadB = 3;
constexpr double kBarTarget = 38, kBarEmoji = 22, kBarSide = 4;

// A chip's emoji measured and shaped once per font: a colour font's glyphs are compressed
// pictures that the font engine decodes again whenever the text is measured or shaped.
struct ChipEmoji {
  double advance = 0;
  double height = 0;  // the line's ascent and descent
  QTextLayout layout;
};

// Returns the shaped emoji from a function-wide cache, filling it on a miss. The cache has no
// lock, so calls belong on the GUI thread.
std::shared_ptr<const ChipEmoji> chipEmoji(const QString& grapheme, const QFont& font) {
  static QHash<QString, std::shared_ptr<const ChipEmoji>> kept;
  // Families, pixel size and weight identify the font here; a font attribute outside these three
  // does not lead to a separate entry.
  const QString key = QStringLiteral("%1/%2/%3\n")
                          .arg(font.families().join(QLatin1Char(',')))
                          .arg(font.pixelSize())
                          .arg(font.weight()) +
                      grapheme;
  if (const auto it = kept.constFind(key); it != kept.cend()) return *it;
  // The whole cache is dropped at 256 entries instead of tracking age. Callers hold shared
  // pointers, so an entry in use outlives the clearing.
  if (kept.size() >= 256) kept.clear();
  auto e = std::make_shared<ChipEmoji>();
  e->advance = QFontMetricsF(font).horizontalAdvance(grapheme);
  e->layout.setText(grapheme);
  e->layout.setFont(font);
  // Without this, QTextLayout discards its shaping data at endLayout and each draw would shape the
  // emoji again.
  e->layout.setCacheEnabled(true);
  e->layout.beginLayout();
  QTextLine line = e->layout.createLine();
  line.setLineWidth(0x01000000);  // one line, as drawText lays it out
  e->layout.endLayout();
  e->height = line.ascent() + line.descent();
  kept.insert(key, e);
  return e;
}

}  // namespace

const QStringList& quickReactions() {
  static const QStringList list{QStringLiteral("👍"), QStringLiteral("\u2764\uFE0F"), QStringLiteral("😂"),
                                QStringLiteral("😮"), QStringLiteral("😢"),          QStringLiteral("🔥"),
                                QStringLiteral("🙏")};
  return list;
}

QString reactionResult(const QString& emoji) { return QStringLiteral("react:") + emoji; }

// Finds the first visible position, then asks the boundary finder for the end of the cluster
// there. For "\n👍🙂" start is 1 and the next boundary is 3, as 👍 takes two UTF-16 units, so the
// result is 👍.
QString firstGrapheme(const QString& text) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  qsizetype start = 0;
  // Skip leading line breaks and direction marks: they draw nothing.
  const auto invisible = [](QChar c) {
    return c == QLatin1Char('\n') || c == QLatin1Char('\r') || c.category() == QChar::Other_Format ||
           c == QChar(0x2028) || c == QChar(0x2029);
  };
  while (start < text.size() && (invisible(text[start]) || text[start].isSpace())) ++start;
  // Empty text, or text made only of skipped characters, gives an empty string.
  if (start >= text.size()) return {};
  finder.setPosition(start);
  const qsizetype end = finder.toNextBoundary();
  return text.mid(start, (end < 0 ? text.size() : end) - start);
}

// Example: user 5 sent 👍 at time 30, user 7 🔥 at 10 and user 9 👍 at 20. Sorted by time the users
// are 7, 9, 5, so the chips are 🔥 with [7] and 👍 with [9, 5].
QList<ReactionChip> groupReactions(const QMap<qint64, MessageReaction>& reactions, qint64 myId) {
  QList<std::pair<qint64, MessageReaction>> entries;
  for (auto it = reactions.begin(); it != reactions.end(); ++it) entries.append({it.key(), it.value()});
  // The map yields users by ascending id, and the stable sort keeps that order for equal times, so
  // the chip order does not vary between calls.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
  QList<ReactionChip> chips;
  for (const auto& [user, r] : entries) {
    auto chip = std::find_if(chips.begin(), chips.end(), [&](const ReactionChip& c) { return c.emoji == r.emoji; });
    if (chip == chips.end()) {
      chips.append(ReactionChip{r.emoji, {}, false});
      // Appending may move the list's storage, so the iterator is taken anew.
      chip = chips.end() - 1;
    }
    chip->users.append(user);
    chip->mine = chip->mine || user == myId;
  }
  return chips;
}

ReactionsRow::Look ReactionsRow::lookOf(bool mine) {
  const auto& t = Theme::current();
  if (mine) {
    QColor fill = t.scheme().primary;
    fill.setAlphaF(0.9f);
    return {fill, t.scheme().primary, QColor(Qt::white)};
  }
  return {t.colors().bubbleIn, QColor(0, 0, 0, 15), t.colors().textIn};
}

// The index must be valid in _chips. A chip without stored start colours gets its final look even
// while others are moving.
ReactionsRow::Look ReactionsRow::shownLook(int index) const {
  const ReactionChip& c = _chips[index];
  const Look to = lookOf(c.mine);
  const auto from = _from.constFind(c.emoji);
  // _from may keep its entries after a motion ends; the running check makes them count for
  // nothing.
  if (!_motion.running() || from == _from.cend()) return to;
  const double k = _motion.value();
  return {tone::mix(from->fill, to.fill, k), tone::mix(from->outline, to.outline, k), tone::mix(from->count, to.count, k)};
}

void ReactionsRow::set(QList<ReactionChip> chips, std::function<QString(qint64)> nameOf, bool animate) {
  // Forces the next layout call to measure again; equal chips keep their boxes.
  if (chips != _chips) _width = -1;
  // A chip that stays but turns to or from the user's own moves from the colours shown now, and
  // so does one still on its way.
  QHash<QString, Look> from;
  // This has to read the old state: shownLook uses _chips and _from, which are both replaced
  // below.
  if (animate) {
    for (int i = 0; i < _chips.size(); ++i) {
      const QString& emoji = _chips[i].emoji;
      for (const ReactionChip& next : chips) {
        if (next.emoji != emoji) continue;
        if (next.mine != _chips[i].mine || (_motion.running() && _from.contains(emoji))) from.insert(emoji, shownLook(i));
      }
    }
  }
  _chips = std::move(chips);
  _nameOf = std::move(nameOf);
  // With animate set, an empty map means no staying chip needs a colour change, so a motion still
  // running concerns only chips that have gone. Without it, colours jump to their final values at
  // once.
  if (from.isEmpty()) {
    if (!animate) {
      _motion.stop();
      _from.clear();
    }
    return;
  }
  _from = std::move(from);
  // One motion serves all changing chips, so a new change restarts the clock for those still
  // moving; their start colours were taken from what is shown now.
  _motion.start(0, 1, 200, [this] {
    if (_repaint) _repaint();
  });
}

QSizeF ReactionsRow::layout(double maxWidth) {
  if (_width == maxWidth) return _size;
  _width = maxWidth;
  const auto& t = Theme::current();
  const QFont ef = emojiFont(kEmojiSize);
  const QFontMetricsF em(ef), cm(t.font(kCountSize, QFont::DemiBold));
  const double h = t.pxf(kPadT + kPadB) + std::max(em.height(), cm.height());
  _boxes.clear();
  double x = 0, y = 0, widest = 0;
  for (const ReactionChip& c : _chips) {
    // The gap counted here is the one between emoji and count, inside the chip.
    const double w = t.pxf(kPadL + kPadR + kChipGap) + chipEmoji(firstGrapheme(c.emoji), ef)->advance +
                     cm.horizontalAdvance(QString::number(c.users.size()));
    // The x > 0 test lets a chip wider than the row stand alone on its line. With a scale of 1,
    // maxWidth 100 and chips 45 wide, the second starts at 49 and ends at 94; the third would end
    // at 143, so it wraps to x = 0.
    if (x > 0 && x + w > maxWidth) {
      x = 0;
      y += h + t.pxf(kChipGap);
    }
    _boxes.append(QRectF(x, y, w, h));
    widest = std::max(widest, x + w);
    x += w + t.pxf(kChipGap);
  }
  // No chips gives QSizeF(), whose width and height are -1, not 0.
  _size = _chips.isEmpty() ? QSizeF() : QSizeF(std::ceil(widest), std::ceil(y + h));
  return _size;
}

void ReactionsRow::paint(QPainter& p, QPointF at) const {
  const auto& t = Theme::current();
  const QFont ef = emojiFont(kEmojiSize), cf = t.font(kCountSize, QFont::DemiBold);
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  // Bounded by both lists, as the boxes come from the last layout and may differ in number from
  // the chips.
  for (int i = 0; i < _chips.size() && i < _boxes.size(); ++i) {
    const ReactionChip& c = _chips[i];
    const QRectF box = _boxes[i].translated(at);
    const double r = box.height() / 2;
    // A faint lift under the chip.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 14));
    p.drawRoundedRect(box.translated(0, 0.5), r, r);
    const Look look = shownLook(i);
    p.setBrush(look.fill);
    p.setPen(QPen(look.outline, 1));
    // The half-pixel inset keeps the 1-wide outline inside the box.
    p.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), r, r);
    // Where drawText would put it: vertically centred in the chip.
    const auto emoji = chipEmoji(firstGrapheme(c.emoji), ef);
    const double ew = emoji->advance;
    p.setPen(t.colors().textIn);
    emoji->layout.draw(&p, QPointF(box.left() + t.pxf(kPadL), box.top() + (box.height() - emoji->height) / 2));
    p.setFont(cf);
    p.setPen(look.count);
    p.drawText(QRectF(box.left() + t.pxf(kPadL) + ew + t.pxf(kChipGap), box.top(), box.width(), box.height()),
               Qt::AlignVCenter | Qt::AlignLeft, QString::number(c.users.size()));
  }
  p.restore();
}

// The result is also used as an index into _chips, so the boxes must come from a layout of the
// current chips. Points in the gaps give -1.
int ReactionsRow::indexAt(QPointF local) const {
  for (int i = 0; i < _boxes.size(); ++i)
    if (_boxes[i].contains(local)) return i;
  return -1;
}

std::optional<QString> ReactionsRow::hitAt(QPointF local) const {
  const int i = indexAt(local);
  if (i < 0) return std::nullopt;
  return _chips[i].emoji;
}

QString ReactionsRow::toolTipAt(QPointF local) const {
  const int i = indexAt(local);
  if (i < 0) return {};
  QStringList names;
  // Without a name lookup the bare user ids are shown.
  for (qint64 u : _chips[i].users) names << (_nameOf ? _nameOf(u) : QString::number(u));
  return names.join(QStringLiteral(", "));
}

ReactionMenuBar::ReactionMenuBar(std::optional<QString> current, QWidget* parent)
    : QWidget(parent), _current(std::move(current)) {
  setObjectName(QStringLiteral("reactionBar"));
  // Needed for hover: without tracking, moves arrive only while a button is held.
  setMouseTracking(true);
  setCursor(Qt::PointingHandCursor);
  onThemeChanged(this, [this] {
    updateGeometry();
    update();
  });
}

// In logical pixels 2 × 4 + 8 × 38 = 312 wide and 38 + 8 = 46 high: seven emoji and the "all"
// button.
QSize ReactionMenuBar::sizeHint() const {
  const auto& t = Theme::current();
  return QSize(t.px(2 * kBarSide + 8 * kBarTarget), t.px(kBarTarget + 8));
}

// Slots touch each other without gaps: index 0 starts at 4 and index 7 at 4 + 7 × 38 = 270 logical
// pixels.
QRect ReactionMenuBar::targetRect(int index) const {
  const auto& t = Theme::current();
  return QRect(t.px(kBarSide + index * kBarTarget), (height() - t.px(kBarTarget)) / 2, t.px(kBarTarget), t.px(kBarTarget));
}

int ReactionMenuBar::indexAt(QPoint p) const {
  for (int i = 0; i < 8; ++i)
    if (targetRect(i).contains(p)) return i;
  return -1;
}

void ReactionMenuBar::paintEvent(QPaintEvent*) {
  const auto& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QStringList& quick = quickReactions();
  for (int i = 0; i < 8; ++i) {
    const QRectF r = targetRect(i);
    // Compares the full text, so a heart without its variation selector is not marked. The i < 7
    // test also keeps quick[i] in range.
    const bool current = i < 7 && _current && *_current == quick[i];
    if (current || i == _hover) {
      QColor c = current ? t.scheme().primary : t.scheme().onSurface;
      c.setAlphaF(current ? 0.18f : 0.06f);
      p.setPen(Qt::NoPen);
      p.setBrush(c);
      p.drawEllipse(r);
    }
    if (i < 7) {
      p.setFont(emojiFont(kBarEmoji));
      p.setPen(t.scheme().onSurface);
      p.drawText(r, Qt::AlignCenter, quick[i]);
    } else {
      const double s = t.pxf(22);
      paintBubbleIcon(p, BubbleIcon::addReaction, QRectF(r.center() - QPointF(s / 2, s / 2), QSizeF(s, s)),
                    t.scheme().onSurfaceVariant);
    }
  }
}

void ReactionMenuBar::mouseMoveEvent(QMouseEvent* e) {
  const int i = indexAt(e->position().toPoint());
  if (i != _hover) {
    _hover = i;
    update();
  }
}

// The slot under the release decides, wherever the press began; releasing outside the slots
// chooses nothing.
void ReactionMenuBar::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  const int i = indexAt(e->position().toPoint());
  if (i < 0) return;
  emit chosen(i < 7 ? reactionResult(quickReactions()[i]) : kMoreReactions);
}

bool ReactionMenuBar::event(QEvent* e) {
  if (e->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(e);
    if (indexAt(help->pos()) == 7) QToolTip::showText(help->globalPos(), QStringLiteral("Все смайлики"), this);
    else QToolTip::hideText();
    return true;
  }
  // No move event follows once the pointer has left, so the hover mark is cleared here.
  if (e->type() == QEvent::Leave && _hover >= 0) {
    _hover = -1;
    update();
  }
  return QWidget::event(e);
}

}  // namespace pelk
