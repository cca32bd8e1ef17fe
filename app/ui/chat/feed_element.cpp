/*
 * Gives the rows of a conversation their common behaviour and a plain set of them. A FeedElement
 * caches its height by width and theme version, and its layout also leaves behind the rectangles
 * that painting and hit testing use, so a row is measured before it is painted. Changes run the
 * other way: invalidate drops the cached height and tells the holder, and FeedWrapper passes this
 * on from its child. FeedElements bundles the factories that build rows, and one set at a time is
 * current for the process.
 */
#include "chat/feed_element.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QWidget>
#include <cmath>

#include "chat/message_bubble.h"
#include "state/message_markup.h"
#include "theme/theme.h"

namespace pelk {

FeedElement::~FeedElement() = default;

// Lays out again only when the width or the theme's version differs from the last time. The theme
// counts because fonts and scaled sizes come from it.
int FeedElement::height(int width) {
  const quint64 version = Theme::current().version();
  if (width != _cachedWidth || version != _cachedVersion) {
    _cachedHeight = layout(width);
    _cachedWidth = width;
    _cachedVersion = version;
  }
  return _cachedHeight;
}

// Does part of the work before the deadline and answers whether it is done. The height stays
// uncached unless layoutSome stores it with keepHeight, in which case the next height call costs
// nothing.
bool FeedElement::measure(int width, const QDeadlineTimer& until) {
  if (width == _cachedWidth && Theme::current().version() == _cachedVersion) return true;
  // A layout in steps may leave the element's parts half made: the cached height goes too.
  _cachedWidth = -1;
  return layoutSome(width, until);
}

// An element without steps reports that it is done, and its whole layout then happens in height.
bool FeedElement::layoutSome(int, const QDeadlineTimer&) { return true; }

// For a layout finished outside layout(): height then answers with this value for the same width
// and theme.
void FeedElement::keepHeight(int width, int height) {
  _cachedHeight = height;
  _cachedWidth = width;
  _cachedVersion = Theme::current().version();
}

// The defaults suit a row that reacts to nothing: it is never hit, claims no pointer event and has
// no child widget.
void FeedElement::prepare(const FeedPrepare&) const {}
FeedHit FeedElement::hitTest(QPointF) const { return {}; }
bool FeedElement::pointer(const FeedPointer&) { return false; }
void FeedElement::update(const BubbleInput&) {}
QWidget* FeedElement::createChild(QWidget*) { return nullptr; }
QRect FeedElement::childRect(int) const { return {}; }

void FeedElement::setCallbacks(std::function<void()> repaint, std::function<void()> relayout) {
  _repaint = std::move(repaint);
  _relayout = std::move(relayout);
}

// No real width equals -1, so the next height call lays out anew. The cache is dropped before the
// holder is told, because the holder may ask for the height from within the callback.
void FeedElement::invalidate() {
  _cachedWidth = -1;
  if (_relayout) _relayout();
}

void FeedElement::repaint() const {
  if (_repaint) _repaint();
}

// The child must not be null. Its invalidate has to reach the wrapper's own, or the wrapper would
// go on answering with its old cached height. The callbacks hold this, which is sound because the
// wrapper owns the child.
FeedWrapper::FeedWrapper(std::unique_ptr<FeedElement> child) : _child(std::move(child)) {
  // The child's requests go to whoever holds the wrapper.
  _child->setCallbacks([this] { repaint(); }, [this] { invalidate(); });
}
void FeedWrapper::paint(QPainter& p, const FeedPaint& ctx) const { _child->paint(p, ctx); }
void FeedWrapper::prepare(const FeedPrepare& ctx) const { _child->prepare(ctx); }
FeedHit FeedWrapper::hitTest(QPointF pos) const { return _child->hitTest(pos); }
bool FeedWrapper::pointer(const FeedPointer& event) { return _child->pointer(event); }
void FeedWrapper::update(const BubbleInput& input) { _child->update(input); }
QWidget* FeedWrapper::createChild(QWidget* parent) { return _child->createChild(parent); }
QRect FeedWrapper::childRect(int width) const { return _child->childRect(width); }
// Goes through the child's cache, so a child already measured at this width is not laid out twice.
int FeedWrapper::layout(int width) { return _child->height(width); }
bool FeedWrapper::layoutSome(int width, const QDeadlineTimer& until) { return _child->measure(width, until); }

namespace {

// A centred white pill on translucent black: day headers and service lines.
class PlainChip : public FeedElement {
 public:
  // With an empty onTap the chip is mere text: it shows no hand cursor and lets pointer events
  // through.
  PlainChip(QString text, std::function<void()> onTap, bool service)
      : _text(std::move(text)), _onTap(std::move(onTap)), _service(service) {}

