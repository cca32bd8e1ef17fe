#pragma once
#include <QPointer>
#include <QWidget>

class QLabel;

namespace pelk {

class UpdateModel;

// The strip that offers a newer version: "Вышла версия …", the status line and, while the
// package downloads, a thin progress bar. Unboxed (the chat list) it shows while the model
// offers its banner; boxed (rounded corners) whenever an update exists (`wanted`). Its owner
// shows it; it hides itself when no longer wanted.
class UpdateBanner : public QWidget {
  Q_OBJECT
 public:
  explicit UpdateBanner(bool boxed, QWidget* parent = nullptr);
  void setModel(UpdateModel* model);
  // Whether the model asks for the banner now.
  bool wanted() const;
  // The download's progress 0..1 while it runs, else a negative number.
  double progress() const { return _progress; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void refresh();

  bool _boxed;
  QPointer<UpdateModel> _model;
  QLabel* _title;
  QLabel* _status;
  double _progress = -1;
};

}  // namespace pelk
