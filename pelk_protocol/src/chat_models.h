#pragma once
#include <QByteArray>
#include <QString>
#include <optional>
#include <utility>
#include <vector>

#include "account_models.h"
#include "group_models.h"
#include "json.h"

namespace pelk {

// Sealed bytes per recipient device, in the order given (device id, bytes).
using DeviceKeys = std::vector<std::pair<qint64, QByteArray>>;
// The device-keys object: the device id as decimal text -> base64 of its bytes.
Json deviceKeysJson(const DeviceKeys& keys);

// One user's reaction; the envelope is sealed, the server never sees the reaction.
struct ReactionDto {
  qint64 userId = 0;
  QByteArray envelope;
  qint64 at = 0;

  static ReactionDto fromJson(const J& j);
  Json toJson() const;
};

// One encrypted message.
struct MessageDto {
  qint64 id = 0;
  qint64 chatId = 0;
  qint64 senderId = 0;
  std::optional<qint64> senderDevice;
  QString clientId;
  QByteArray body;  // empty when absent
  std::optional<QByteArray> key;
  std::optional<QByteArray> history;
  qint64 createdAt = 0;
  std::optional<qint64> editedAt;
  bool deleted = false;
  std::vector<ReactionDto> reactions;

  static MessageDto fromJson(const J& j);
  Json toJson() const;
};

// One chat as the server describes it to this user.
struct ChatDto {
  qint64 id = 0;
  QString kind;  // "direct" or "group"
  std::vector<qint64> memberIds;
  std::optional<UserPublic> peer;
  std::optional<MessageDto> lastMessage;
  qint64 unread = 0;
  qint64 lastReadId = 0;
  qint64 peerLastReadId = 0;
  std::optional<QString> title;
  qint64 mutedUntil = 0;
  std::optional<QString> myRole;
  QString about;
  GroupFace face;
  GroupPolicy policy;
  std::optional<QString> invite;
  qint64 silencedUntil = 0;

  struct Changes {
    std::optional<MessageDto> lastMessage{};  // cannot clear it
    std::optional<qint64> lastReadId{};
    std::optional<qint64> peerLastReadId{};
    std::optional<qint64> unread{};
  };

  static ChatDto fromJson(const J& j);
  Json toJson() const;
  ChatDto copyWith(const Changes& c) const;

  bool isGroup() const { return kind == QLatin1String("group"); }
  // Muted while now is before mutedUntil; a negative time (an older server's "for ever")
  // counts as muted for ever.
  bool isMuted(qint64 nowMs) const { return mutedUntil < 0 || nowMs < mutedUntil; }
  bool iCanManage() const;
  // Whether this user may post now (the current clock's time, or nowMs).
  bool canPost() const;
  bool canPost(qint64 nowMs) const;
};

// Body of posting a message.
struct SendMessageRequest {
  QString clientId;
  QByteArray body;
  DeviceKeys keys;
  QByteArray history;
  std::vector<qint64> mentions;  // left out when empty

  Json toJson() const;
};

// Body of editing a message.
struct EditMessageRequest {
  QByteArray body;
  DeviceKeys keys;
  QByteArray history;
  std::vector<qint64> mentions;

  Json toJson() const;
};

// One item of a history upload.
struct HistoryItem {
  qint64 messageId = 0;
  QByteArray record;

  Json toJson() const;
};

struct ReactRequest {
  QByteArray envelope;

  Json toJson() const;
};

// A versioned encrypted blob of per-user data (stickers, chat folders).
struct UserBlobDto {
  qint64 version = 0;
  QByteArray blob;

  static UserBlobDto fromJson(const J& j);
  Json toJson() const;
};

}  // namespace pelk
