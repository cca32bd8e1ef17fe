#pragma once
#include <QPoint>

#include <qcoro/qcorotask.h>

#include "chat/rich_message_controller.h"

class QKeyEvent;
class QWidget;

namespace pelk {

// Undo, redo and the formatting commands for one key event of a field bound to the
// controller; true when it acted (the caller then stops the event).
bool formatShortcut(QKeyEvent* e, RichMessageController& controller, QWidget* field);

// Asks for an address and links the selection of `value`; nothing when the text changed
// meanwhile.
QCoro::Task<void> addSelectionLink(QWidget* field, RichMessageController* controller, TextValue value);

// The field's context menu: its editing items, undo and redo, and the formatting commands.
void showTextFormatMenu(QWidget* field, RichMessageController& controller, QPoint global);

}  // namespace pelk
