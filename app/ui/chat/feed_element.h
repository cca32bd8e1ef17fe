#pragma once
#include <QColor>
#include <QDeadlineTimer>
#include <QList>
#include <QMap>
#include <QPointF>
#include <QRect>
#include <QSet>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "appearance/chat_style.h"
#include "media/media_ref.h"
#include "state/chat_message.h"

class QPainter;
class QWidget;

namespace pelk {

// A pointer event handed to a feed element, in the element's own coordinates.
struct FeedPointer {
  enum class Kind { press, move, release, longPress, secondaryClick, cancel };
  enum class Device { mouse, touch, stylus, trackpad };
  Kind kind = Kind::press;
  Device device = Device::mouse;
  QPointF pos;
  QPointF globalPos;
  Qt::MouseButton button = Qt::LeftButton;
  Qt::KeyboardModifiers modifiers;
};

// What lies under a point of an element.
struct FeedHit {
  bool inside = false;  // over the element's visible content (a bubble, a chip)
  Qt::CursorShape cursor = Qt::ArrowCursor;
  QString tooltip;
};

// What an element may read while painting.
struct FeedPaint {
  int width = 0;
  QRect visible;  // the part of the element on screen, in element coordinates
};

// Where an element will be painted, for work done ahead between frames.
struct FeedPrepare {
  int width = 0;
  double scale = 1;  // device pixels per logical pixel
  QPointF origin;    // the element's top-left corner in device pixels
  QRect view;        // the viewport in element coordinates (empty: anywhere)
  QDeadlineTimer until = QDeadlineTimer(QDeadlineTimer::Forever);  // when to stop making more
};

// Everything a message row hands its bubble: the row's message or album, its place in a run,
// the answered message and author, and the actions available. An absent callback disables
// what it drives.
struct BubbleInput {
  ChatMessagePtr message;              // the row's first message (an album's caption holder)
  std::vector<ChatMessagePtr> group;   // the row's messages; more than one is an album
  std::function<void(const ChatMessagePtr&, QPoint global)> onItemMenu;  // album tile menu
  std::optional<QSet<qint64>> selected;                                  // only while selecting
  std::function<void(const ChatMessagePtr&)> onToggle;                   // only while selecting
  bool mine = false;
  bool read = false;  // every message of the group is at or under the peer's read mark
  bool tail = false;  // last row of a run of one sender
  double maxWidth = 0;
  ChatMessagePtr replyTo;  // the answered message when it is loaded
  std::optional<QString> replyAuthor;
  std::function<void(QPoint global)> onLongPress;
  std::function<void(QPoint global, QPoint local, FeedPointer::Device device)> onSecondaryTap;
  std::function<void(std::optional<QString> text)> onTextSelected;
  std::function<void()> onRetry;
  // Sends one member of the row (an album's failed photo) again.
  std::function<void(const ChatMessagePtr&)> onRetryItem;
  std::function<void()> onQuoteTap;
  std::function<void(bool video)> onCall;
  std::optional<QString> authorName;
  qint64 senderId = 0;
  QList<QColor> nameColors;
  std::function<void(QPoint global)> onAuthorTap;
  QMap<qint64, MessageReaction> reactions;
  qint64 myId = 0;
  std::function<void(const QString& emoji)> onReact;
  std::function<QString(qint64 userId)> nameOf;
  std::function<void(const MediaRef& ref)> onStickerTap;
  std::function<void(const QString& username, QPoint global)> onMentionTap;
  std::function<bool(const QString& username)> isMention;
  bool showTicks = true;
  ChatStyle style;

  // Drawn on the own side: mine in the bubbles layout.
  bool ownSide() const { return mine && style.layout == ChatLayout::bubbles; }
};

// One painted row of the conversation feed. It knows its height for a width, paints itself
// (reading state, never changing it), answers hit tests and pointer events, and keeps its own
// state across refreshes of its input. The list that holds it asks for repaints and relayouts
// through the callbacks it installs.
class FeedElement {
 public:
  virtual ~FeedElement();

