#pragma once
#include <QPointer>
#include <QPushButton>
#include <QWidget>

class QLabel;
class QHBoxLayout;

namespace pelk {

class UpdateModel;
struct ReleaseManifest;

// The tonal filled button of the update screens' action.
class UpdateActionButton : public QPushButton {
  Q_OBJECT
 public:
  explicit UpdateActionButton(QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
};

// The update screens' buttons, right-aligned: "Что нового" (when a list is known) and the
// model's action (disabled while it has no operation); with `check`, "Проверить обновление"
// first, on the left.
class UpdateButtons : public QWidget {
  Q_OBJECT
 public:
  explicit UpdateButtons(bool check, QWidget* parent = nullptr);
  void refresh(UpdateModel* model);

 private:
  QPointer<UpdateModel> _model;
  QPushButton* _check = nullptr;
  QPushButton* _notes;
  UpdateActionButton* _action;
};

// The release notes of a list: its title, the items of its notes, "Закрыть".
void showReleaseNotes(QWidget* from, const ReleaseManifest& manifest);

// The strip that offers a newer version: "Вышла версия …", the status line, a thin progress
// bar while the package downloads, "Что нового" and the action. Unboxed (the chat list) it
// shows while the model offers its banner and can be hidden until the next version; boxed
// (rounded corners, the sign-in screen) whenever an update exists (`wanted`). Its owner shows
// it; it hides itself when no longer wanted.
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
  QPushButton* _close;
  UpdateButtons* _buttons;
  double _progress = -1;
};

}  // namespace pelk
