#pragma once
#include <QWidget>

#include <qcoro/qcorotask.h>

namespace pelk {

class SettingsRow;

// The rows of the message sound and the ring sound; each opens a choice of the built-in
// sounds or a file of the user's own.
class SoundTiles : public QWidget {
  Q_OBJECT
 public:
  explicit SoundTiles(QWidget* parent = nullptr);

 protected:
  void showEvent(QShowEvent*) override;

 private:
  void refresh();
  QCoro::Task<void> pick(bool ring);

  SettingsRow* _message;
  SettingsRow* _ring;
  bool _busy = false;
};

}  // namespace pelk
