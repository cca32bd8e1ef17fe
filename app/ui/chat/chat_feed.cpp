/*
 * Turns a chat thread into the rows an AnchoredList lays out and paints: one row per message or
 * album, plus a spinner row while older history remains. rebuild() stores the facts, regroups the
 * messages and refreshes the rows already made; element() makes the others when the list first
 * asks for them. Groups run oldest first while list indexes count from the newest, so lookups
 * convert with size - 1 - index. A row owns its content element and shifts painting, hit tests and
 * pointer events into that element's coordinates. On a separate path, syncMotion() reports the
 * visible animated avatars to AvatarMotion, at most once per turn of the event loop.
 */
#include "chat/chat_feed.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "providers/covered.h"
#include "providers/fmt.h"
#include "appearance/chat_fonts.h"
#include "chat/chat_icons.h"
#include "chat/message_bubble.h"
#include "chat/swipe_reply.h"
#include "state/message_search.h"
#include "state/client.h"
#include "theme/theme.h"
#include "widgets/avatar.h"
#include "widgets/styled_name.h"

namespace pelk {

namespace {

// The spinner row's key. It belongs to no message, so key() and indexOfKey() handle it apart from
// _groupOfKey.
const char kMoreKey[] = "history-more";

QString nameOf(const UserPublic& u) { return u.displayName.isEmpty() ? u.username : u.displayName; }

QColor authorColor(qint64 senderId) {
  static const QRgb palette[] = {0xFFE17076, 0xFFF5A15E, 0xFFA695E7, 0xFF6DBF5C, 0xFF4DB7C8, 0xFF5CA3DE, 0xFFE575A6};
  return QColor::fromRgba(palette[std::abs(senderId) % 7]);
}

// The spinner row at the far end while older history remains.
class MoreRow : public FeedElement {
 public:
  // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock: this starts
  // at the top and sweeps 270 degrees, leaving the upper right quarter open. The 20 px ring starts
  // 12 px down, which centres it in the 44 px row (12 + 20 + 12).
  void paint(QPainter& p, const FeedPaint& ctx) const override {
    const Theme& t = Theme::current();
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(t.scheme().primary, t.pxf(2), Qt::SolidLine, Qt::RoundCap));
    const double s = t.pxf(20);
    p.drawArc(QRectF((ctx.width - s) / 2, t.pxf(12), s, s), 90 * 16, 270 * 16);
    p.restore();
  }

 protected:
  int layout(int) override { return Theme::current().px(44); }
};

// The content of a vanishing message when motion is off: it takes no height and reports itself
// finished from the start, so there is no effect to wait for.
class Empty : public FeedElement {
 public:
  void paint(QPainter&, const FeedPaint&) const override {}
  bool finished() const override { return true; }

 protected:
  int layout(int) override { return 0; }
};

}  // namespace

// A run is a stretch of neighbouring messages by one sender; head and tail mark its first and
// last. A service message or a change of day breaks it in both layouts, a long pause only in
// lines, where a gap of exactly kRunBreakMs still holds. Each null test comes first in its chain
// and guards the dereferences after it, and dayBreak must be set before head, which reads it.
RunFacts runFacts(const ChatMessage* prev, const ChatMessage& m, const ChatMessage* next, ChatLayout layout) {
  const bool lines = layout == ChatLayout::lines;
  RunFacts r;
  r.dayBreak = !prev || !Fmt::sameDay(prev->createdAt, m.createdAt);
  r.tail = !next || next->senderId != m.senderId || isServiceMessage(*next) || !Fmt::sameDay(next->createdAt, m.createdAt) ||
           (lines && next->createdAt - m.createdAt > kRunBreakMs);
  r.head = !prev || prev->senderId != m.senderId || isServiceMessage(*prev) || r.dayBreak ||
           (lines && m.createdAt - prev->createdAt > kRunBreakMs);
  return r;
}

// Selecting takes 38 off the width, the same 38 that Row::column() gives the tick. For bubbles, w
// = 500 gives 390, or 462 * 0.78 = 360.36 while selecting; w = 1000 gives 780, cut to 560.
double bubbleMaxWidth(double w, bool selecting, ChatLayout layout) {
  const double s = selecting ? 38 : 0;
  if (layout == ChatLayout::lines) return std::clamp(w - s - 68, 160.0, 900.0);
  return std::clamp((w - s) * 0.78, selecting ? 180.0 : 200.0, 560.0);
}

// Takes and returns unscaled units: callers divide the width by the theme's scale first and pass
// the result through pxf. A width of exactly 700 still gets the narrow margin.
double feedSideMargin(double w) { return w > 700 ? 26 : 6; }

// The client id comes first so that a message sent from here keeps its row, and the row's state,
// when its id changes from 0 to a real one. Without a client id, message 42 becomes "#42".
QString rowKey(const ChatMessage& m) {
  return m.clientId.isEmpty() ? QStringLiteral("#") + QString::number(m.id) : m.clientId;
}

