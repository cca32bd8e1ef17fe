#pragma once
#include <QString>

#include <qcoro/qcorotask.h>

class QWidget;

namespace pelk {

// The in-window question with "Отмена" and a yes button over the window that holds `from`:
// true only for the yes button; "Отмена", Escape, a tap beside it or a closed window answer no.
// A destructive yes is drawn in the error colour; `noIsDefault` makes "Отмена" the default button.
QCoro::Task<bool> askConfirmation(QWidget* from, QString title, QString text, QString yes, bool destructive,
                                  bool noIsDefault = false);

}  // namespace pelk
