#pragma once
#include <QWidget>
#include <functional>

#include <qcoro/qcorotask.h>

class QPushButton;

namespace pelk {

// Shown instead of the application while another copy holds this profile and does not
// answer when asked to come forward. `acquire` tries again; true lets the program start here.
class OtherTabPage : public QWidget {
  Q_OBJECT
 public:
  static inline const QString kTitle = QStringLiteral("Pelk уже запущен с этим профилем");
  static inline const QString kText = QStringLiteral(
      "С профилем может работать только одна копия Pelk за раз — иначе шифрование собьётся. "
      "Запущенная копия не отзывается: закройте её и попробуйте снова.");
  static inline const QString kButton = QStringLiteral("Попробовать снова");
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
