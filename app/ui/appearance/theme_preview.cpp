/*
 * Paints a miniature chat from a ThemeSpec with two stacked child widgets: the wallpaper below and
 * the messages with their optional strips above. Setting a theme stores the spec, passes a
 * wallpaper down, refits the height and requests a repaint, which looks up the built colours in a
 * shared cache. One layout struct computes the message geometry for the painter, the height
 * calculation and the reported boxes, so a change to its sums reaches all three. That geometry is
 * in logical pixels, and the interface scale is applied where it meets real widget sizes.
 */
#include "appearance/theme_preview.h"

#include <QDateTime>
#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include "appearance/appearance.h"
#include "appearance/wallpaper_view.h"
#include "theme/theme.h"

namespace pelk {

namespace {

// One cache for the whole process, created on first use. Nothing locks it, so its callers have to
// stay on one thread.
QHash<QByteArray, ThemeData>& builtCache() {
  static QHash<QByteArray, ThemeData> cache;
  return cache;
}

// Builds a local clock time at a fixed day and hour: (3, 7) gives 12:03:07 local time, whose
// millisecond value depends on the time zone.
qint64 sampleTime(int minute, int second) {
  return QDateTime(QDate(2026, 9, 29), QTime(12, minute, second)).toMSecsSinceEpoch();
}

}  // namespace

// The returned reference points into the cache, and a later call may clear or rehash it, so copy
// whatever must outlive the next call.
const ThemeData& themeDataOf(const ThemeSpec& spec) {
  QHash<QByteArray, ThemeData>& cache = builtCache();
  // Clearing comes before the lookup, so a call can't drop the entry it is about to return. The
  // cache can therefore reach 65 entries; the next call empties it, even if its key was present.
  if (cache.size() > 64) cache.clear();
  // The serialized JSON is the key, so two specs share an entry only when their whole JSON text is
  // equal.
  const QByteArray key = QByteArray::fromStdString(spec.toJson().dump());
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.insert(key, spec.build());
  return *it;
}

int themeDataCacheSize() { return int(builtCache().size()); }

// The sample messages of a full preview and where they lie: bubbles, or lines on a band.
struct SampleMessage {
  QString text;
  bool out;
  qint64 time;
};

// Metrics and sample texts for one chat style, all in logical pixels. It keeps no link to the
// style, so build a new one when the style changes.
struct SampleLayout {
  QFont text, time;
  double extra = 0, lineHeight = 1.3;
  QSizeF pad;
  std::vector<SampleMessage> messages;
  // Heights of one bubble and of one line, without the gaps around them.
  double bubble = 0, line = 0;
  bool lines = false;

  explicit SampleLayout(const ChatStyle& style) : text(style.fontFamily()), time(style.fontFamily()) {
    messages = {{QStringLiteral("Привет! Как тебе новая тема?"), false, sampleTime(3, 7)},
                {QStringLiteral("Нравится, и фон свой"), true, sampleTime(4, 7)},
                {QStringLiteral("Отлично 👍"), false, sampleTime(3, 7)}};
    // Density picks spacing, padding and line height together; a value other than 0 or 1 gets the
    // roomiest set.
    const int d = int(style.density);
    extra = d == 0 ? 0.5 : d == 1 ? 1.5 : 3;
    pad = d == 0 ? QSizeF(9, 4) : d == 1 ? QSizeF(10, 6) : QSizeF(12, 9);
    lineHeight = d == 0 ? 1.22 : d == 1 ? 1.3 : 1.4;
    // One pixel below the style's size, then rounded: 15.5 becomes 14.5 and is set as 15.
    text.setPixelSize(qRound(style.textSize - 1));
    time.setPixelSize(11);
    const QFontMetricsF tm(text), fm(time);
    // Holds a single text line. The extra 1 px per side must match the inset the painter takes
    // from the box: with pad height 6, 14 px surround the text.
    bubble = tm.height() * lineHeight + 2 * (pad.height() + 1);
    // At least the 26 px of the avatar circle, plus the inset of 3 + extra above and below, which
    // the painter also uses.
    line = std::max(26.0, tm.height() * lineHeight + fm.height()) + 2 * (3 + extra);
    lines = style.layout == ChatLayout::lines;
  }

  // The height from the top of the oldest message down to `bottom`, the gap under them included.
  double height() const {
    // A bubble has a gap of extra + 2.5 above and below it, and the one above the oldest is
    // subtracted. With extra 1.5 and three messages: 8 + 3 * (bubble + 8) - 4 = 3 * bubble + 28.
    const double n = double(messages.size());
    return kBottomGap + (lines ? n * line : n * (bubble + 2 * (extra + 2.5)) - (extra + 2.5));
  }