bool isServiceMessage(const ChatMessage& m) {
  if (!m.content) return false;
  const QString& type = m.content->type();
  return type == QLatin1String("system") || type == QLatin1String("wallpaper");
}

// An id of 0 means the message has no real id yet, so it can't be told apart in a set of selected
// ids.
bool isSelectable(const ChatMessage& m) {
  return m.id != 0 && !m.deleted && !m.vanishing && m.content && !isServiceMessage(m);
}

// One row of the feed: an optional day chip, then a message (with its selection tick, avatar
// column or author line, tint and motion) or a service chip.
class ChatFeed::Row : public FeedElement {
 public:
  Row(ChatFeed& feed, QString key) : _feed(feed), _key(std::move(key)) {}

  // Brings the row up to date with group g; rebuild() calls it for each row it keeps, since a
  // row's neighbours can change its day chip, head and tail even when its own message did not.
  // Parts are replaced or updated only where something differs, so an unchanged row keeps its
  // measured layout and a running animation is not restarted.
  void refresh(int g) {
    _g = g;
    const auto& groups = _feed._groups;
    const auto& group = groups[size_t(g)];
    const ChatMessagePtr& m = group.front();
    const ChatMessage* prev = g > 0 ? groups[size_t(g - 1)].front().get() : nullptr;
    const ChatMessage* next = size_t(g + 1) < groups.size() ? groups[size_t(g + 1)].front().get() : nullptr;
    const FeedFacts& f = _feed._facts;
    _run = runFacts(prev, *m, next, f.style.layout);
    _message = m;
    _mine = m->senderId == f.myId;
    const FeedElements& els = FeedElements::current();
    bool changed = false;

    // The neighbours decide the chip: when older messages of the same day are loaded above, the
    // row that used to be first loses its chip here.
    const QString day = _run.dayBreak ? Fmt::dayHeader(m->createdAt) : QString();
    if (day != _dayText) {
      _dayText = day;
      _day = day.isEmpty() ? nullptr : els.dayChip(day);
      if (_day) adopt(*_day);
      changed = true;
    }
    _service = isServiceMessage(*m);
    if (_service) {
      QString text;
      std::function<void()> tap;
      if (m->content->type() == QLatin1String("wallpaper") && f.wallpaperChip) {
        std::tie(text, tap) = f.wallpaperChip(m, _mine);
      } else {
        text = m->content->text();
      }
      // The test for missing content matters for an empty text, which equals the initial _chipText
      // and would otherwise leave the row without a chip element.
      if (text != _chipText || !_content) {
        _chipText = text;
        _content = els.serviceChip(text, std::move(tap));
        adopt(*_content);
        changed = true;
      }
      _tickable = false;
      _tint = false;
    } else {
      _tickable = f.selecting && group.size() == 1 && isSelectable(*m);
      bool tint = false;
      // One selected or highlighted item tints the whole album. The tick, in contrast, is only for
      // groups of one, so _checked needs to look at the first message alone.
      for (const ChatMessagePtr& x : group) {
        if ((f.selecting && f.selected.contains(x->id)) || (f.highlightId && x->id == *f.highlightId)) tint = true;
      }
      _tint = tint;
      _checked = f.selected.contains(m->id);
      const BubbleInput input = _feed.makeInput(g, _run);
      if (m->vanishing) {
        // The effect starts once: later refreshes of the same vanishing row leave its content
        // alone.
        if (!_vanished) {
          _vanished = true;
          // _swipe points into the old content, which the next assignment destroys, so it is
          // cleared first.
          _swipe = nullptr;
          _content = f.motion ? els.vanish(els.bubble(input)) : std::make_unique<Empty>();
          adopt(*_content);
          changed = true;
        }
      } else {
        std::function<void()> reply;
        // An empty function means the message can't be replied to. The lambda copies the callback
        // and holds the message, so it does not depend on _facts staying as they are.
        if (f.canSend && m->id != 0 && !m->deleted && f.onReply) reply = [cb = f.onReply, m] { cb(m); };
        if (!_content) {
          auto swipe = std::make_unique<SwipeToReply>(els.bubble(input), reply, !f.selecting);
          // The pointer is taken before the move because _content may become the appear wrapper
          // around the swipe, while later refreshes still have to reach the swipe itself.
          _swipe = swipe.get();
          // isNew() also records the key as animated, so motion is tested first and nothing is
          // recorded while it is off.
          if (f.motion && _feed.isNew(*m, _key)) {
            AppearInput how;
            how.fromRight = _mine && f.style.layout == ChatLayout::bubbles;
            _content = els.appear(std::move(swipe), how);
          } else {
            _content = std::move(swipe);
          }
          adopt(*_content);
          _signature = signature(input);
          changed = true;
        } else {
          // Set on every refresh, outside the signature test, because the earlier callback holds
          // the message object and the facts of an earlier rebuild.
          _swipe->setReply(reply, !f.selecting);
          const QString sig = signature(input);
          if (sig != _signature) {
            _signature = sig;
            _content->update(input);
            changed = true;
          }
        }
      }
      _avatarName = authorName(m->senderId);
    }
    if (changed) invalidate();
  }

