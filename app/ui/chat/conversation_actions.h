#pragma once
#include <qcoro/qcorotask.h>

#include "chat_models.h"

class QWidget;

namespace pelk {

class ChatsModel;
class HomeController;

// Asks, then deletes the chat from the user's list (a group is left); goes home when it was
// the open conversation. Failures show in a bar at the bottom of the window.
QCoro::Task<void> confirmDeleteConversation(QWidget* from, ChatDto chat, ChatsModel* model = nullptr,
                                            HomeController* home = nullptr);

}  // namespace pelk