  void paint(QPainter& p, const FeedPaint&) const override {
    const Theme& t = Theme::current();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 56));
    p.drawRoundedRect(_pill, t.pxf(14), t.pxf(14));
    p.setPen(Qt::white);
    p.setFont(font());
    p.drawText(_pill.adjusted(t.pxf(padX()), 0, -t.pxf(padX()), 0), Qt::AlignCenter | Qt::TextWordWrap, _text);
  }

  FeedHit hitTest(QPointF pos) const override {
    FeedHit hit;
    hit.inside = _pill.contains(pos);
    if (hit.inside && _onTap) hit.cursor = Qt::PointingHandCursor;
    return hit;
  }

  // The press is claimed as well, although only a left release runs the callback. Other kinds of
  // event are left to whoever holds the row.
  bool pointer(const FeedPointer& e) override {
    if (!_onTap || !_pill.contains(e.pos)) return false;
    if (e.kind == FeedPointer::Kind::release && e.button == Qt::LeftButton) _onTap();
    return e.kind == FeedPointer::Kind::press || e.kind == FeedPointer::Kind::release;
  }

 protected:
  // Finds the wrapped text's size first and builds the pill around it. At scale 1 and width 400 a
  // service chip has 400 - 64 - 24 = 312 for its text, and a day chip 400 - 20 = 380.
  int layout(int width) override {
    const Theme& t = Theme::current();
    const double side = _service ? t.pxf(32) : 0;
    const double maxText = std::max(1.0, width - 2 * side - 2 * t.pxf(padX()));
    const QFontMetricsF fm(font());
    const QRectF text = fm.boundingRect(QRectF(0, 0, maxText, 1e6), Qt::TextWordWrap | Qt::AlignCenter, _text);
    // Rounded up so that the text, painted in the same inner width, wraps as it was measured.
    const double w = std::ceil(text.width()) + 2 * t.pxf(padX());
    const double h = std::ceil(text.height()) + 2 * t.pxf(padY());
    const double margin = t.pxf(_service ? 5 : 8);
    _pill = QRectF((width - w) / 2, margin, w, h);
    return int(std::ceil(h + 2 * margin));
  }

 private:
  double padX() const { return _service ? 12 : 10; }
  double padY() const { return _service ? 5 : 4; }
  QFont font() const { return Theme::current().font(13.5, QFont::Medium); }

  QString _text;
  std::function<void()> _onTap;
  bool _service;
  QRectF _pill;
};

// A message without content shows its error, or nothing, and italic tells the caller to set it
// apart. Otherwise a text message gives its plain text and other types their preview.
QString messageText(const ChatMessage& m, bool* italic) {
  *italic = false;
  if (!m.content) {
    *italic = true;
    return m.error.value_or(QString());
  }
  if (m.content->type() == QLatin1String("text")) return plainMessageText(m.content->text(), true);
  return m.content->previewFor(true);
}

// The delivery mark's room at the end of a plain bubble's meta line.
constexpr double kMarkRoom = 20;

// A plain bubble: author, reply quote, the text or preview (one line per album member), the
// reactions as text and the time with the delivery mark.
class PlainBubble : public FeedElement {
 public:
  explicit PlainBubble(const BubbleInput& in) : _in(in) {}

