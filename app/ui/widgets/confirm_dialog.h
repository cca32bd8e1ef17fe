#pragma once
#include <QString>
#include <utility>

#include <qcoro/qcorotask.h>

class QPushButton;
class QVBoxLayout;
class QWidget;

namespace pelk {

// The answers of an in-window question.
struct ConfirmButtons {
  QString yes;
  QString no = QStringLiteral("Отмена");
  bool destructive = false;  // the yes button in the error colour
  bool filledYes = false;    // the yes button as the filled primary button
  bool noIsDefault = false;  // the no button is the default button
};

// The in-window question over the window that holds `from`: true only for the yes button; the no
// button, Escape, a tap beside it or a closed window answer no.
QCoro::Task<bool> askConfirmation(QWidget* from, QString title, QString text, ConfirmButtons buttons);
// The same with "Отмена" as the no button.
QCoro::Task<bool> askConfirmation(QWidget* from, QString title, QString text, QString yes, bool destructive,
                                  bool noIsDefault = false);

// The right-aligned row of a dialog's two text buttons (no, then yes) in the primary colour,
// added to `column`; the caller connects them.
std::pair<QPushButton*, QPushButton*> addDialogButtons(QVBoxLayout* column, QWidget* box, const QString& no,
                                                       const QString& yes);

}  // namespace pelk
