#pragma once
#include <QString>
#include <qcoro/qcorotask.h>

#include "chat_models.h"

class QWidget;

namespace pelk {

class ChatsModel;
class HomeController;

// A yes-or-no question: "Отмена" answers no, the button `yes` (in the error colour) yes, and
// closing the dialog any other way no.
QCoro::Task<bool> confirmDestructive(QWidget* from, QString title, QString text, QString yes);

// Asks, then deletes the chat from the user's list (a group is left); goes home when it was
// the open conversation. Failures show in a bar at the bottom of the window.
QCoro::Task<void> confirmDeleteConversation(QWidget* from, ChatDto chat, ChatsModel* model = nullptr,
                                            HomeController* home = nullptr);

}  // namespace pelk