  // The new input is in place before invalidate, since the holder may measure the row at once.
  void update(const BubbleInput& in) override {
    _in = in;
    invalidate();
  }

  // Draws into the rectangles of the last layout, and takes its fonts and strings from the same
  // helpers as layout does, so that the text fits the room measured for it.
  void paint(QPainter& p, const FeedPaint&) const override {
    const Theme& t = Theme::current();
    const PelkColors& c = t.colors();
    const bool own = _in.ownSide();
    const bool lines = _in.style.layout == ChatLayout::lines;
    p.setRenderHint(QPainter::Antialiasing);
    // The lines layout draws no background, but _box is still set and decides what counts as
    // inside the row.
    if (!lines) {
      p.setPen(Qt::NoPen);
      p.setBrush(own ? c.bubble : c.bubbleIn);
      p.drawRoundedRect(_box, t.pxf(_in.style.radius), t.pxf(_in.style.radius));
    }
    const QColor text = own ? c.textOut : c.textIn;
    const QColor time = own ? c.timeOut : c.timeIn;
    if (_in.authorName) {
      p.setPen(authorColor(_in.senderId));
      p.setFont(t.font(14.5 * _in.style.scale(), QFont::Medium));
      p.drawText(_author, Qt::AlignLeft | Qt::AlignVCenter, elided(*_in.authorName, _author.width()));
    }
    if (!_quote.isEmpty()) {
      const QColor accent = own ? c.timeOut : t.scheme().primary;
      QColor bg = accent;
      bg.setAlphaF(0.1);
      p.setPen(Qt::NoPen);
      p.setBrush(bg);
      p.drawRoundedRect(_quote, t.pxf(4), t.pxf(4));
      p.setBrush(accent);
      p.drawRect(QRectF(_quote.left(), _quote.top(), t.pxf(3), _quote.height()));
      p.setPen(accent);
      p.setFont(quoteFont());
      const QRectF inner = _quote.adjusted(t.pxf(8), t.pxf(4), -t.pxf(8), -t.pxf(4));
      const double line = QFontMetricsF(quoteFont()).height();
      p.drawText(QRectF(inner.left(), inner.top(), inner.width(), line), Qt::AlignLeft, elided(quoteAuthor(), inner.width()));
      p.setPen(text);
      p.drawText(QRectF(inner.left(), inner.top() + line, inner.width(), line), Qt::AlignLeft,
                 elided(replyPreview(_in.replyTo.get()), inner.width()));
    }
    p.setFont(textFont(false));
    // Tiles exist only for albums, and _tiles[i] belongs to _in.group[i]. A selected member gets
    // the stronger tint.
    for (size_t i = 0; i < _tiles.size(); ++i) {
      const bool on = _in.selected && _in.selected->contains(_in.group[i]->id);
      p.setPen(Qt::NoPen);
      QColor tile = t.scheme().primary;
      tile.setAlphaF(on ? 0.26 : 0.08);
      p.setBrush(tile);
      p.drawRoundedRect(_tiles[i], t.pxf(5), t.pxf(5));
      p.setPen(text);
      const ChatMessage& m = *_in.group[i];
      p.drawText(_tiles[i].adjusted(t.pxf(6), 0, -t.pxf(6), 0), Qt::AlignLeft | Qt::AlignVCenter,
                 elided(m.content ? m.content->previewFor(true) : m.error.value_or(QString()), _tiles[i].width()));
    }
    bool italic = false;
    const QString body = bodyText(&italic);
    p.setFont(textFont(italic));
    p.setPen(italic ? time : text);
    p.drawText(_text, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, body);
    if (!_reactions.isEmpty()) {
      p.setPen(text);
      p.setFont(t.font(13 * _in.style.scale()));
      p.drawText(_reactionsRect, Qt::AlignLeft | Qt::AlignVCenter, reactionsText());
    }
    p.setFont(t.font(12));
    p.setPen(time);
    // The mark takes the end of the meta line; the time stands before it.
    const bool mark = _in.mine && _in.showTicks;
    p.drawText(_meta.adjusted(0, 0, mark ? -t.pxf(kMarkRoom) : 0, 0), Qt::AlignRight | Qt::AlignBottom, metaText());
    // The mark is 16 wide within the 20 kept for it, which leaves 4 between it and the time.
    if (mark) paintMark(p, QRectF(_meta.right() - t.pxf(16), _meta.bottom() - t.pxf(14), t.pxf(16), t.pxf(14)));
  }

