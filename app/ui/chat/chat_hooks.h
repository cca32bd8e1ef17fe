#pragma once
#include <QList>
#include <QPoint>
#include <QUrl>
#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "account_models.h"
#include "state/chat_message.h"

class QWidget;

namespace pelk {

class ChatView;

// What the conversation page asks of the composer, forwarding, search, calls and the message
// renderer's pickers. Each is registered by its own area; an absent one disables what it drives.
struct ChatHooks {
  // The composer of the bottom panel; a plain text line when none is registered.
  std::function<QWidget*(ChatView&)> composer;
  std::function<void(ChatView&, const ChatMessagePtr&)> startReply;
  std::function<void(ChatView&, const ChatMessagePtr&)> startEdit;
  std::function<void(ChatView&, const QString& text)> typeIntoComposer;
  std::function<void(ChatView&, const QList<QUrl>& files)> intake;
  std::function<QCoro::Task<void>(ChatView&, ChatMessagePtr message, bool toSaved)> forwardMessage;
  // Calls onQueued with each message id once that message has been queued.
  std::function<QCoro::Task<void>(ChatView&, std::vector<ChatMessagePtr> messages,
                                  std::function<void(qint64 id)> onQueued)>
      forwardMessages;
  // The message chosen in the in-chat search, or none.
  std::function<QCoro::Task<ChatMessagePtr>(ChatView&)> searchChat;
  std::function<QCoro::Task<void>(ChatView&, UserPublic peer, bool video)> call;
  std::function<QCoro::Task<std::optional<QString>>(ChatView&)> pickReactionEmoji;
  std::function<void(ChatView&, const ChatMessagePtr&)> showMessageReaders;
  std::function<void(ChatView&, qint64 userId, QPoint global)> showMiniProfile;
  std::function<void(ChatView&, const ChatMessagePtr&)> applySharedWallpaper;

  static ChatHooks& current();
};

}  // namespace pelk
