#pragma once
#include <QPointer>
#include <QWidget>
#include <vector>

#include <qcoro/qcorotask.h>

#include "providers/home_controller.h"
#include "widgets/icons.h"

class QLabel;
class QLineEdit;
class QScrollArea;
class QVBoxLayout;

namespace pelk {

class PelkClient;

struct SettingsSectionInfo {
  SettingsSection section;
  QString title, subtitle;
};
// The icon that stands for a section.
IconKind sectionIcon(SettingsSection section);
// The nine sections in their order.
const std::vector<SettingsSectionInfo>& settingsSections();
// The sections whose lower-cased title + " " + subtitle holds the lower-cased query (untrimmed).
std::vector<SettingsSectionInfo> filterSections(const QString& query);
// Cards per row for the width the cards have.
int cardsPerRow(double width);

// The entry page of the settings: profile card, search, section cards, folders row, version
// and log-out. Empty while the client has no profile.
class PelkSettingsPage : public QWidget {
  Q_OBJECT
 public:
  explicit PelkSettingsPage(QWidget* parent = nullptr);
  QLineEdit* search() const { return _search; }
  // The titles of the cards shown now.
  QStringList cardTitles() const;
  bool foldersRowShown() const;
  int columns() const { return _columns; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void refresh();
  void layoutCards();
  QCoro::Task<void> logout();

  QPointer<PelkClient> _client;
  QWidget* _body;
  QWidget* _top;
  QScrollArea* _scroll;
  QWidget* _content;
  QWidget* _profileCard;
  class Avatar* _avatar;
  QLabel* _name;
  QLabel* _user;
  QLineEdit* _search;
  QWidget* _cards;
  std::vector<QWidget*> _cardWidgets;
  QWidget* _folders;
  int _columns = 1;
  bool _bound = false;
};

}  // namespace pelk
