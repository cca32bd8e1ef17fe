#pragma once
#include <QByteArray>
#include <QMap>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "media/upload_progress.h"
#include "platform/transfer_cancellation.h"
#include "state/message_content.h"

namespace pelk {

// Delivery state of a message.
enum class MsgStatus { sending, sent, failed };

// One user's reaction to a message.
struct MessageReaction {
  qint64 at = 0;
  QString emoji;
  bool operator==(const MessageReaction&) const = default;
};

// An attachment read from a source in ranges instead of held in memory.
struct FileSource {
  std::function<QCoro::Task<QByteArray>(qint64 offset, qint64 length)> read;
  qint64 size = 0;
};

// One message of a thread. Mutable and owned by its thread; compared by identity.
struct ChatMessage {
  ChatMessage(qint64 id, QString clientId, qint64 chatId, qint64 senderId, qint64 createdAt,
              std::optional<MessageContent> content = std::nullopt, bool deleted = false,
              std::optional<qint64> editedAt = std::nullopt, MsgStatus status = MsgStatus::sent)
      : id(id), clientId(std::move(clientId)), chatId(chatId), senderId(senderId), createdAt(createdAt),
        editedAt(editedAt), deleted(deleted), content(std::move(content)), status(status) {}
  ChatMessage(const ChatMessage&) = delete;
  ChatMessage& operator=(const ChatMessage&) = delete;

  qint64 id;  // 0 while only local
  QString clientId;
  qint64 chatId;
  qint64 senderId;
  qint64 createdAt;
  std::optional<qint64> editedAt;
  bool deleted = false;
  bool vanishing = false;
  std::optional<MessageContent> content;
  std::optional<QString> error;
  MsgStatus status = MsgStatus::sent;
  std::optional<QByteArray> key;
  QMap<qint64, MessageReaction> reactions;  // by user id
  std::optional<QByteArray> pendingBytes;
  std::optional<FileSource> source;
  Cancellation cancel;
  std::optional<QString> sourcePath;
  std::optional<double> progress;
  std::optional<UploadProgress> upload;
};

using ChatMessagePtr = std::shared_ptr<ChatMessage>;

}  // namespace pelk
