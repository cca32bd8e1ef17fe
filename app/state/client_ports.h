#pragma once
#include <QString>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "chat_models.h"

namespace pelk {

// What the client session calls in the models that are completed elsewhere. The client
// owns one of each once it is given (PelkClient::setChats and the like) and skips a kind
// it has none for.
class ChatsPort {
 public:
  virtual ~ChatsPort() = default;
  virtual bool loaded() const = 0;
  virtual QCoro::Task<void> load() = 0;
  virtual QCoro::Task<void> catchUp() = 0;
  virtual std::vector<ChatDto> chatList() const = 0;
  virtual QCoro::Task<void> onMessage(MessageDto message, bool edit) = 0;
  virtual void onDelete(qint64 chatId, qint64 messageId) = 0;
  virtual void onRead(qint64 chatId, qint64 userId, qint64 upTo) = 0;
  virtual void onTyping(qint64 chatId, qint64 userId, QString kind) = 0;
  virtual void onChat(ChatDto chat) = 0;
  virtual QCoro::Task<void> onReaction(qint64 chatId, qint64 messageId, qint64 userId,
                                       std::optional<ReactionDto> reaction) = 0;
  virtual void clear() = 0;
};

class GroupsPort {
 public:
  virtual ~GroupsPort() = default;
  virtual QCoro::Task<void> onGone(qint64 chatId) = 0;
  virtual void onChat(ChatDto chat) = 0;
  virtual void clear() = 0;
};

// The stickers and the chat folders: documents kept in user blobs.
class BlobModelPort {
 public:
  virtual ~BlobModelPort() = default;
  virtual QCoro::Task<void> load() = 0;
  virtual void clear() = 0;
};

// The sticker collection: a user blob kept in the order of use.
class StickersPort : public BlobModelPort {
 public:
  // Moves the sticker with that media id to the front; never fails.
  virtual QCoro::Task<void> used(QString mediaId) = 0;
};

class MediaPort {
 public:
  virtual ~MediaPort() = default;
  virtual QCoro::Task<void> forget(QString mediaId) = 0;
  virtual void clear() = 0;
  // The realtime channel is online again: the server can be reached.
  virtual void connectionReturned() = 0;
};

class UpdatePort {
 public:
  virtual ~UpdatePort() = default;
  virtual QCoro::Task<void> onAnnounced(QString version) = 0;
};

}  // namespace pelk
