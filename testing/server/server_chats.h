#pragma once
// The chats area of the test server: direct chats, messages with per-device keys and
// history records, edits, reactions, deletion, read marks and typing, with their realtime
// frames. Tests reach it through server.area<Chats>().
#include <QByteArray>
#include <QString>
#include <functional>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "json.h"

namespace pelk::testserver {

class TestServer;

struct Chats {
  struct Reaction {
    QByteArray envelope;
    qint64 at = 0;
  };
  struct Message {
    qint64 id = 0;
    qint64 chatId = 0;
    qint64 senderId = 0;
    qint64 senderDevice = 0;
    QString clientId;
    QByteArray body;
    std::map<qint64, QByteArray> keys;     // by device
    std::map<qint64, QByteArray> history;  // by user
    qint64 createdAt = 0;
    std::optional<qint64> editedAt;
    bool deleted = false;
    std::map<qint64, Reaction> reactions;  // by user
  };
  struct Chat {
    qint64 id = 0;
    bool group = false;  // set by the groups area
    std::vector<qint64> members;
    std::map<qint64, qint64> lastRead;    // by user
    // Each raise of a user's read mark: (new mark, when), oldest first.
    std::map<qint64, std::vector<std::pair<qint64, qint64>>> readLog;
    std::map<qint64, qint64> mutedUntil;  // by user
  };
  // The stored end of a mute without end: 9999-12-31T23:59:59Z.
  static constexpr qint64 kMutedForever = 253402300799000;

  std::map<qint64, Chat> chats;
  // Every message by id; added and removed only through put and eraseChat, which keep the
  // per-chat indexes below.
  std::map<qint64, Message> messages;
  qint64 nextChat = 1;
  qint64 nextMessage = 1;
  qint64 nextEvent = 1;
  // Refuse the next message posts with 503 without storing them.
  int failPosts = 0;
  // Store the next posts but answer them with 500, as when the answer is lost.
  int loseAnswers = 0;
  // Set by the groups area: what a chat summary adds for a user, and why a post of the
  // user is refused (empty: allowed).
  std::function<void(const Chat& chat, qint64 user, Json& summary)> decorate;
  // Set by the chats area: a chat's summary as one device reads it (the last message with
  // that device's key, its user's unread count and both read marks, then `decorate`).
  std::function<Json(const Chat& chat, qint64 device)> summary;
  std::function<QString(const Chat& chat, qint64 user)> refusePost;
  // Set by the groups area: a member deleting a group chat leaves it; false when the chat
  // is to go as a whole (not a group, or its last member left).
  std::function<bool(const Chat& chat, qint64 user)> leave;
  // Called when a post was stored, before it is answered.
  std::function<void(const Message&)> onStored;

  int count(qint64 chatId) const { return int(idsOf(chatId).size()); }

  // Stores a message (a new one or a stored one read back) and indexes it.
  Message& put(Message m);
  // Removes a chat's messages, calling gone with each id.
  void eraseChat(qint64 chatId, const std::function<void(qint64 id)>& gone);
  // A chat's message ids, ascending.
  const std::set<qint64>& idsOf(qint64 chatId) const;
  // The message a sender posted with this client id in the chat.
  const Message* byClientId(qint64 chatId, qint64 senderId, const QString& clientId) const;

 private:
  std::map<qint64, std::set<qint64>> _idsOfChat;
  std::map<std::tuple<qint64, qint64, QString>, qint64> _byClientId;  // chat, sender, client id
};

}  // namespace pelk::testserver
