#pragma once
#include <QPointer>
#include <QWidget>

#include "app/home_controller.h"

class QLabel;
class QVBoxLayout;

namespace pelk {

class PelkClient;

// The page of one settings section: a top bar with the back button and the section's title,
// then, in a scrolling column at most 820 wide, the section's heading and one card with its
// rows. Empty while the client has no signed-in user. The menu is the settings hub.
class SettingsView : public QWidget {
  Q_OBJECT
 public:
  SettingsView(SettingsSection section, HomeController* home, QWidget* parent = nullptr);

  // Whether this view has a page for the section (the others open elsewhere).
  static bool builds(SettingsSection section);
  SettingsSection section() const { return _section; }
  // The section's body inside the card, once built.
  QWidget* body() const { return _body; }

 protected:
  void showEvent(QShowEvent*) override;
  void paintEvent(QPaintEvent*) override;

 private:
  void refresh();
  QWidget* makeBody();

  SettingsSection _section;
  QPointer<HomeController> _home;
  QPointer<PelkClient> _client;
  bool _bound = false;
  QWidget* _frame;
  QVBoxLayout* _column;
  QWidget* _body = nullptr;
};

}  // namespace pelk
