#pragma once
#include <QString>

#include <qcoro/qcorotask.h>

#include "platform/open_received.h"

class QWidget;

namespace pelk {

// "Открыть файл?" over the window that holds `from`: true only for "Открыть"; "Отмена",
// Escape, a tap beside it or a closed window answer no. The name is shown without
// direction controls.
QCoro::Task<bool> askOpenFile(QWidget* from, QString name);

// The confirmation openReceived asks before a file that may run code: the dialog above,
// named by the file's name. It answers no once `from` is gone.
ConfirmOpen confirmOpenIn(QWidget* from);

}  // namespace pelk
