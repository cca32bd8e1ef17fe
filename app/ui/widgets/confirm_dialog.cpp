/*
 * Asks a yes or no question in a dialog and hands the answer back as a coroutine result. The
 * builder given to showPelkDialog makes the title, the text and the two buttons; a click closes
 * the dialog with true or false, and the waiting coroutine turns that value into a bool. Text
 * buttons take their colour from the theme and from a property set on the button, so a later theme
 * change finds the same state again.
 */
#include "widgets/confirm_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "theme/theme.h"
#include "widgets/controls.h"
#include "widgets/overlays.h"

namespace pelk {

namespace {

// Name of the dynamic property that marks a button as destructive. It is kept on the button
// itself, where styleTextButton can read it on a later theme change.
const char* const kDestructive = "destructive";

// A dialog's text button in the look's primary colour (the error colour once marked
// destructive); onThemeChanged keeps it so while the dialog is open.
void styleTextButton(QPushButton* b) {
  const Theme& t = Theme::current();
  QPalette bp = b->palette();
  bp.setColor(QPalette::ButtonText, b->property(kDestructive).toBool() ? t.scheme().error : t.scheme().primary);
  b->setPalette(bp);
}

QPushButton* textButton(const QString& text, QWidget* box) {
  auto* b = new QPushButton(text, box);
  b->setFlat(true);
  b->setFont(Theme::current().font(14, QFont::Medium));
  onThemeChanged(b, [b] { styleTextButton(b); });
  return b;
}

}  // namespace

// The pair comes back in the order no, yes, the same order as on screen. The stretch comes first
// in the row and takes the spare width, which pushes the buttons to the right.
std::pair<QPushButton*, QPushButton*> addDialogButtons(QVBoxLayout* column, QWidget* box, const QString& no,
                                                       const QString& yes) {
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  QPushButton* first = textButton(no, box);
  QPushButton* second = textButton(yes, box);
  row->addWidget(first);
  row->addWidget(second);
  column->addLayout(row);
  return {first, second};
}

QCoro::Task<bool> askConfirmation(QWidget* from, QString title, QString text, ConfirmButtons buttons) {
  // The builder captures its texts and button choices by value, so it holds its own copies and
  // does not depend on the coroutine's parameters.
  auto dialog = showPelkDialog(from, [title, text, buttons](PelkDialog& d) {
    const Theme& t = Theme::current();
    auto* box = new QWidget;
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(t.px(24), t.px(22), t.px(24), t.px(16));
    col->setSpacing(t.px(12));
    auto* head = new QLabel(title, box);
    head->setObjectName(QStringLiteral("dialog.title"));
    head->setFont(t.font(20, QFont::Medium));
    // Plain text keeps Qt from detecting rich text, so a title such as "<b>x</b>" appears with its
    // tags as typed. The body is set the same way.
    head->setTextFormat(Qt::PlainText);
    setLabelColor(head, t.scheme().onSurface);
    auto* body = new QLabel(text, box);
    body->setObjectName(QStringLiteral("dialog.text"));
    body->setWordWrap(true);
    body->setFont(t.font(14));
    body->setTextFormat(Qt::PlainText);
    setLabelColor(body, t.scheme().onSurfaceVariant);
    col->addWidget(head);
    col->addWidget(body);
    QPushButton* no = nullptr;
    QPushButton* ok = nullptr;
    if (buttons.filledYes) {
      auto* row = new QHBoxLayout;
      row->addStretch(1);
      no = textButton(buttons.no, box);
      ok = new FilledButton(buttons.yes, box);
      row->addWidget(no);
      row->addWidget(ok);
      col->addLayout(row);
    } else {
      std::tie(no, ok) = addDialogButtons(col, box, buttons.no, buttons.yes);
    }
    no->setObjectName(QStringLiteral("dialog.no"));
    ok->setObjectName(QStringLiteral("dialog.yes"));
    if (buttons.destructive && buttons.filledYes) {
      QPalette pal = ok->palette();
      pal.setColor(QPalette::ButtonText, t.scheme().error);
      ok->setPalette(pal);
    } else if (buttons.destructive) {
      // textButton gave the button its theme callback before this mark existed. The property makes
      // later theme changes choose the error colour, and the direct call applies it now.
      ok->setProperty(kDestructive, true);
      styleTextButton(ok);
    }
    if (buttons.no.isEmpty()) no->hide();  // a notice: one button
    if (buttons.noIsDefault) no->setDefault(true);
    // With box as the context object, the connection ends when box is destroyed, so the captured
    // dialog reference is not used by a click after that.
    QObject::connect(no, &QPushButton::clicked, box, [&d] { d.close(false); });
    QObject::connect(ok, &QPushButton::clicked, box, [&d] { d.close(true); });
    return box;
  });
  const std::optional<QVariant> answer = co_await dialog;
  // A dialog that ends without a value leaves the optional empty, which counts as no.
  co_return answer && answer->toBool();
}

QCoro::Task<bool> askConfirmation(QWidget* from, QString title, QString text, QString yes, bool destructive,
                                  bool noIsDefault) {
  ConfirmButtons buttons;
  buttons.yes = std::move(yes);
  buttons.destructive = destructive;
  buttons.noIsDefault = noIsDefault;
  // Passing a ConfirmButtons selects the other overload, so this does not call itself. The no text
  // keeps the default from the struct.
  auto asked = askConfirmation(from, std::move(title), std::move(text), std::move(buttons));
  co_return co_await asked;
}

}  // namespace pelk