  void paint(QPainter& p, const FeedPaint& ctx) const override {
    const Theme& t = Theme::current();
    // The tint covers the whole row, day chip included, so it is painted before the painter moves.
    // After the move by _dayH, y = 0 is the top of the body, the origin that _avatar and
    // _authorLine are stored against.
    if (_tint) {
      QColor c = t.scheme().primary;
      c.setAlphaF(0.14);
      p.fillRect(QRectF(0, 0, ctx.width, _height), c);
    }
    if (_day) _day->paint(p, ctx);
    p.save();
    p.translate(0, _dayH);
    if (_tickable) {
      const double s = t.pxf(20);
      const QRectF box(_margin + (t.pxf(38) - s) / 2, (_bodyH - s) / 2, s, s);
      paintChatIcon(p, _checked ? ChatIcon::checkFilled : ChatIcon::circle, box,
                    _checked ? t.scheme().primary : t.colors().muted);
    }
    if (!_avatar.isNull()) paintAuthorAvatar(p);
    if (!_authorLine.isNull()) {
      // The author line: the name in the sender's name colours, readable on the incoming bubble.
      const FeedFacts& f = _feed._facts;
      std::vector<quint32> colours;
      if (f.user) {
        if (const auto author = f.user(_message->senderId); author && author->style) colours = author->style->name;
      }
      p.setFont(authorFont());
      paintStyledName(p, _authorLine, authorLineText(), colours, t.colors().bubbleIn,
                      authorColor(_message->senderId), Qt::AlignLeft);
    }
    if (_content) {
      p.translate(_contentX, _authorH);
      FeedPaint inner = ctx;
      inner.width = _contentW;
      // The visible area moves against the painter. With a 30 px day chip, a 20 px author line and
      // content at x = 62, a visible top of 100 in the row is 50 in the content.
      inner.visible = ctx.visible.translated(-int(_contentX), -int(_dayH + _authorH));
      _content->paint(p, inner);
    }
    p.restore();
  }

  void prepare(const FeedPrepare& ctx) const override {
    if (_day) _day->prepare(ctx);
    if (!_content) return;
    FeedPrepare inner = ctx;
    inner.width = int(_contentW);
    // The origin is in device pixels, so the offset is multiplied by the scale; the view is in the
    // element's own units and is not. An offset of (62, 50) at scale 2 moves the origin by (124,
    // 100) and the view by (-62, -50).
    inner.origin = ctx.origin + QPointF(_contentX, _dayH + _authorH) * ctx.scale;
    if (ctx.view.isValid()) inner.view = ctx.view.translated(-int(_contentX), -int(_dayH + _authorH));
    _content->prepare(inner);
  }

  FeedHit hitTest(QPointF pos) const override {
    if (!_content) return {};
    // While the row can be ticked, all of it is one target, so links, pictures and the author in
    // it do not answer.
    if (_tickable) return FeedHit{true, Qt::PointingHandCursor, {}};
    if (onAuthor(pos)) return FeedHit{true, Qt::PointingHandCursor, {}};
    return _content->hitTest(pos - QPointF(_contentX, _dayH + _authorH));
  }

  // Takes positions in row coordinates. A tickable row consumes every event, so its content sees
  // none of them, but only a left release below the day chip toggles it. Otherwise a release on
  // the author opens the author, and the rest goes on to the content in its own coordinates.
  bool pointer(const FeedPointer& e) override {
    const FeedFacts& f = _feed._facts;
    if (_tickable) {
      if (e.kind == FeedPointer::Kind::release && e.button == Qt::LeftButton && pos(e).y() >= 0 && f.onToggle) {
        f.onToggle(_message);
      }
      return true;
    }
    if (!_content) return false;
    if (e.kind == FeedPointer::Kind::release && !f.selecting && onAuthor(e.pos) && f.onAuthor) {
      f.onAuthor(_message->senderId, e.globalPos.toPoint());
      return true;
    }
    FeedPointer inner = e;
    inner.pos = e.pos - QPointF(_contentX, _dayH + _authorH);
    return _content->pointer(inner);
  }

  std::pair<FeedElement*, QPointF> content() const { return {_content.get(), QPointF(_contentX, _dayH + _authorH)}; }
  std::optional<AuthorLine> authorLine() const {
    if (_authorLine.isNull()) return std::nullopt;
    return AuthorLine{authorLineText(), authorFont()};
  }

  QWidget* createChild(QWidget* parent) override { return _content ? _content->createChild(parent) : nullptr; }
  QRect childRect(int width) const override {
    if (!_content) return {};
    return _content->childRect(int(_contentW)).translated(int(_contentX), int(_dayH + _authorH));
  }

