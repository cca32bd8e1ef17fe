#pragma once
#include <QFont>
#include <QImage>
#include <QMarginsF>
#include <QPointer>
#include <QRectF>
#include <memory>

#include "chat/feed_element.h"
#include "chat/feed_picture.h"
#include "chat/media_views/media_layout.h"
#include "chat/message_text.h"
#include "chat/reactions.h"
#include "clock.h"
#include "theme/animation.h"

namespace pelk {

// The chat font's family (the system's for the system font) and the font at a logical size.
QString chatFamily(const ChatStyle& style);
QFont chatFont(const ChatStyle& style, double logical, int weight = QFont::Normal, bool italic = false);

// Which layout draws a row, in the order they are tried.
enum class BubbleKind { album, call, p2p, theme, sticker, media, text };
BubbleKind bubbleKind(const BubbleInput& in);

// The room kept for the meta line after the text (logical pixels).
double metaWidth(const BubbleInput& in);
// The row's outer margin (logical pixels): left, top, right, bottom.
QMarginsF bubbleMargins(const BubbleInput& in);
// The status the meta line shows for the row: failed over sending over the first message's.
MsgStatus rowStatus(const BubbleInput& in);
// The time line of a call record: the time, and ", " with the duration when it lasted.
QString callTimeText(const BubbleInput& in);
// The direction mark of a call record: it points out for the side that placed the call, and is
// green when the call was answered or placed by this side, red for an incoming call not taken.
struct CallMark {
  bool outgoing = false;
  QColor color;
};
CallMark callMark(const BubbleInput& in);
// The second line of a quote: the replied message's preview, "Сообщение удалено" for a
// deleted one, "Сообщение недоступно" for one not loaded.
QString replyPreview(const ChatMessage* reply);
// The author colour of a user.
QColor nameColor(qint64 senderId);

// Opens an address from message text: only http and https; a failure shows a bar with
// "Копировать" that stays until dismissed. False when nothing was opened. A masked link (its
// text is not its address) shows the address and opens only after "Открыть", so this call
// opens nothing itself.
bool openMessageLink(const QString& url, QWidget* from, bool masked = false);

// One message or album row: frame, author, quote, body, meta line and reactions. Paints and
// answers pointer events; keeps only the text's spoiler and selection state across updates.
class MessageBubble : public FeedElement {
 public:
  explicit MessageBubble(const BubbleInput& input);
  ~MessageBubble() override;

  void paint(QPainter& p, const FeedPaint& ctx) const override;
  void prepare(const FeedPrepare& ctx) const override;
  FeedHit hitTest(QPointF pos) const override;
  bool pointer(const FeedPointer& event) override;
  void update(const BubbleInput& input) override;
  // The attachment views over the slot or the album cells.
  QWidget* createChild(QWidget* parent) override;
  QRect childRect(int width) const override;

  const BubbleInput& input() const { return _in; }
  BubbleKind kind() const { return _kind; }
  // Laid-out parts, in element coordinates (valid after height()).
  QRectF bubbleRect() const { return _bubble; }
  QRectF textRect() const { return _textRect; }
  QRectF quoteRect() const { return _quote; }
  QRectF reactionsRect() const { return _reactionsRect; }
  QRectF callButtonRect() const { return _callButton; }
  QList<QRectF> cellRects() const { return _cells; }
  MessageText* text() const { return _text.get(); }
  const ReactionsRow& reactions() const { return _reactions; }
  QString caption() const;
  // The quote's two lines (the author may be empty).
  const QString& quoteAuthor() const { return _quoteAuthor; }
  const QString& quoteText() const { return _quoteText; }
  // The window a link failure bar shows in; the feed sets it.
  void setHostWidget(QWidget* w) { _host = w; }
  // The kept picture of a still bubble (tests).
  const FeedPicture& picture() const { return _picture; }

 protected:
  int layout(int width) override;
  bool layoutSome(int width, const QDeadlineTimer& until) override;

 private:
  struct Corners {
    double tl, tr, br, bl;
  };
  void rebuild();
  Corners corners() const;
  // The corners of the photos and videos drawn in the bubble.
  TileCorners tileCorners() const;
  QColor sideText() const;
  TextLook textLook() const;
  QColor sideTime() const;
  // Kept as a picture: no text selection is being shown or made.
  bool still() const;
  // Everything but the dots over hidden spoilers, which move and are drawn on top.
  void paintContent(QPainter& p, const QRectF& clip) const;
  // `clip` (empty for all) as in paintContent().
  void paintFrame(QPainter& p, const QRectF& r, const QRectF& clip) const;
  void paintMeta(QPainter& p, const QRectF& contentBottomRight, bool overMedia) const;
  void paintQuote(QPainter& p) const;
  void paintAuthor(QPainter& p) const;
  void paintCall(QPainter& p) const;
  void paintAlbum(QPainter& p) const;
  void paintSlot(QPainter& p) const;
  QString slotLabel() const;
  void tickSpoilers();
  QPointF textLocal(QPointF pos) const { return pos - _textRect.topLeft(); }

  BubbleInput _in;
  BubbleKind _kind = BubbleKind::text;
  std::unique_ptr<MessageText> _text;
  ReactionsRow _reactions;
  QString _author, _forwarded, _quoteAuthor, _quoteText;
  bool _hasQuote = false;

  QRectF _bubble, _textRect, _quote, _authorRect, _forwardRect, _reactionsRect, _callButton, _slot, _metaAnchor;
  QList<QRectF> _cells;
  QRect _pictureArea;  // the frame with its shadow and the reactions
  FeedPicture _picture;
  QList<QImage> _thumbs;  // by group member
  bool _metaOverMedia = false;

  // Pointer state.
  MessageText::Hit _pressHit;
  QPointF _pressPos;
  QPoint _pressGlobal;
  bool _selecting = false;
  qsizetype _selAnchor = 0;

  Animation _spoilerCycle;
  mutable qint64 _lastPaint = 0;
  // Set while layoutSome() lays the text out in part.
  std::optional<QDeadlineTimer> _textUntil;
  bool _textDone = true;
  QWidget* _host = nullptr;
  std::function<void(const ChatMessagePtr&)> retryItem() const;
  QPointer<class AttachmentView> _media;
  // A round video's resting and focused sizes at the last layout's width.
  std::pair<double, double> _circleSizes;
  // What the last layout read from the child widget (or assumed before it existed).
  bool _laidOut = false;
  std::optional<double> _seenCard, _seenCircle;
  // The height the child card (transfer, theme or file card) asks at a width; none without one.
  std::optional<double> cardHeight(int width) const;
  void childResized();
  QPointer<class P2pFileCard> _card;
  QPointer<class ThemeMessageCard> _themeCard;
};

// The day and service pills of the feed.
class FeedChip : public FeedElement {
 public:
  FeedChip(QString text, std::function<void()> onTap, bool service);
  void paint(QPainter& p, const FeedPaint& ctx) const override;
  void prepare(const FeedPrepare& ctx) const override;
  FeedHit hitTest(QPointF pos) const override;
  bool pointer(const FeedPointer& event) override;
  QRectF pill() const { return _pill; }

 protected:
  int layout(int width) override;

 private:
  QString _text;
  std::function<void()> _onTap;
  bool _service;
  QRectF _pill;
  FeedPicture _picture;
  void paintPill(QPainter& p) const;
};

// The renderer's elements for the feed: bubbles, chips, appear and vanish.
FeedElements bubbleElements();

}  // namespace pelk
