#pragma once
#include <functional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "state/chat_message.h"

namespace pelk {

class ChatView;

// The forward dialog over the page's window: choose a chat (or "Избранное"), maybe hide the
// author, then the messages go one after another; completes when the dialog closes.
// onQueued gets each forwarded message's id once it has been handed over.
QCoro::Task<void> forwardMessages(ChatView& page, std::vector<ChatMessagePtr> messages,
                                  std::function<void(qint64 id)> onQueued = nullptr);
// One message through the dialog, or with toSaved straight into saved messages.
QCoro::Task<void> forwardMessage(ChatView& page, ChatMessagePtr message, bool toSaved = false);


}  // namespace pelk
