#pragma once
#include <QPoint>
#include <QPointer>
#include <QString>
#include <optional>

#include <qcoro/qcorotask.h>

#include "appearance/appearance.h"
#include "chat_models.h"
#include "widgets/avatar.h"
#include "widgets/element_list.h"

class QWidget;

namespace pelk {

class ChatFoldersModel;
class ChatsModel;
class HomeController;
class MediaService;

// What one chat row shows; rows with equal data are not laid out again.
struct ChatRowData {
  enum class Tick { none, single, both };
  enum class Second { typing, draft, preview };

  qint64 chatId = 0;
  QString title;
  bool group = false, saved = false, muted = false, pinned = false, active = false;
  AvatarSpec avatar;
  std::optional<QString> picture;
  std::optional<QString> animated;  // played while the row holds an avatar slot
  ProfileStyle style;                // the peer's decoration, drawn still
  Tick tick = Tick::none;
  QString stamp;
  Second second = Second::preview;
  QString text;
  qint64 unread = 0;

  bool operator==(const ChatRowData&) const = default;
};

// The values a chat row is made of.
ChatRowData chatRowData(const ChatDto& chat, ChatsModel& chats, UsersModel* users, qint64 ownId, bool pinned,
                        bool active, qint64 nowMs);

// The second line of a typing notice by its kind.
QString typingText(const QString& kind);
// A draft on one line: markup removed, spoilers hidden, white space runs made one blank.
QString draftLine(const QString& draft);

class ChatRowElement : public ListElement {
 public:
  ChatRowElement(ChatRowData data, QPointer<MediaService> media, bool rounded, QPointer<PelkClient> client = {})
      : _data(std::move(data)), _media(std::move(media)), _client(std::move(client)), _rounded(rounded) {}
  const ChatRowData& data() const { return _data; }
  QString key() const override { return QStringLiteral("chat.") + QString::number(_data.chatId); }
  int height(int width) const override;
  void paint(QPainter& p, const QRect& r, const ElementState& state) const override;
  // Kept as a picture unless its avatar plays.
  bool still() const override;
  // The peer's decoration over the rows around.
  QMargins reach(int width) const override;
  static int rowHeight();
  // The owner name of the row's avatar slot, and where its avatar lies in the row.
  QString motionOwner() const { return QStringLiteral("home.row.") + QString::number(_data.chatId); }
  static QRectF avatarBox(const QRect& row, bool small);

 private:
  ChatRowData _data;
  QPointer<MediaService> _media;
  QPointer<PelkClient> _client;  // the account of the peer's decoration pictures
  bool _rounded;
};

// The actions a row can be swiped to, after the rules of the saved chat and of unread counts.
struct SwipeChoice {
  SwipeAction left = SwipeAction::none, right = SwipeAction::none;
  ElementList::SwipeSides sides() const { return {left != SwipeAction::none, right != SwipeAction::none}; }
};
SwipeChoice swipeChoice(SwipeAction left, SwipeAction right, bool saved, qint64 unread);

// The coloured box under a slid row: `start` for the one a rightward drag reveals.
void paintSwipeBackground(QPainter& p, const QRect& r, SwipeAction action, bool pinned, bool muted, bool start,
                          double dpr);

// Pin, read or mute one chat; an ApiError shows in the transient bar.
QCoro::Task<void> chatAction(QWidget* from, ChatDto chat, SwipeAction action);
// The context menu of a row at a point of the window.
QCoro::Task<void> chatMenu(QWidget* from, ChatDto chat, QPoint at);
// The "В папку" dialog.
QCoro::Task<void> toFolder(QWidget* from, ChatDto chat);

}  // namespace pelk
