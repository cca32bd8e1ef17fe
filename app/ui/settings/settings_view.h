#pragma once
#include <QPointer>
#include <QWidget>
#include <optional>

#include "providers/home_controller.h"

class QLabel;
class QVBoxLayout;

namespace pelk {

class PelkClient;
class SettingsMenu;

// The settings page of the home: without a section the settings menu under a top bar with the
// back button, "Настройки" and the QR button, in a column at most 1040 wide; with a section
// that section's heading and one card with its rows, at most 820 wide; for the profile the
// profile editor alone. Empty while the client has no signed-in user.
class SettingsView : public QWidget {
  Q_OBJECT
 public:
  SettingsView(std::optional<SettingsSection> section, HomeController* home, QWidget* parent = nullptr);

  std::optional<SettingsSection> section() const { return _section; }
  // What the page shows once the user is known: the section's body inside the card, the menu,
  // or the profile editor.
  QWidget* body() const { return _body; }
  SettingsMenu* menu() const;

 protected:
  void showEvent(QShowEvent*) override;
  void paintEvent(QPaintEvent*) override;

 private:
  void refresh();
  QWidget* makeBody();

  std::optional<SettingsSection> _section;
  QPointer<HomeController> _home;
  QPointer<PelkClient> _client;
  bool _bound = false;
  QWidget* _frame;
  QVBoxLayout* _column = nullptr;
  QWidget* _body = nullptr;
};

}  // namespace pelk