  FeedHit hitTest(QPointF pos) const override {
    FeedHit hit;
    hit.inside = _box.contains(pos);
    // The hand shows only where a tap has a handler to run.
    if (!_quote.isEmpty() && _quote.contains(pos) && _in.onQuoteTap) hit.cursor = Qt::PointingHandCursor;
    if (_in.authorName && _author.contains(pos) && _in.onAuthorTap) hit.cursor = Qt::PointingHandCursor;
    return hit;
  }

  // Points beside the bubble are not claimed, though the row spans the full width.
  bool pointer(const FeedPointer& e) override {
    if (!_box.contains(e.pos)) return false;
    const QPoint global = e.globalPos.toPoint();
    switch (e.kind) {
      case FeedPointer::Kind::press:
        // Claimed on trust: what the tap means is decided at the release.
        return e.button == Qt::LeftButton;
      case FeedPointer::Kind::release: {
        if (e.button != Qt::LeftButton) return false;
        // The quote takes the tap even without a handler, so tapping it never retries a failed
        // message.
        if (!_quote.isEmpty() && _quote.contains(e.pos)) {
          if (_in.onQuoteTap) _in.onQuoteTap();
          return true;
        }
        if (_in.authorName && _author.contains(e.pos) && _in.onAuthorTap) {
          _in.onAuthorTap(global);
          return true;
        }
        // Only album members have tiles; in a single message tileAt gives -1 and the tap falls
        // through to the retry.
        if (const int i = tileAt(e.pos); i >= 0 && _in.onToggle) {
          _in.onToggle(_in.group[size_t(i)]);
          return true;
        }
        // A tap on the rest of a failed bubble sends again; on any other bubble it is claimed and
        // does nothing.
        if (failed() && _in.onRetry) _in.onRetry();
        return true;
      }
      case FeedPointer::Kind::longPress:
        // Over a tile the menu is for that one member, elsewhere for the whole message.
        if (const int i = tileAt(e.pos); i >= 0 && _in.onItemMenu) {
          _in.onItemMenu(_in.group[size_t(i)], global);
          return true;
        }
        if (_in.onLongPress) _in.onLongPress(global);
        return true;
      case FeedPointer::Kind::secondaryClick:
        if (const int i = tileAt(e.pos); i >= 0 && _in.onItemMenu) {
          _in.onItemMenu(_in.group[size_t(i)], global);
          return true;
        }
        // In an album a secondary click beside the tiles opens nothing, yet it is still claimed.
        if (_in.group.size() <= 1 && _in.onSecondaryTap) _in.onSecondaryTap(global, e.pos.toPoint(), e.device);
        return true;
      default:
        return false;
    }
  }

