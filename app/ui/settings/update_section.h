#pragma once
#include <QPointer>
#include <QWidget>

class QHBoxLayout;
class QLabel;

namespace pelk {

class Spinner;
class UpdateButtons;
class UpdateModel;

// The settings' block of the self-update: "Pelk 2.0.11" with the update's state, a progress
// bar while the package downloads, and "Проверить обновление", "Что нового" and the action.
class UpdateSection : public QWidget {
  Q_OBJECT
 public:
  explicit UpdateSection(UpdateModel* model, QWidget* parent = nullptr);
  QString subtitle() const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void refresh();

  QPointer<UpdateModel> _model;
  QLabel* _icon;
  QLabel* _title;
  QLabel* _subtitle;
  Spinner* _spinner;
  UpdateButtons* _buttons;
  double _progress = -1;
};

}  // namespace pelk
