#pragma once
#include <QWidget>
#include <functional>
#include <optional>

namespace pelk {

// The retry offer of an outgoing attachment that failed: a refresh button (compact, over an
// album tile) or the error line above "Повторить отправку" (full, under an attachment).
class SendFailureView : public QWidget {
  Q_OBJECT
 public:
  SendFailureView(std::optional<QString> text, std::function<void()> onRetry, bool compact, QWidget* parent = nullptr);
  QString text() const { return _text; }

 private:
  QString _text;
};

}  // namespace pelk
