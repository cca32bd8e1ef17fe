#pragma once
#include <QPointer>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "clock.h"

class QGridLayout;
class QScrollArea;
class QVBoxLayout;

namespace pelk {

class ChatView;
class ChatsModel;
class HomeController;
class UsersModel;
struct UserPublic;

// The "Звонки" page: the people of the personal chats, each with a call and a video call.
class CallsView : public QWidget {
  Q_OBJECT
 public:
  explicit CallsView(HomeController* home, QWidget* parent = nullptr);
  // Starts a call with the peer of a chat; a refused start shows a short bar.
  QCoro::Task<void> call(qint64 chatId, bool video);
  // The chats whose peers are listed, in order.
  std::vector<qint64> people() const { return _people; }
  int columns() const { return _columns; }

 protected:
  void showEvent(QShowEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void paintEvent(QPaintEvent*) override;

 private:
  void build();
  void rebuild();
  void placeCards();
  QWidget* _content = nullptr;
  QString _look;
  QPointer<HomeController> _home;
  QPointer<ChatsModel> _chats;
  QPointer<UsersModel> _users;
  ClockTimer _presenceTick;  // rebuilds when a last-seen line would read otherwise
  QScrollArea* _scroll;
  QWidget* _column;
  QVBoxLayout* _list;
  QWidget* _empty;
  QWidget* _grid;
  QGridLayout* _cards;
  std::vector<qint64> _people;
  QString _built;
  int _columns = 0;
  std::shared_ptr<bool> _life = std::make_shared<bool>(true);
};


}  // namespace pelk