 protected:
  // Computes the geometry that painting, hit testing and prepare() read, so it has to run before
  // them. The author rectangles are reset first because a row can lose them between layouts, and a
  // null rectangle means "not shown". _bodyH includes the author line but not the day chip.
  int layout(int width) override {
    const Theme& t = Theme::current();
    const FeedFacts& f = _feed._facts;
    _margin = t.pxf(feedSideMargin(width / t.scale()));
    _dayH = _day ? _day->height(width) : 0;
    _avatar = {};
    _authorLine = {};
    _authorH = 0;
    std::tie(_contentX, _contentW) = column(width);
    if (_service) {
      _bodyH = _content ? _content->height(int(_contentW)) : 0;
      _height = _dayH + _bodyH;
      return int(std::ceil(_height));
    }
    const bool lines = f.style.layout == ChatLayout::lines;
    const double spacing = f.style.densitySpacing();
    if (lines && _run.head) {
      const QFontMetricsF fm(authorFont());
      _authorH = t.pxf(spacing) + fm.height();
      _authorLine = QRectF(_contentX, t.pxf(spacing), std::max(0.0, width - _margin - _contentX), fm.height());
    }
    _bodyH = _authorH + (_content ? _content->height(int(_contentW)) : 0);
    if (lines && _run.head) {
      // The 36 px avatar sits in the middle of the 56 px column: 10 + 36 + 10.
      _avatar = QRectF(_contentX - t.pxf(56) + t.pxf(10), t.pxf(spacing + 2), t.pxf(36), t.pxf(36));
    } else if (!lines && f.isGroup && !_mine && f.style.groupAvatars && _run.tail) {
      // In groups the avatar stands beside the last bubble of a run, level with its bottom.
      // column() reserves the space on the run's other rows too, so that their bubbles line up.
      _avatar = QRectF(_contentX - t.pxf(34), _bodyH - t.pxf(spacing) - t.pxf(34), t.pxf(34), t.pxf(34));
    }
    _height = _dayH + _bodyH;
    return int(std::ceil(_height));
  }

  bool layoutSome(int width, const QDeadlineTimer& until) override {
    // Measures the content at the same whole width that layout() will ask for; both take it from
    // column(), and a different width here would waste the work. A row without content has nothing
    // to measure and counts as done.
    return !_content || _content->measure(int(column(width).second), until);
  }

 private:
  // The content's left edge and width in a row of a width.
  std::pair<double, double> column(int width) const {
    const Theme& t = Theme::current();
    const FeedFacts& f = _feed._facts;
    if (_service) return {0.0, double(width)};
    const double margin = t.pxf(feedSideMargin(width / t.scale()));
    // Left to right: margin, tick, then the avatar column. An incoming group bubble in a row of
    // 500 at scale 1 starts at 6 + 42 = 48 and gets 500 - 6 - 48 = 446; with a tick it starts at
    // 86 and gets 408. The lower bound of 1 keeps the width positive in a very narrow row.
    double x0 = margin;
    if (_tickable) x0 += t.pxf(38);
    if (f.style.layout == ChatLayout::lines) x0 += t.pxf(56);
    else if (f.isGroup && !_mine && f.style.groupAvatars) x0 += t.pxf(8 + 34);
    return {x0, std::max(1.0, width - margin - x0)};
  }

  // Passes a child's requests on as the row's own. Each newly made day chip or content element
  // needs this call, or its repaints and height changes would not reach the list.
  void adopt(FeedElement& el) {
    el.setCallbacks([this] { repaint(); }, [this] { invalidate(); });
  }
  QPointF pos(const FeedPointer& e) const { return e.pos - QPointF(0, _dayH); }
  bool onAuthor(QPointF p) const {
    const QPointF local = p - QPointF(0, _dayH);
    return (!_avatar.isNull() && _avatar.contains(local)) || (!_authorLine.isNull() && _authorLine.contains(local));
  }
  // In the chat font, scaled with the text.
  QFont authorFont() const {
    const ChatStyle& style = _feed._facts.style;
    // The name is 14.5 at the text size of 15.5 and grows in proportion: at 31 it is 29.
    return chatFont(style, style.textSize / 15.5 * 14.5, QFont::DemiBold);
  }
  // Tries the user's own name, then the lookup, then the chat's peer; the ellipsis stands in until
  // a later refresh finds a name.
  QString authorName(qint64 userId) const {
    const FeedFacts& f = _feed._facts;
    if (userId == f.myId && f.myName) return *f.myName;
    if (f.user) {
      if (auto u = f.user(userId)) return nameOf(*u);
    }
    if (f.peer && f.peer->id == userId) return nameOf(*f.peer);
    return QStringLiteral("…");
  }
  QString authorLineText() const {
    const FeedFacts& f = _feed._facts;
    if (_mine) return f.myName.value_or(QStringLiteral("Вы"));
    return _avatarName;
  }
  AvatarSpec authorSpec() const { return AvatarSpec(AvatarKind::user, _message->senderId, _avatarName); }
  AvatarFace authorFace() const {
    const FeedFacts& f = _feed._facts;
    const qint64 id = _message->senderId;
    std::optional<UserPublic> author = f.user ? f.user(id) : std::nullopt;
    if (!author && f.peer && f.peer->id == id) author = f.peer;
    return AvatarPainter::faceOf(authorSpec(), author, f.avatars.client);
  }
  // The author's avatar with the author's decoration; its animated picture moves while the
  // row holds one of the home's slots.
  void paintAuthorAvatar(QPainter& p) const {
    const FeedFacts& f = _feed._facts;
    AvatarDraw draw;
    draw.rounded = f.roundedAvatars;
    draw.ring = Theme::current().scheme().surface;
    AvatarPainter::paintFace(p, _avatar, authorSpec(), authorFace(), f.avatars, draw,
                             AvatarMotion::instance().holds(motionOwner()));
  }