 protected:
  // Stacks author, quote, tiles, text, meta line and reactions from top to bottom with y as the
  // running edge. The parts are placed at x = 0 and widen contentW as they come; only when that is
  // final is the box's position known, and they are moved into it.
  int layout(int width) override {
    const Theme& t = Theme::current();
    const bool own = _in.ownSide();
    const bool lines = _in.style.layout == ChatLayout::lines;
    const double inner = innerGap(), tailGap = _in.style.densitySpacing();
    // A row with a tail closes with the wider density spacing below it, the others with the small
    // inner gap.
    const double top = t.pxf(inner), bottom = t.pxf(_in.tail ? tailGap : inner);
    const double left = t.pxf(lines ? 0 : own ? 48 : 8), right = t.pxf(lines ? 12 : own ? 8 : 48);
    const double padX = lines ? 0 : t.pxf(10), padY = lines ? t.pxf(1) : t.pxf(6);
    // At scale 1, width 400 and a larger maxWidth, a bubble may take 400 - 48 - 8 = 344 and its
    // content 344 - 20 = 324. The floors of 40 and 20 keep the sizes positive in a very narrow
    // view.
    const double maxBox = std::max(t.pxf(40), std::min(t.pxf(_in.maxWidth), width - left - right));
    const double maxInner = std::max(t.pxf(20), maxBox - 2 * padX);

    const QFontMetricsF small(t.font(12));
    const double metaW = small.horizontalAdvance(metaText()) + (_in.mine && _in.showTicks ? t.pxf(kMarkRoom) : 0);
    // The bubble is at least as wide as its time and mark, even when the text is one letter.
    double contentW = metaW;
    double y = top + padY;
    _author = {};
    if (_in.authorName) {
      const QFontMetricsF fm(t.font(14.5 * _in.style.scale(), QFont::Medium));
      _author = QRectF(0, y, std::min(maxInner, fm.horizontalAdvance(*_in.authorName) + 1), fm.height());
      contentW = std::max(contentW, _author.width());
      y += fm.height() + t.pxf(2);
    }
    _quote = {};
    // A reply is quoted even when the answered message is not at hand and only the content refers
    // to it; replyPreview is then given null.
    if (_in.replyTo || (_in.message->content && _in.message->content->reply())) {
      const QFontMetricsF fm(quoteFont());
      const double w = std::min(maxInner, std::max(fm.horizontalAdvance(quoteAuthor()),
                                                   fm.horizontalAdvance(replyPreview(_in.replyTo.get()))) + t.pxf(16));
      // Two lines, author and preview, plus the 4 above and below that painting insets. The 16 in
      // the width are likewise its 8 on either side.
      _quote = QRectF(0, y, w, 2 * fm.height() + t.pxf(8));
      contentW = std::max(contentW, w);
      y += _quote.height() + t.pxf(5);
    }
    // Emptied on each pass, so a row that is no longer an album keeps no tiles to draw or hit.
    _tiles.clear();
    if (_in.group.size() > 1) {
      const double h = QFontMetricsF(textFont(false)).height() + t.pxf(8);
      for (size_t i = 0; i < _in.group.size(); ++i) {
        _tiles.emplace_back(0, y, maxInner, h);
        y += h + t.pxf(3);
      }
      // Tiles span the full content width, so an album's bubble does too.
      contentW = maxInner;
    }
    bool italic = false;
    const QString body = bodyText(&italic);
    const QFontMetricsF fm(textFont(italic));
    // The meta line sits after the last text line; room is kept for it.
    QRectF text = fm.boundingRect(QRectF(0, 0, maxInner, 1e7), Qt::TextWordWrap, body);
    // An album without a caption, or any other empty body, takes no height, and the meta line
    // follows directly.
    if (body.isEmpty()) text = QRectF(0, 0, 0, 0);
    _text = QRectF(0, y, std::min(maxInner, std::ceil(text.width()) + 1), std::ceil(text.height()));
    contentW = std::max(contentW, _text.width());
    y += _text.height();
    const double lastLine = body.isEmpty() ? 0 : fm.horizontalAdvance(body.section(u'\n', -1));
    // The time goes beside the text only when that is a single line, hence the limit of 1.5 line
    // heights, and both fit. With 324 available, a text of 100 and a meta of 60 need 100 + 8 + 60
    // = 168 and share the line.
    const bool metaBeside = !body.isEmpty() && text.height() < fm.height() * 1.5 && lastLine + metaW + t.pxf(8) <= maxInner;
    if (metaBeside) {
      contentW = std::max(contentW, _text.width() + t.pxf(8) + metaW);
    } else {
      // Otherwise the meta line gets a line of its own below the text.
      y += small.height();
    }
    _reactions = reactionsText();
    _reactionsRect = {};
    if (!_reactions.isEmpty()) {
      const QFontMetricsF rf(t.font(13 * _in.style.scale()));
      // Reactions come after the meta line's room, so the time stays next to the text.
      _reactionsRect = QRectF(0, y + t.pxf(4), rf.horizontalAdvance(_reactions) + 1, rf.height());
      contentW = std::max(contentW, _reactionsRect.width());
      y += rf.height() + t.pxf(4);
    }
    const double boxW = std::min(maxBox, contentW + 2 * padX);
    // Own bubbles are set against the right margin, the others against the left.
    const double boxX = own ? width - right - boxW : left;
    const double dx = boxX + padX;
    for (QRectF* r : {&_author, &_quote, &_text, &_reactionsRect}) {
      if (!r->isNull()) r->translate(dx, 0);
    }
    for (QRectF& r : _tiles) r.translate(dx, 0);
    const double boxBottom = y + padY;
    _box = QRectF(boxX, top, boxW, boxBottom - top);
    // Covers the whole content height because painting aligns the time to its bottom right corner.
    // That lands on the last text line or on the extra line, whichever was kept.
    _meta = QRectF(boxX + padX, top, boxW - 2 * padX, boxBottom - padY - top);
    // Adding the reactions moved the bottom edge down; this brings it back to where the text and
    // meta ended.
    if (!_reactionsRect.isNull()) _meta.setBottom(_reactionsRect.top() - t.pxf(4));
    return int(std::ceil(boxBottom + bottom));
  }