  // The box of each message, oldest first: bubbles at their width, lines across `width`.
  std::vector<QRectF> boxes(const ChatStyle& style, double width, double bottom) const {
    std::vector<QRectF> out(messages.size());
    double y = bottom - kBottomGap;
    if (lines) {
      y -= line * double(messages.size());
      for (QRectF& box : out) {
        box = QRectF(0, y, width, line);
        y += line;
      }
      return out;
    }
    const QFontMetricsF tm(text), fm(time);
    const double maxWidth = bubbleWidth(style, width);
    // Bubbles stack upwards from the newest, while writing by index keeps the result oldest first.
    // Testing before the decrement lets the unsigned index stop after 0.
    for (size_t i = messages.size(); i-- > 0;) {
      const SampleMessage& m = messages[i];
      const double w = textWidth(style, m, maxWidth) + tail(style, m) + 2 * (pad.width() + 2);
      y -= bubble + extra + 2.5;
      // Outgoing bubbles end 12 px from the right edge, incoming ones start 12 px from the left.
      out[i] = QRectF(m.out ? width - 12 - w : 12, y, w, bubble);
      y -= extra + 2.5;
    }
    return out;
  }

  // The widest a bubble may be: as in a chat, and never past the 12 px margins of `width`.
  static double bubbleWidth(const ChatStyle& style, double width) {
    // Text of 15.5 or smaller allows 280 px and 18.6 allows 336, with growth ending at 392. A 320
    // px preview caps the result at 296.
    return std::min(280 * std::clamp(style.textSize / 15.5, 1.0, 1.4), width - 24);
  }

  // Past the text: the gap, the time and, on outgoing bubbles, the ticks.
  double tail(const ChatStyle& style, const SampleMessage& m) const {
    // These numbers mirror the painter's offsets: the time starts 8 px after the text, the ticks 3
    // px after the time. Change both places together.
    return 8 + QFontMetricsF(time).horizontalAdvance(style.time(m.time)) + (m.out ? 3 + 15 : 0);
  }
  double textWidth(const ChatStyle& style, const SampleMessage& m, double maxWidth) const {
    // The text gives way first when the bubble is too wide. With a 280 px limit, 24 px of padding
    // and a 40 px tail, it gets at most 216 px; a very narrow preview yields 0, not a negative
    // width.
    return std::max(0.0, std::min(QFontMetricsF(text).horizontalAdvance(m.text), maxWidth - 2 * (pad.width() + 2) - tail(style, m)));
  }

