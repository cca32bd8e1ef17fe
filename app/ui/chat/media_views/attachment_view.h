#pragma once
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "chat/media_views/media_layout.h"
#include "media/media_ref.h"
#include "state/chat_message.h"

namespace pelk {

class UploadProgressView;
class SendFailureView;

// One attachment of a row with what lies around it: the tile for its content type and, while
// it is sent, the upload strip, or after a failed send the retry offer.
class AttachmentCell : public QWidget {
  Q_OBJECT
 public:
  AttachmentCell(ChatMessagePtr message, bool mine, bool albumTile, std::function<void()> onRetry,
                 QWidget* parent = nullptr);
  void refresh(ChatMessagePtr message, std::function<void()> onRetry);
  QWidget* tile() const { return _tile; }
  // The corners of a photo or video tile (other tiles have their own shape).
  void setCorners(TileCorners corners);
  UploadProgressView* strip() const { return _strip; }
  SendFailureView* failure() const { return _failure; }
  // The strip's or failure line's height under a single attachment (0 without one).
  // Below a lone tile: the failure line, or the upload strip as tall as its text at the width.
  static int extraHeight(const ChatMessage& m, bool albumTile, int width);

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void build();
  void place();

  ChatMessagePtr _message;
  bool _mine;
  bool _album;
  std::function<void()> _onRetry;
  QWidget* _tile = nullptr;
  UploadProgressView* _strip = nullptr;
  SendFailureView* _failure = nullptr;
};

// The media of a bubble row: one cell, or the cells of an album at the rectangles the bubble
// laid out (relative to this widget).
class AttachmentView : public QWidget {
  Q_OBJECT
 public:
  AttachmentView(std::vector<ChatMessagePtr> group, bool mine, std::function<void(const ChatMessagePtr&)> onRetry,
                 QWidget* parent = nullptr);
  void refresh(std::vector<ChatMessagePtr> group, std::function<void(const ChatMessagePtr&)> onRetry);
  void setCellRects(QList<QRect> rects);
  const std::vector<AttachmentCell*>& cells() const { return _cells; }
  // The corners of the photos and videos: the bubble's rule for a lone one, the album's
  // small corners for cells.
  void setTileCorners(TileCorners corners);
  // A round video's resting and focused sizes, from the row's width.
  void setCircleSizes(double resting, double focused);
  // The round video's outer size (it animates), or none without one.
  std::optional<double> circleSize() const;
  // A lone file card's height at a width, or none without one.
  std::optional<int> fileCardHeight(int width) const;

 signals:
  // A round video grew or shrank, or a file card's line took more or fewer rows.
  void tileSizeChanged();

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void place();
  std::vector<ChatMessagePtr> _group;
  bool _mine;
  std::vector<AttachmentCell*> _cells;
  QList<QRect> _rects;
  std::optional<std::pair<double, double>> _circleSizes;
  std::optional<TileCorners> _corners;
};

// Whether a message's content is shown by the attachment views.
bool hasAttachmentView(const ChatMessage& m);

}  // namespace pelk
