#pragma once
#include <QString>
#include <vector>

#include <qcoro/qcorotask.h>

#include "state/chat_message.h"
#include "state/message_search.h"

namespace pelk {

class ChatView;
struct ChatThread;

// The thread's messages that the query and filter match, newest first; a cache keeps the
// messages' searched texts for the next rebuild.
std::vector<ChatMessagePtr> chatSearchResults(const ChatThread& thread, const QString& query, MessageFilter filter,
                                              MessageSearchCache* cache = nullptr);

// The search dialog over a conversation's whole history; the message picked, or null.
QCoro::Task<ChatMessagePtr> searchChat(ChatView& page, qint64 chatId);


}  // namespace pelk