 private:
  // The gap is kept above and below each row, so two normal neighbours without tails stand 1.5 +
  // 1.5 = 3 apart.
  double innerGap() const {
    switch (_in.style.density) {
      case MessageDensity::compact: return 0.5;
      case MessageDensity::roomy: return 3;
      case MessageDensity::normal: break;
    }
    return 1.5;
  }
  QFont textFont(bool italic) const {
    QFont f = Theme::current().font(_in.style.textSize);
    f.setItalic(italic);
    return f;
  }
  QFont quoteFont() const { return Theme::current().font(14 * _in.style.scale()); }
  QString quoteAuthor() const { return _in.replyAuthor.value_or(QString()); }
  static QColor authorColor(qint64 senderId) {
    static const QRgb palette[] = {0xFFE17076, 0xFFF5A15E, 0xFFA695E7, 0xFF6DBF5C, 0xFF4DB7C8, 0xFF5CA3DE, 0xFFE575A6};
    // Depends on the id alone, so a sender keeps one colour in each chat: 10 % 7 picks entry 3,
    // and so does -10.
    return QColor::fromRgba(palette[std::abs(senderId) % 7]);
  }
  static QString elided(const QString& s, double width) {
    return QFontMetricsF(Theme::current().font(14)).elidedText(s, Qt::ElideRight, width);
  }
  QString bodyText(bool* italic) const {
    if (_in.group.size() > 1) {
      *italic = false;
      // In an album this is the caption of the message that stands for the group; the members show
      // in their tiles.
      return _in.message->content ? plainMessageText(_in.message->content->text(), true) : QString();
    }
    return messageText(*_in.message, italic);
  }
  QString metaText() const {
    QString s;
    if (_in.message->editedAt) s = QStringLiteral("изм. ");
    s += _in.style.time(_in.message->createdAt);
    return s;
  }
  QString reactionsText() const {
    // The map sorts by emoji, so the line keeps its order whichever reaction came first. Two
    // hearts and one thumb make two parts, each an emoji with its count.
    QMap<QString, int> counts;
    for (const MessageReaction& r : _in.reactions) counts[r.emoji] += 1;
    QStringList parts;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) parts << it.key() + u' ' + QString::number(it.value());
    return parts.join(QStringLiteral("  "));
  }
  // One failed member marks the whole album. The message itself is looked at too, which covers an
  // empty group.
  bool failed() const {
    for (const ChatMessagePtr& m : _in.group) {
      if (m->status == MsgStatus::failed) return true;
    }
    return _in.message->status == MsgStatus::failed;
  }
  bool sending() const {
    for (const ChatMessagePtr& m : _in.group) {
      if (m->status == MsgStatus::sending) return true;
    }
    return _in.message->status == MsgStatus::sending;
  }
  // The first tile under the point; the gaps between tiles and rows without tiles give -1.
  int tileAt(QPointF pos) const {
    for (size_t i = 0; i < _tiles.size(); ++i) {
      if (_tiles[i].contains(pos)) return int(i);
    }
    return -1;
  }
  // Failure comes before sending, so an album with a failed member shows the error even while
  // others are still on their way.
  void paintMark(QPainter& p, const QRectF& r) const {
    const Theme& t = Theme::current();
    const bool own = _in.ownSide();
    QPen pen(failed() ? t.scheme().error : sending() ? (own ? t.colors().timeOut : t.colors().timeIn) : t.colors().checks,
             t.pxf(1.5));
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const QPointF c = r.center();
    if (failed()) {
      p.drawEllipse(c, t.pxf(6), t.pxf(6));
      p.drawLine(QPointF(c.x(), c.y() - t.pxf(3)), QPointF(c.x(), c.y() + t.pxf(1)));
      p.drawPoint(QPointF(c.x(), c.y() + t.pxf(3)));
    } else if (sending()) {
      p.drawEllipse(c, t.pxf(5.5), t.pxf(5.5));
      p.drawLine(c, QPointF(c.x(), c.y() - t.pxf(3.5)));
      p.drawLine(c, QPointF(c.x() + t.pxf(2.5), c.y()));
    } else {
      // A tick spans 1 to 10 from the left edge. The second, moved by 5, ends at 15 and so stays
      // within the mark's 16.
      auto tick = [&](double dx) {
        QPainterPath path;
        path.moveTo(r.left() + dx + t.pxf(1), c.y());
        path.lineTo(r.left() + dx + t.pxf(4), c.y() + t.pxf(3));
        path.lineTo(r.left() + dx + t.pxf(10), c.y() - t.pxf(4));
        p.drawPath(path);
      };
      tick(0);
      if (_in.read) tick(t.pxf(5));
    }
  }

  BubbleInput _in;
  QRectF _box, _author, _quote, _text, _meta, _reactionsRect;
  std::vector<QRectF> _tiles;
  QString _reactions;
};