  static constexpr double kBottomGap = 8;
};

// Room above the oldest message, and the strips of a preview with chrome.
constexpr double kTopGap = 2, kHeaderStrip = 48, kComposerStrip = 44;

// The messages and strips over the wallpaper.
class ThemePreviewMessages : public QWidget {
 public:
  explicit ThemePreviewMessages(ThemePreview& owner) : QWidget(&owner), _owner(owner) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  ThemePreview& _owner;
};

// Draws the strips if wanted, then takes one of three exclusive paths: compact bars, lines on a
// band, or bubbles.
void ThemePreviewMessages::paintEvent(QPaintEvent*) {
  const ThemeData& data = themeDataOf(_owner._theme);
  const PelkColors& c = data.colors;
  const SchemeColors& s = data.scheme;
  const bool compact = _owner._compact;
  const bool chrome = _owner._chrome && !compact;
  const ChatStyle style = compact ? ChatStyle{} : ChatStyle::of(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  // Drawn in logical pixels, at the interface's scale.
  const double k = Theme::current().scale();
  // From here on coordinates are logical, so the widget size is divided by the same factor: 640 px
  // at scale 2 is drawn as 320.
  p.scale(k, k);
  const double w = width() / k;
  double bottom = height() / k;

  if (chrome) {
    const double h = kHeaderStrip;
    p.fillRect(QRectF(0, 0, w, h), c.panel);
    p.setBrush(s.primary);
    p.setPen(Qt::NoPen);
    p.drawEllipse(QRectF(12, 8, 32, 32));
    p.setPen(Qt::white);
    p.setFont(QFont(style.fontFamily(), 13, QFont::DemiBold));
    p.drawText(QRectF(12, 8, 32, 32), Qt::AlignCenter, QStringLiteral("А"));
    QFont name(style.fontFamily());
    name.setPixelSize(14);
    name.setWeight(QFont::Medium);
    p.setFont(name);
    p.setPen(s.onSurface);
    p.drawText(QRectF(54, 8, w - 60, 18), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Анна"));
    QFont small(style.fontFamily());
    small.setPixelSize(12);
    p.setFont(small);
    p.setPen(s.primary);
    p.drawText(QRectF(54, 26, w - 60, 16), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("в сети"));
    const double composer = kComposerStrip;
    // Raises the floor for the messages above the composer strip; messageBoxes() subtracts the
    // same strip.
    bottom -= composer;
    p.fillRect(QRectF(0, bottom, w, composer), s.surface);
    QFont hint(style.fontFamily());
    hint.setPixelSize(14);
    p.setFont(hint);
    p.setPen(c.muted);
    p.drawText(QRectF(14, bottom, w - 60, composer), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Сообщение"));
    p.setPen(Qt::NoPen);
    p.setBrush(s.primary);
    p.drawRoundedRect(QRectF(w - 40, bottom + 8, 28, 28), 10, 10);
    p.setBrush(s.onPrimary);
    QPainterPath arrow;
    arrow.moveTo(w - 32, bottom + 15);
    arrow.lineTo(w - 18, bottom + 22);
    arrow.lineTo(w - 32, bottom + 29);
    arrow.lineTo(w - 29, bottom + 22);
    arrow.closeSubpath();
    p.drawPath(arrow);
  }

  if (compact) {
    // Stacks from the bottom, outgoing first. Measured up from the bottom edge, the outgoing
    // bubble (62 px wide) spans 9 to 25 and the incoming one (54 px wide) 31 to 47.
    double y = bottom - 6;
    for (bool out : {true, false}) {
      const double bw = std::min(70.0, (out ? 46.0 : 38.0) + 16);
      const double bh = 6 + 10;
      y -= bh + 3;
      const double x = out ? w - 6 - bw : 6;
      p.setPen(Qt::NoPen);
      p.setBrush(out ? c.bubble : c.bubbleIn);
      p.drawRoundedRect(QRectF(x, y, bw, bh), 8, 8);
      p.setBrush(out ? c.textOut : c.textIn);
      p.setOpacity(0.35);
      p.drawRoundedRect(QRectF(x + 8, y + 5, out ? 46 - 8 : 38 - 8, 6), 3, 3);
      // Without this reset the next bubble would be drawn at the opacity of the text bar.
      p.setOpacity(1);
      y -= 3;
    }
    return;
  }

  const SampleLayout layout(style);
  const std::vector<QRectF> boxes = layout.boxes(style, w, bottom);
  const QFont& text = layout.text;
  const QFont& time = layout.time;
  const QFontMetricsF tm(text), fm(time);

  if (layout.lines) {
    // One rectangle behind all rows, so the translucent tone has no seams or doubled edges between
    // them.
    const QRectF band(0, boxes.front().top(), w, boxes.back().bottom() - boxes.front().top());
    QColor tone = c.bubbleIn;
    tone.setAlphaF(tone.alphaF() * 0.9);
    p.fillRect(band, tone);
    for (size_t i = 0; i < boxes.size(); ++i) {
      const SampleMessage& m = layout.messages[i];
      const double cy = boxes[i].top() + 3 + layout.extra;
      p.setPen(Qt::NoPen);
      p.setBrush(m.out ? c.checks : s.primary);
      p.drawEllipse(QRectF(10, cy, 26, 26));
      QFont letter(style.fontFamily());
      letter.setPixelSize(12);
      p.setFont(letter);
      p.setPen(Qt::white);
      p.drawText(QRectF(10, cy, 26, 26), Qt::AlignCenter, m.out ? QStringLiteral("Я") : QStringLiteral("А"));
      QFont name = text;
      name.setWeight(QFont::DemiBold);
      p.setFont(name);
      p.setPen(m.out ? c.checks : s.primary);
      p.drawText(QRectF(46, cy, w - 58, tm.height()), Qt::AlignLeft, m.out ? QStringLiteral("Вы") : QStringLiteral("Анна"));
      p.setFont(text);
      p.setPen(c.textIn);
      // Long text is elided to leave room for the time: at a width of 320 it gets at most 210 px,
      // and the time starts no further right than 264.
      const double tw = std::min(tm.horizontalAdvance(m.text), w - 110);
      p.drawText(QRectF(46, cy + tm.height(), tw, tm.height()), Qt::AlignLeft, tm.elidedText(m.text, Qt::ElideRight, tw));
      p.setFont(time);
      p.setPen(c.timeIn);
      p.drawText(QRectF(46 + tw + 8, cy + tm.height(), 60, tm.height()), Qt::AlignLeft | Qt::AlignVCenter, style.time(m.time));
    }
    return;
  }

  // Has to be the same limit boxes() used, or the text width would no longer fit the box.
  const double maxWidth = SampleLayout::bubbleWidth(style, w);
  for (size_t i = 0; i < boxes.size(); ++i) {
    const SampleMessage& m = layout.messages[i];
    const QRectF& box = boxes[i];
    const QString stamp = style.time(m.time);
    const double textW = layout.textWidth(style, m, maxWidth);
    p.setPen(Qt::NoPen);
    p.setBrush(m.out ? c.bubble : c.bubbleIn);
    p.drawRoundedRect(box, style.radius, style.radius);
    const QSizeF pad = layout.pad;
    const QRectF inner = box.adjusted(pad.width() + 2, pad.height() + 1, -(pad.width() + 2), -(pad.height() + 1));
    p.setFont(text);
    p.setPen(m.out ? c.textOut : c.textIn);
    p.drawText(QRectF(inner.left(), inner.top(), textW, inner.height()), Qt::AlignLeft | Qt::AlignVCenter,
               tm.elidedText(m.text, Qt::ElideRight, textW));
    p.setFont(time);
    p.setPen(m.out ? c.timeOut : c.timeIn);
    const double tx = inner.left() + textW + 8;
    p.drawText(QRectF(tx, inner.top(), fm.horizontalAdvance(stamp) + 1, inner.height()), Qt::AlignBottom | Qt::AlignLeft, stamp);
    if (m.out) {
      // The double tick.
      QPen pen(c.checks, 1.4);
      pen.setCapStyle(Qt::RoundCap);
      p.setPen(pen);
      const double cx = tx + fm.horizontalAdvance(stamp) + 3, cy = inner.bottom() - 5;
      p.drawPolyline(QPolygonF{{cx, cy - 1}, {cx + 3, cy + 2}, {cx + 9, cy - 5}});
      p.drawPolyline(QPolygonF{{cx + 5, cy + 2}, {cx + 11, cy - 5}});
    }
  }
}

ThemePreview::ThemePreview(const ThemeSpec& theme, double height, bool compact, bool chrome,
                           std::optional<Wallpaper> wallpaper, QWidget* parent)
    : QWidget(parent), _theme(theme), _height(height), _compact(compact), _chrome(chrome) {
  setObjectName(QStringLiteral("appearance.themePreview"));
  // Creation order sets the stacking: the messages, created second, lie over the wallpaper. Both
  // must exist before setTheme() uses them.
  _wallpaper = new WallpaperView(this);
  _messages = new ThemePreviewMessages(*this);
  setTheme(theme, std::move(wallpaper));  // fits it
  connect(&Theme::current(), &Theme::changed, this, [this] { fit(); });
}

// A given wallpaper replaces the theme's own for this call only. It isn't remembered, so a later
// call without one returns to the theme's.
void ThemePreview::setTheme(const ThemeSpec& theme, std::optional<Wallpaper> wallpaper) {
  _theme = theme;
  _wallpaper->setWallpaper(wallpaper ? *wallpaper : theme.wallpaper, _compact);
  fit();
  // An unchanged height causes no resize, so the new colours need this explicit repaint.
  _messages->update();
}

double ThemePreview::neededHeight() const {
  if (_compact) return 0;
  const double strips = _chrome ? kHeaderStrip + kComposerStrip : 0;
  return Theme::current().pxf(kTopGap + SampleLayout(ChatStyle::of(this)).height() + strips);
}

void ThemePreview::fit() {
  // A compact preview takes the size its card gives it.
  if (_compact) return;
  // Large text makes the messages taller than the box asked for: the box grows to hold them.
  setFixedHeight(std::max(Theme::current().px(_height), int(std::ceil(neededHeight()))));
}

// Repeats the painter's layout for the current size, then scales it back to widget pixels.
std::vector<QRectF> ThemePreview::messageBoxes() const {
  if (_compact) return {};
  const ChatStyle style = ChatStyle::of(this);
  const double k = Theme::current().scale();
  const double bottom = height() / k - (_chrome ? kComposerStrip : 0);
  std::vector<QRectF> boxes = SampleLayout(style).boxes(style, width() / k, bottom);
  for (QRectF& box : boxes) box = QRectF(box.topLeft() * k, box.size() * k);
  return boxes;
}

QSize ThemePreview::sizeHint() const {
  const Theme& t = Theme::current();
  return QSize(t.px(_compact ? 96 : 320), t.px(_height));
}

void ThemePreview::resizeEvent(QResizeEvent*) {
  _wallpaper->setGeometry(rect());
  _messages->setGeometry(rect());
  const double r = Theme::current().pxf(_compact ? 12 : 16);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), r, r);
  // The mask clips the child widgets too, which rounds the wallpaper's corners. It is tied to the
  // size, so each resize rebuilds it.
  setMask(QRegion(path.toFillPolygon().toPolygon()));
}

}  // namespace pelk