 public:
  // The chat id keeps equal message keys of two chats apart, as in "feed.7.#42". Painting asks for
  // the slot by this string and syncMotion() requests it by the same one, so both must go through
  // here.
  QString motionOwner() const {
    const FeedFacts& f = _feed._facts;
    return QStringLiteral("feed.%1.").arg(f.chat ? f.chat->id : 0) + _key;
  }
  // The author's animated picture and where the avatar lies in the row; none without either.
  std::optional<std::pair<QString, QRectF>> movingFace() const {
    // Before the first layout the avatar rectangle is null, so such a row reports nothing. The
    // result is in row coordinates, hence the shift by the day chip's height.
    if (_avatar.isNull() || !_message) return std::nullopt;
    const AvatarFace face = authorFace();
    if (!face.animated || face.animated->isEmpty()) return std::nullopt;
    return std::pair{*face.animated, _avatar.translated(0, _dayH)};
  }

 private:
  // An upload's phase, attempt and size, and its progress to a thousandth: the strip and the
  // ring follow it without a rebuild for every piece sent.
  static QString uploadSignature(const ChatMessage& m) {
    // Rounding sets how often a bubble is updated: fractions 0.4561 and 0.4564 both give 456 and
    // cause no update. -1 marks a missing progress, apart from a real 0.
    if (!m.upload) return QStringLiteral("-");
    const UploadProgress& u = *m.upload;
    return QStringLiteral("%1.%2.%3.%4.%5")
        .arg(int(u.phase))
        .arg(u.attempt)
        .arg(u.total)
        .arg(std::llround(std::clamp(u.fraction(), 0.0, 1.0) * 1000))
        .arg(m.progress ? std::llround(std::clamp(*m.progress, 0.0, 1.0) * 1000) : -1);
  }

  // Sums up what the bubble shows; refresh() updates the content only when this string changes. A
  // new BubbleInput field that alters the look has to be added here, or its change stays unseen
  // until something else differs. The content is represented by the address of its text, which
  // avoids copying long texts but means that a change must arrive as a new content object.
  static QString signature(const BubbleInput& in) {
    QString s;
    for (const ChatMessagePtr& m : in.group) {
      s += QString::number(m->id) + u'/' + QString::number(int(m->status)) + u'/' +
           QString::number(m->editedAt.value_or(0)) + u'/' + QString::number(m->reactions.size()) + u'/' +
           QString::number(quintptr(m->content ? &m->content->text() : nullptr)) + u'/' +
           (m->error ? *m->error : QString()) + u'/' + uploadSignature(*m) + u';';
    }
    s += QStringLiteral("%1|%2|%3|%4|%5|%6|%7|%8")
             .arg(in.read)
             .arg(in.tail)
             .arg(in.maxWidth)
             .arg(in.authorName.value_or(QString()))
             .arg(in.replyTo ? in.replyTo->id : -1)
             .arg(in.selected ? in.selected->size() : -1)
             .arg(in.style.textSize)
             .arg(ChatFonts::generation());  // a font registered since: lay the text out again
    // The quote follows its message: edited, deleted or gone from the thread.
    if (in.replyTo) s += u'|' + in.replyAuthor.value_or(QString()) + u'|' + replyPreview(in.replyTo.get());
    for (auto it = in.reactions.cbegin(); it != in.reactions.cend(); ++it) s += it.value().emoji;
    if (in.selected) {
      // The count alone would miss a selection that moved within an album: one item before and one
      // after, but "+-" against "-+".
      for (const ChatMessagePtr& m : in.group) s += in.selected->contains(m->id) ? u'+' : u'-';
    }
    return s;
  }

  // The feed owns its rows, so the reference outlasts them. Facts are read through it at each use
  // and are those of the latest rebuild.
  ChatFeed& _feed;
  QString _key;
  int _g = 0;
  RunFacts _run;
  ChatMessagePtr _message;
  bool _mine = false, _service = false, _tickable = false, _tint = false, _checked = false, _vanished = false;
  QString _dayText, _chipText, _signature, _avatarName;
  std::unique_ptr<FeedElement> _day, _content;
  // Not owned: points at the swipe element inside _content, directly or within the appear wrapper.
  SwipeToReply* _swipe = nullptr;
  double _margin = 0, _dayH = 0, _bodyH = 0, _authorH = 0, _contentX = 0, _contentW = 0, _height = 0;
  QRectF _avatar, _authorLine;
};

