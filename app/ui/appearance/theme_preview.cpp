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

QHash<QByteArray, ThemeData>& builtCache() {
  static QHash<QByteArray, ThemeData> cache;
  return cache;
}

qint64 sampleTime(int minute, int second) {
  return QDateTime(QDate(2026, 9, 29), QTime(12, minute, second)).toMSecsSinceEpoch();
}

}  // namespace

const ThemeData& themeDataOf(const ThemeSpec& spec) {
  QHash<QByteArray, ThemeData>& cache = builtCache();
  if (cache.size() > 64) cache.clear();
  const QByteArray key = QByteArray::fromStdString(spec.toJson().dump());
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.insert(key, spec.build());
  return *it;
}

int themeDataCacheSize() { return int(builtCache().size()); }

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
  const double w = width();
  double bottom = height();

  if (chrome) {
    const double h = 48;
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
    const double composer = 44;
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

  struct Message {
    QString text;
    bool out;
    qint64 time;
  };
  std::vector<Message> messages{{QStringLiteral("Привет! Как тебе новая тема?"), false, sampleTime(3, 7)},
                                {QStringLiteral("Нравится, и фон свой"), true, sampleTime(4, 7)}};
  if (!compact) messages.push_back({QStringLiteral("Отлично 👍"), false, sampleTime(3, 7)});
  double y = bottom - (compact ? 6 : 8);

  if (compact) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      const double bw = std::min(70.0, (it->out ? 46.0 : 38.0) + 16);
      const double bh = 6 + 10;
      y -= bh + 3;
      const double x = it->out ? w - 6 - bw : 6;
      p.setPen(Qt::NoPen);
      p.setBrush(it->out ? c.bubble : c.bubbleIn);
      p.drawRoundedRect(QRectF(x, y, bw, bh), 8, 8);
      p.setBrush(it->out ? c.textOut : c.textIn);
      p.setOpacity(0.35);
      p.drawRoundedRect(QRectF(x + 8, y + 5, it->out ? 46 - 8 : 38 - 8, 6), 3, 3);
      p.setOpacity(1);
      y -= 3;
    }
    return;
  }

  const int d = int(style.density);
  const double extra = d == 0 ? 0.5 : d == 1 ? 1.5 : 3;
  const QSizeF pad = d == 0 ? QSizeF(9, 4) : d == 1 ? QSizeF(10, 6) : QSizeF(12, 9);
  const double lineHeight = d == 0 ? 1.22 : d == 1 ? 1.3 : 1.4;
  QFont text(style.fontFamily());
  text.setPixelSize(qRound(style.textSize - 1));
  QFont time(style.fontFamily());
  time.setPixelSize(11);
  const QFontMetricsF tm(text), fm(time);

  if (style.layout == ChatLayout::lines) {
    const double lineH = std::max(26.0, tm.height() * lineHeight + fm.height()) + 2 * (3 + extra);
    const double bandH = lineH * double(messages.size());
    y -= bandH;
    QColor band = c.bubbleIn;
    band.setAlphaF(band.alphaF() * 0.9);
    p.fillRect(QRectF(0, y, w, bandH), band);
    for (const Message& m : messages) {
      const double cy = y + 3 + extra;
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
      const double tw = std::min(tm.horizontalAdvance(m.text), w - 110);
      p.drawText(QRectF(46, cy + tm.height(), tw, tm.height()), Qt::AlignLeft, tm.elidedText(m.text, Qt::ElideRight, tw));
      p.setFont(time);
      p.setPen(c.timeIn);
      p.drawText(QRectF(46 + tw + 8, cy + tm.height(), 60, tm.height()), Qt::AlignLeft | Qt::AlignVCenter, style.time(m.time));
      y += lineH;
    }
    return;
  }

  const double maxWidth = 280 * std::clamp(style.textSize / 15.5, 1.0, 1.4);
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const QString stamp = style.time(it->time);
    const double tail = 8 + fm.horizontalAdvance(stamp) + (it->out ? 3 + 15 : 0);
    const double textW = std::min(tm.horizontalAdvance(it->text), maxWidth - 2 * (pad.width() + 2) - tail);
    const double bw = textW + tail + 2 * (pad.width() + 2);
    const double bh = tm.height() * lineHeight + 2 * (pad.height() + 1);
    y -= bh + extra + 2.5;
    const double x = it->out ? w - 12 - bw : 12;
    p.setPen(Qt::NoPen);
    p.setBrush(it->out ? c.bubble : c.bubbleIn);
    p.drawRoundedRect(QRectF(x, y, bw, bh), style.radius, style.radius);
    const QRectF inner(x + pad.width() + 2, y + pad.height() + 1, bw - 2 * (pad.width() + 2), bh - 2 * (pad.height() + 1));
    p.setFont(text);
    p.setPen(it->out ? c.textOut : c.textIn);
    p.drawText(QRectF(inner.left(), inner.top(), textW, inner.height()), Qt::AlignLeft | Qt::AlignVCenter,
               tm.elidedText(it->text, Qt::ElideRight, textW));
    p.setFont(time);
    p.setPen(it->out ? c.timeOut : c.timeIn);
    const double tx = inner.left() + textW + 8;
    p.drawText(QRectF(tx, inner.top(), fm.horizontalAdvance(stamp) + 1, inner.height()), Qt::AlignBottom | Qt::AlignLeft, stamp);
    if (it->out) {
      // The double tick.
      QPen pen(c.checks, 1.4);
      pen.setCapStyle(Qt::RoundCap);
      p.setPen(pen);
      const double cx = tx + fm.horizontalAdvance(stamp) + 3, cy = inner.bottom() - 5;
      p.drawPolyline(QPolygonF{{cx, cy - 1}, {cx + 3, cy + 2}, {cx + 9, cy - 5}});
      p.drawPolyline(QPolygonF{{cx + 5, cy + 2}, {cx + 11, cy - 5}});
    }
    y -= extra + 2.5;
  }
}

ThemePreview::ThemePreview(const ThemeSpec& theme, double height, bool compact, bool chrome,
                           std::optional<Wallpaper> wallpaper, QWidget* parent)
    : QWidget(parent), _theme(theme), _height(height), _compact(compact), _chrome(chrome) {
  setObjectName(QStringLiteral("appearance.themePreview"));
  _wallpaper = new WallpaperView(this);
  _messages = new ThemePreviewMessages(*this);
  setFixedHeight(int(height));
  setTheme(theme, std::move(wallpaper));
}

void ThemePreview::setTheme(const ThemeSpec& theme, std::optional<Wallpaper> wallpaper) {
  _theme = theme;
  _wallpaper->setWallpaper(wallpaper ? *wallpaper : theme.wallpaper, _compact);
  _messages->update();
}

QSize ThemePreview::sizeHint() const { return QSize(_compact ? 96 : 320, int(_height)); }

void ThemePreview::resizeEvent(QResizeEvent*) {
  _wallpaper->setGeometry(rect());
  _messages->setGeometry(rect());
  const double r = _compact ? 12 : 16;
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), r, r);
  setMask(QRegion(path.toFillPolygon().toPolygon()));
}

}  // namespace pelk