  // The height at a width, cached per width, theme version and scale.
  int height(int width);
  // Between frames: lays out part of a costly element (a long text) until `until` passes,
  // going on where the last call stopped. True when height() is left with little to do.
  bool measure(int width, const QDeadlineTimer& until);
  virtual void paint(QPainter& p, const FeedPaint& ctx) const = 0;
  // Between frames, for a row about to come into view (laid out at ctx.width): makes ahead
  // what paint() would reuse. Nothing by default.
  virtual void prepare(const FeedPrepare& ctx) const;
  virtual FeedHit hitTest(QPointF pos) const;
  // True when the element took the event.
  virtual bool pointer(const FeedPointer& event);
  // A refreshed input for a bubble row; the row's own state (text selection, animation) stays.
  virtual void update(const BubbleInput& input);
  // An optional widget drawn over the element (a player, a text field): made when the element
  // comes into view, deleted by the list when it leaves; placed at childRect().
  virtual QWidget* createChild(QWidget* parent);
  virtual QRect childRect(int width) const;
  // Nothing left to show (a vanished row): the list may drop it.
  virtual bool finished() const { return false; }

  void setCallbacks(std::function<void()> repaint, std::function<void()> relayout);
  // Drops the cached height and asks the list to lay out again.
  void invalidate();

 protected:
  // The height at a width; called by height() on a cache miss.
  virtual int layout(int width) = 0;
  // The part of measure() that lays out in steps; nothing by default. One that finishes a
  // whole layout may keep its height for height() with keepHeight().
  virtual bool layoutSome(int width, const QDeadlineTimer& until);
  void keepHeight(int width, int height);
  void repaint() const;

 private:
  int _cachedWidth = -1;
  quint64 _cachedVersion = 0;
  int _cachedHeight = 0;
  std::function<void()> _repaint, _relayout;
};

// An element that shows another one (motion, decoration): forwards everything by default.
class FeedWrapper : public FeedElement {
 public:
  explicit FeedWrapper(std::unique_ptr<FeedElement> child);
  void paint(QPainter& p, const FeedPaint& ctx) const override;
  void prepare(const FeedPrepare& ctx) const override;
  FeedHit hitTest(QPointF pos) const override;
  bool pointer(const FeedPointer& event) override;
  void update(const BubbleInput& input) override;
  QWidget* createChild(QWidget* parent) override;
  QRect childRect(int width) const override;
  FeedElement* child() const { return _child.get(); }

 protected:
  int layout(int width) override;
  bool layoutSome(int width, const QDeadlineTimer& until) override;

 private:
  std::unique_ptr<FeedElement> _child;
};

// How a new row grows in: from the bottom-right corner for own bubbles, else bottom-left.
struct AppearInput {
  bool fromRight = false;
};

// The makers of the feed's painted elements. Plain ones ship with the feed; the message
// renderer registers its own at start-up.
struct FeedElements {
  QString name;
  std::function<std::unique_ptr<FeedElement>(const BubbleInput&)> bubble;
  std::function<std::unique_ptr<FeedElement>(const QString& text)> dayChip;
  std::function<std::unique_ptr<FeedElement>(const QString& text, std::function<void()> onTap)> serviceChip;
  // Wraps a row that animates in once.
  std::function<std::unique_ptr<FeedElement>(std::unique_ptr<FeedElement> row, AppearInput how)> appear;
  // Wraps a deleted row that leaves; without motion the feed shows nothing in its place.
  std::function<std::unique_ptr<FeedElement>(std::unique_ptr<FeedElement> row)> vanish;

  // Preview, time and status mark; no motion.
  static FeedElements plain();
  // The set in use: the painted bubbles unless another set was put in use.
  static const FeedElements& current();
  // Puts a set in use (plain() in tests and benchmarks); returns the one it replaces.
  static FeedElements use(FeedElements elements);
};

}  // namespace pelk