ChatFeed::ChatFeed() : _spinner(std::make_unique<MoreRow>()) {}

// The lambdas connected in followMotion() can outlive the feed, since the list may live longer;
// they share _alive and do nothing once it is false. The avatar slots are held in a global object
// and have to be given back here.
ChatFeed::~ChatFeed() {
  *_alive = false;
  for (const QString& owner : std::as_const(_motionOwners)) AvatarMotion::instance().drop(owner);
}

// Subscribes to what can change which avatars move: scrolling, a freed slot, and the list being
// covered or uncovered. The list is the context object of these connections, so they end with it,
// while _alive covers the feed going first. Each call adds its own connections.
void ChatFeed::followMotion(AnchoredList* list) {
  _motionList = list;
  const std::shared_ptr<bool> alive = _alive;
  QObject::connect(list, &AnchoredList::scrolled, list, [this, alive] {
    if (*alive) queueMotion();
  });
  QObject::connect(&AvatarMotion::instance(), &AvatarMotion::freed, list, [this, alive] {
    if (*alive) queueMotion();
  });
  QObject::connect(&Covered::instance(), &Covered::changed, list, [this, alive] {
    if (*alive) queueMotion();
  });
  QObject::connect(&AvatarMovies::instance(), &AvatarMovies::frameReady, list, [list] { list->update(); });
  // A list that goes gives its slots back.
  QObject::connect(list, &QObject::destroyed, [this, alive](QObject* gone) {
    // If the feed follows another list by now, the slots belong to that one and must stay.
    if (!*alive || (_motionList && _motionList != gone)) return;
    // The set is taken out before the walk, so nothing that drop() sets off can change it under
    // the loop.
    const QSet<QString> owners = std::exchange(_motionOwners, {});
    for (const QString& owner : owners) AvatarMotion::instance().drop(owner);
  });
  queueMotion();
}

// Gathers requests: however many scroll steps and rebuilds come in one turn of the event loop, the
// zero timer runs a single sync after them.
void ChatFeed::queueMotion() {
  if (_motionQueued || !_motionList) return;
  _motionQueued = true;
  const std::shared_ptr<bool> alive = _alive;
  QTimer::singleShot(0, _motionList, [this, alive] {
    if (*alive) syncMotion();
  });
}

void ChatFeed::syncMotion() {
  // Cleared before the work, so that a request made during the sync queues another one and is not
  // lost.
  _motionQueued = false;
  auto* list = static_cast<AnchoredList*>(_motionList.data());
  if (!list) return;
  // As in the chat list: "autoplayCircles" read at each sync, absent counts as on.
  const bool enabled =
      AvatarMotion::active(list) && (!_facts.avatars.client || _facts.avatars.client->prefs().autoplayCircles());
  std::vector<AvatarMotion::ListFace> faces;
  // A hidden or covered list yields no rows, but syncList() is still called, with no faces, so
  // AvatarMotion learns that none is shown.
  for (const int index : list->isVisible() && !Covered::of(list) ? list->visibleRows() : std::vector<int>{}) {
    // The spinner is not a Row: the cast gives null and it is skipped.
    auto* row = dynamic_cast<Row*>(element(index));
    const std::optional<QRect> at = list->rowRect(index);
    if (!row || !at) continue;
    if (auto face = row->movingFace()) {
      // From row coordinates to the list's: an avatar at y = 10 in a row whose top is at 300 is
      // reported at 310.
      faces.push_back({row->motionOwner(), std::move(face->first), face->second.translated(at->topLeft())});
    }
  }
  AvatarMotion::instance().syncList(list, QRectF(list->rect()), faces, enabled, _motionOwners);
  list->update();
}

// Rows receive these callbacks when element() makes them, so set them before the list asks for its
// first row; rows made earlier keep the old ones.
void ChatFeed::setRepaint(std::function<void()> repaint, std::function<void()> relayout) {
  _repaint = std::move(repaint);
  _relayout = std::move(relayout);
}

