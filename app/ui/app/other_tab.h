#pragma once
#include <QWidget>
#include <functional>

#include <qcoro/qcorotask.h>

class QPushButton;

namespace pelk {

// Shown instead of the application while another copy holds this profile.
// `acquire` asks the single-instance guard again; true lets the program start here.
class OtherTabPage : public QWidget {
  Q_OBJECT
 public:
  using Acquire = std::function<QCoro::Task<bool>()>;
  explicit OtherTabPage(Acquire acquire, QWidget* parent = nullptr);

 signals:
  void granted();

 private:
  QCoro::Task<void> openHere();
  Acquire _acquire;
  QPushButton* _button;
  bool _busy = false;
};

}  // namespace pelk
