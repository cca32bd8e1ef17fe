#pragma once
#include <QPointer>
#include <QWidget>
#include <functional>

#include "widgets/menus.h"

class QLabel;
class QCheckBox;
class QScrollArea;

namespace pelk {

class Avatar;
class ChatsModel;
class HomeController;
class PelkClient;

// The project version shown in the drawer and the settings hub ("Pelk 2.0.11").
QString versionLine();

// The side drawer's content: the own profile, shortcuts, the night switch and the version.
// Each entry closes the drawer, then opens its page as the root page.
class MenuDrawer : public QWidget {
  Q_OBJECT
 public:
  MenuDrawer(PelkClient* client, ChatsModel* chats, HomeController* home, QWidget* barHost, QWidget* parent = nullptr);
  void setDrawer(SideDrawer* drawer) { _drawer = drawer; }
  QString nameText() const;
  QString userText() const;
  bool avatarShown() const;
  bool nightOn() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void keyPressEvent(QKeyEvent* e) override;
  void showEvent(QShowEvent*) override;

 private:
  void refresh();
  void closeThen(std::function<void()> then);

  QPointer<PelkClient> _client;
  QPointer<ChatsModel> _chats;
  QPointer<HomeController> _home;
  QPointer<QWidget> _barHost;
  QPointer<SideDrawer> _drawer;
  QWidget* _header;
  Avatar* _avatar;
  QLabel* _name;
  QLabel* _user;
  QCheckBox* _night;
};

}  // namespace pelk
