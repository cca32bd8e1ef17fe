/*
 * Builds the widget for a failed send in one of two layouts, picked once in the constructor. The
 * retry button is made and connected first, so both layouts share it; the compact one then returns
 * with just the icon, while the full one puts the error line above the button. The text settled in
 * the initialiser list feeds the tooltip or the label, and text() in both cases.
 */
#include "chat/send_failure_view.h"

#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

#include "chat/chat_icons.h"
#include "theme/theme.h"

namespace pelk {

// A missing text and an empty one both fall back to the general line, so text() is never empty.
SendFailureView::SendFailureView(std::optional<QString> text, std::function<void()> onRetry, bool compact,
                                 QWidget* parent)
    : QWidget(parent), _text(text && !text->isEmpty() ? *text : QStringLiteral("Не удалось отправить файл")) {
  setObjectName(QStringLiteral("sendFailure"));
  const Theme& t = Theme::current();
  auto* col = new QVBoxLayout(this);
  auto* retry = new QToolButton(this);
  retry->setObjectName(QStringLiteral("sendFailure.retry"));
  // The connection holds its own copy of the callback; with an empty one a click does nothing.
  connect(retry, &QToolButton::clicked, this, [onRetry] {
    if (onRetry) onRetry();
  });
  if (compact) {
    col->setContentsMargins(0, 0, 0, 0);
    retry->setIcon(chatIcon(ChatIcon::refresh, t.scheme().onSecondaryContainer, 20));
    retry->setToolTip(_text + QStringLiteral("\nПовторить отправку"));
    retry->setStyleSheet(QStringLiteral("QToolButton{background:%1;border-radius:%2px;border:none;padding:%3px;}")
                             .arg(t.scheme().secondaryContainer.name())
                             .arg(t.px(20))
                             .arg(t.px(8)));
    col->addWidget(retry);
    return;
  }
  col->setContentsMargins(t.px(8), t.px(4), t.px(8), t.px(4));
  col->setSpacing(t.px(2));
  auto* line = new QLabel(_text, this);
  line->setObjectName(QStringLiteral("sendFailure.text"));
  // Plain text keeps characters such as < in an error from being read as markup.
  line->setTextFormat(Qt::PlainText);
  line->setWordWrap(true);
  line->setFont(t.font(12));
  QPalette pal = line->palette();
  pal.setColor(QPalette::WindowText, t.scheme().error);
  line->setPalette(pal);
  retry->setText(QStringLiteral("Повторить отправку"));
  retry->setIcon(chatIcon(ChatIcon::refresh, t.scheme().primary, 18));
  retry->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  retry->setAutoRaise(true);
  col->addWidget(line, 0, Qt::AlignLeft);
  col->addWidget(retry, 0, Qt::AlignLeft);
}

}  // namespace pelk
