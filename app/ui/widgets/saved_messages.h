#pragma once
#include <QWidget>
#include <optional>

#include <qcoro/qcorotask.h>

#include "chat_models.h"

class QPainter;

namespace pelk {

class ChatsModel;
class HomeController;

// The saved-messages chat is the direct chat whose peer is the signed-in user.
bool isSavedMessages(const std::optional<ChatDto>& chat, qint64 ownId);

// Opens (creating when needed) the saved-messages chat as the root page; a failure shows
// "Не удалось открыть Избранное. Попробуйте ещё раз." for 4 seconds.
QCoro::Task<void> openSavedMessages(QWidget* from);

// The same with objects taken by the caller before a menu or the drawer closed; an
// ApiError shows its own message, any other failure "Избранное пока не открылось — …".
QCoro::Task<void> openSavedMessagesWith(ChatsModel* chats, HomeController* home, QWidget* barHost);

// The saved-messages picture: a primary-coloured circle with a white bookmark.
void paintSavedMessagesAvatar(QPainter& p, const QRectF& box, double dpr);

class SavedMessagesAvatar : public QWidget {
  Q_OBJECT
 public:
  explicit SavedMessagesAvatar(double size, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  double _size;
};

}  // namespace pelk