// A deleted row without motion: nothing in its place.
class Gone : public FeedElement {
 public:
  void paint(QPainter&, const FeedPaint&) const override {}
  // True from the start, as there is no motion to wait for.
  bool finished() const override { return true; }

 protected:
  int layout(int) override { return 0; }
};

// Starts out as the set from bubbleElements, created at the first call; the plain set has to be
// put in with use.
FeedElements& registered() {
  static FeedElements elements = bubbleElements();
  return elements;
}

}  // namespace

// A complete set without motion: appear hands the row back unwrapped, and vanish destroys the row
// it is given and leaves an element of no height.
FeedElements FeedElements::plain() {
  FeedElements e;
  e.name = QStringLiteral("plain");
  e.bubble = [](const BubbleInput& in) { return std::make_unique<PlainBubble>(in); };
  e.dayChip = [](const QString& text) { return std::make_unique<PlainChip>(text, nullptr, false); };
  e.serviceChip = [](const QString& text, std::function<void()> onTap) {
    return std::make_unique<PlainChip>(text, std::move(onTap), true);
  };
  e.appear = [](std::unique_ptr<FeedElement> row, AppearInput) { return row; };
  e.vanish = [](std::unique_ptr<FeedElement>) -> std::unique_ptr<FeedElement> { return std::make_unique<Gone>(); };
  return e;
}

const FeedElements& FeedElements::current() { return registered(); }

// Returns the set that was current so the caller can put it back. Only rows built afterwards come
// from the new one, and a reference got from current sees the change too.
FeedElements FeedElements::use(FeedElements elements) {
  FeedElements old = std::move(registered());
  registered() = std::move(elements);
  return old;
}

}  // namespace pelk