// The order matters: refresh() reads the facts, the groups, _all and _gone, so all of them are
// replaced before any row is refreshed. Kept rows retain their elements and with them their state;
// new messages get a row only when the list asks.
void ChatFeed::rebuild(const ChatThread& thread, FeedFacts facts) {
  _facts = std::move(facts);
  QList<ChatMessagePtr> messages;
  messages.reserve(qsizetype(thread.messages.size()));
  for (const ChatMessagePtr& m : thread.messages) {
    // A message deleted before this thread was loaded has nothing to show; one deleted while
    // shown keeps its row until its vanishing ends.
    if (m->deleted && !m->vanishing) continue;
    messages.append(m);
  }
  // Unfiltered, unlike the groups: quotes are looked up here, and a quoted message may have no
  // row.
  _all = thread.messages;
  _gone = thread.gone();
  _groups.clear();
  _groupOfKey.clear();
  for (const QList<ChatMessagePtr>& g : groupMessageAlbums(messages)) {
    _groups.emplace_back(g.begin(), g.end());
    // Each message of an album leads to its group, so a position saved under any of their keys is
    // found again.
    for (const ChatMessagePtr& m : g) _groupOfKey.insert(rowKey(*m), int(_groups.size()) - 1);
  }
  _hasMore = thread.hasMore;
  // Drops rows whose message is gone or no longer first in its group. If an album gains an earlier
  // picture, its front key changes, element() would look under the new key, and the old row could
  // not be reached.
  for (auto it = _rows.begin(); it != _rows.end();) {
    const auto g = _groupOfKey.find(QString::fromStdString(it->first));
    // A row lives under the key of its group's first message.
    if (g == _groupOfKey.end() || rowKey(*_groups[size_t(*g)].front()) != QString::fromStdString(it->first)) {
      it = _rows.erase(it);
      continue;
    }
    static_cast<Row*>(it->second.get())->refresh(*g);
    ++it;
  }
  queueMotion();
}

// True at most once per key, because asking records it: a sent message animates with id 0 and not
// again when its real id arrives under the same client id. Without seenUpTo nothing counts as new.
bool ChatFeed::isNew(const ChatMessage& m, const QString& key) {
  if (!_facts.seenUpTo) return false;
  if (m.id != 0 && m.id <= *_facts.seenUpTo) return false;
  if (_animated.contains(key)) return false;
  _animated.insert(key);
  return true;
}

int ChatFeed::count() const { return int(_groups.size()) + (_hasMore ? 1 : 0); }

QString ChatFeed::key(int index) const {
  // With three groups, index 0 is group 2 (the newest), index 2 is group 0, and index 3 gives -1,
  // the spinner.
  const int g = int(_groups.size()) - 1 - index;
  if (g < 0) return QString::fromLatin1(kMoreKey);
  return rowKey(*_groups[size_t(g)].front());
}

std::optional<int> ChatFeed::indexOfKey(const QString& key) const {
  // The spinner sits one past the oldest group, and its key stops resolving once the whole history
  // is loaded.
  if (key == QLatin1String(kMoreKey)) return _hasMore ? std::optional<int>(int(_groups.size())) : std::nullopt;
  const auto it = _groupOfKey.find(key);
  if (it == _groupOfKey.end()) return std::nullopt;
  return int(_groups.size()) - 1 - *it;
}

// Ids have no map of their own, so this walks the groups. A message left out of them, such as one
// deleted before loading, is not found.
std::optional<int> ChatFeed::indexOfMessage(qint64 id) const {
  for (size_t g = 0; g < _groups.size(); ++g) {
    for (const ChatMessagePtr& m : _groups[g]) {
      if (m->id == id) return int(_groups.size()) - 1 - int(g);
    }
  }
  return std::nullopt;
}

// Makes the row on first use and returns the same one until a rebuild drops it; the feed keeps
// ownership. The callbacks are set before refresh(), which may already invalidate the row.
FeedElement* ChatFeed::element(int index) {
  const int g = int(_groups.size()) - 1 - index;
  if (g < 0) return _spinner.get();
  const QString k = rowKey(*_groups[size_t(g)].front());
  auto it = _rows.find(k.toStdString());
  if (it == _rows.end()) {
    auto row = std::make_unique<Row>(*this, k);
    row->setCallbacks(_repaint, _relayout);
    row->refresh(g);
    it = _rows.emplace(k.toStdString(), std::move(row)).first;
  }
  return it->second.get();
}

std::pair<FeedElement*, QPointF> ChatFeed::content(int index) {
  // The upper bound leaves out the spinner, which makes the cast to Row below valid.
  if (index < 0 || index >= int(_groups.size())) return {nullptr, {}};
  return static_cast<Row*>(element(index))->content();
}

std::optional<ChatFeed::AuthorLine> ChatFeed::authorLine(int index) {
  if (index < 0 || index >= int(_groups.size())) return std::nullopt;
  return static_cast<Row*>(element(index))->authorLine();
}

// Builds the input directly from the groups, without making a row. The index must not be negative:
// only the spinner's end is checked. A service message has no bubble and gives nothing.
std::optional<BubbleInput> ChatFeed::bubbleInput(int index) const {
  const int g = int(_groups.size()) - 1 - index;
  if (g < 0 || isServiceMessage(*_groups[size_t(g)].front())) return std::nullopt;
  const ChatMessage* prev = g > 0 ? _groups[size_t(g - 1)].front().get() : nullptr;
  const ChatMessage* next = size_t(g + 1) < _groups.size() ? _groups[size_t(g + 1)].front().get() : nullptr;
  return makeInput(g, runFacts(prev, *_groups[size_t(g)].front(), next, _facts.style.layout));
}

// Gathers all that a bubble needs for group g. The callbacks capture copies of the functions and
// shared message pointers, not the feed or its groups, so a bubble may keep them after the next
// rebuild has replaced both.
BubbleInput ChatFeed::makeInput(int g, const RunFacts& run) const {
  const FeedFacts& f = _facts;
  const auto& group = _groups[size_t(g)];
  const ChatMessagePtr m = group.front();
  BubbleInput in;
  in.message = m;
  in.group = group;
  in.mine = m->senderId == f.myId;
  const bool mine = in.mine;
  const qint64 peerRead = f.chat ? f.chat->peerLastReadId : 0;
  // An album counts as read only when all its items are: with the peer at 50, items 49 and 51 are
  // still unread. An item with id 0 has not been sent and keeps the whole group unread.
  in.read = std::all_of(group.begin(), group.end(), [&](const ChatMessagePtr& x) { return x->id != 0 && x->id <= peerRead; });
  in.tail = run.tail;
  in.maxWidth = bubbleMaxWidth(f.width, f.selecting, f.style.layout);
  if (m->content && m->content->reply()) {
    const qint64 replyId = *m->content->reply();
    for (const ChatMessagePtr& x : _all) {
      if (x->id == replyId) {
        in.replyTo = x;
        break;
      }
    }
    // Deleted while loaded: quoted as a thread loaded again quotes it.
    if (!in.replyTo) in.replyTo = _gone.value(replyId);
  }
  if (in.replyTo) {
    // If none of these branches finds a name, replyAuthor stays unset and the quote still has its
    // message.
    if (in.replyTo->senderId == f.myId) {
      in.replyAuthor = QStringLiteral("Вы");
    } else if (!f.isGroup && f.peer && f.peer->id == in.replyTo->senderId) {
      in.replyAuthor = nameOf(*f.peer);
    } else if (f.user) {
      if (auto u = f.user(in.replyTo->senderId)) in.replyAuthor = nameOf(*u);
    }
  }
  const std::optional<UserPublic> author = f.user ? f.user(m->senderId) : std::nullopt;
  // Only the first bubble of another person's run in a group carries the name. This has to come
  // before the callbacks, since onAuthorTap is set only when a name is present.
  if (f.isGroup && !mine && run.head) in.authorName = author ? nameOf(*author) : QStringLiteral("…");
  in.senderId = m->senderId;
  if (author && author->style) {
    for (quint32 c : author->style->name) in.nameColors << QColor::fromRgb(c);
  }
  in.reactions = m->reactions;
  in.myId = f.myId;
  in.showTicks = !f.isSaved;
  in.style = f.style;
  // Selecting swaps the behaviour: menus, text selection, quote jumps and author taps stay unset,
  // and the selected ids with the toggle take their place. That in.selected is present at all is
  // what marks this mode in the row's signature.
  if (!f.selecting) {
    if (f.onMenu) {
      in.onLongPress = [cb = f.onMenu, m, mine](QPoint global) { cb(m, global, mine); };
      in.onSecondaryTap = [cb = f.onMenu, m, mine](QPoint global, QPoint, FeedPointer::Device) { cb(m, global, mine); };
      in.onItemMenu = [cb = f.onMenu, mine](const ChatMessagePtr& tile, QPoint global) { cb(tile, global, mine); };
    }
    if (f.onTextSelected) in.onTextSelected = [cb = f.onTextSelected, m](std::optional<QString> text) { cb(m, text); };
    if (in.replyTo && f.onJump) in.onQuoteTap = [cb = f.onJump, r = in.replyTo] { cb(r); };
    if (in.authorName && f.onAuthor) in.onAuthorTap = [cb = f.onAuthor, id = m->senderId](QPoint p) { cb(id, p); };
  } else {
    in.selected = f.selected;
    in.onToggle = f.onToggle;
  }
  if (f.onRetry) {
    in.onRetry = [cb = f.onRetry, m] { cb(m); };
    in.onRetryItem = f.onRetry;
  }
  if (!f.isGroup && !f.isSaved && f.canSend && f.onCall) in.onCall = f.onCall;
  if (f.canSend && f.onReact) in.onReact = [cb = f.onReact, m](const QString& emoji) { cb(m, emoji); };
  // Captures the lookup and the own id by value, so it works without the feed. The own id is
  // tested first, so the user appears as "Вы" even when the lookup knows a name.
  in.nameOf = [user = f.user, myId = f.myId](qint64 id) -> QString {
    if (id == myId) return QStringLiteral("Вы");
    if (user) {
      if (auto u = user(id)) return nameOf(*u);
    }
    return QStringLiteral("…");
  };
  in.onStickerTap = f.onSticker;
  in.isMention = f.isKnownUser;
  in.onMentionTap = f.onMention;
  return in;
}

}  // namespace pelk
