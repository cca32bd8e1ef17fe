/*
 * Converts chats, messages, reactions and the outgoing message requests to and from JSON, and
 * decides whether this user may post in a chat. Reading goes through the getters of J, which throw
 * FormatError on a bad field, so one malformed reaction fails its message, and a malformed last
 * message fails its chat. Writing puts null where a value is absent or has its default and lets
 * compact drop those entries; the readers turn a missing key back into the same default.
 */
#include "chat_models.h"

#include "clock.h"
#include "wire_util.h"

namespace pelk {

Json deviceKeysJson(const DeviceKeys& keys) {
  Json o = Json::object();
  // JSON keys are text, so device 7 is written under "7". A device listed twice keeps only its
  // later bytes. With no keys the result is an empty object, not null, so compact keeps it in the
  // requests.
  for (const auto& [device, bytes] : keys) o[std::to_string(device)] = bytesJson(bytes);
  return o;
}

namespace {

// Null for an empty list makes compact leave the key out.
Json mentionsJson(const std::vector<qint64>& mentions) { return mentions.empty() ? Json() : Json(mentions); }

}  // namespace

// ---- ReactionDto

ReactionDto ReactionDto::fromJson(const J& j) {
  ReactionDto r;
  r.userId = j.integer("userId");
  r.envelope = j.bytes("envelope");
  r.at = j.integer("at");
  return r;
}

Json ReactionDto::toJson() const { return {{"userId", userId}, {"envelope", bytesJson(envelope)}, {"at", at}}; }

// ---- MessageDto

MessageDto MessageDto::fromJson(const J& j) {
  MessageDto m;
  m.id = j.integer("id");
  m.chatId = j.integer("chatId");
  m.senderId = j.integer("senderId");
  m.senderDevice = j.intOrNull("senderDevice");
  m.clientId = j.str("clientId");
  // has is false for a missing key and for null alike, so both leave the field at its default,
  // while bytes would throw on them.
  if (j.has("body")) m.body = j.bytes("body");
  if (j.has("key")) m.key = j.bytes("key");
  if (j.has("history")) m.history = j.bytes("history");
  m.createdAt = j.integer("createdAt");
  m.editedAt = j.intOrNull("editedAt");
  m.deleted = j.boolean("deleted", false);
  if (j.has("reactions")) {
    // Nothing is skipped here: one entry that is no object or lacks a field throws out of the
    // whole message.
    for (const auto& r : j.objList("reactions")) m.reactions.push_back(ReactionDto::fromJson(r));
  }
  return m;
}

Json MessageDto::toJson() const {
  // Stays null without reactions, so compact drops the key instead of sending an empty list.
  Json list;
  if (!reactions.empty()) {
    list = Json::array();
    for (const auto& r : reactions) list.push_back(r.toJson());
  }
  return compact({{"id", id},
                  {"chatId", chatId},
                  {"senderId", senderId},
                  {"senderDevice", optInt(senderDevice)},
                  {"clientId", ss(clientId)},
                  {"body", body.isEmpty() ? Json() : bytesJson(body)},
                  {"key", optBytes(key)},
                  {"history", optBytes(history)},
                  {"createdAt", createdAt},
                  {"editedAt", optInt(editedAt)},
                  {"deleted", deleted ? Json(true) : Json()},
                  {"reactions", std::move(list)}});
}

// ---- ChatDto

ChatDto ChatDto::fromJson(const J& j) {
  ChatDto c;
  c.id = j.integer("id");
  c.kind = j.str("kind");
  // A missing memberIds gives an empty list, while a missing id or kind throws.
  c.memberIds = j.intList("memberIds");
  if (auto peer = j.objOrNull("peer")) c.peer = UserPublic::fromJson(*peer);
  if (auto last = j.objOrNull("lastMessage")) c.lastMessage = MessageDto::fromJson(*last);
  // Only an absent or null counter becomes 0; a value of the wrong type still throws.
  c.unread = j.intOrNull("unread").value_or(0);
  c.lastReadId = j.intOrNull("lastReadId").value_or(0);
  c.peerLastReadId = j.intOrNull("peerLastReadId").value_or(0);
  c.title = j.strOrNull("title");
  c.mutedUntil = j.intOrNull("mutedUntil").value_or(0);
  c.myRole = j.strOrNull("myRole");
  c.about = j.strOrNull("about").value_or(QString());
  // A missing face is passed on as null. Whatever tryParse gives no value for ends as the empty
  // face, and the policy below falls back to the open one in the same way.
  c.face = GroupFace::tryParse(j.raw("face").value_or(Json())).value_or(GroupFace{});
  c.policy = GroupPolicy::tryParse(j.raw("policy").value_or(Json())).value_or(GroupPolicy{});
  c.invite = j.strOrNull("invite");
  c.silencedUntil = j.intOrNull("silencedUntil").value_or(0);
  return c;
}

Json ChatDto::toJson() const {
  // The counters are written even at 0. mutedUntil is left out only at exactly 0, so a negative
  // value, which isMuted takes as lasting for ever, is still sent.
  return compact({{"id", id},
                  {"kind", ss(kind)},
                  {"memberIds", memberIds},
                  {"peer", peer ? peer->toJson() : Json()},
                  {"lastMessage", lastMessage ? lastMessage->toJson() : Json()},
                  {"unread", unread},
                  {"lastReadId", lastReadId},
                  {"peerLastReadId", peerLastReadId},
                  {"title", optText(title)},
                  {"mutedUntil", mutedUntil == 0 ? Json() : Json(mutedUntil)},
                  {"myRole", optText(myRole)},
                  {"about", about.isEmpty() ? Json() : Json(ss(about))},
                  {"face", face.isEmpty() ? Json() : face.toJson()},
                  {"policy", policy.isOpen() ? Json() : policy.toJson()},
                  {"invite", optText(invite)},
                  {"silencedUntil", silencedUntil == 0 ? Json() : Json(silencedUntil)}});
}

ChatDto ChatDto::copyWith(const Changes& ch) const {
  ChatDto c = *this;
  // The optionals are tested, not the numbers in them, so unread = 0 does reset the counter.
  if (ch.lastMessage) c.lastMessage = ch.lastMessage;
  if (ch.lastReadId) c.lastReadId = *ch.lastReadId;
  if (ch.peerLastReadId) c.peerLastReadId = *ch.peerLastReadId;
  if (ch.unread) c.unread = *ch.unread;
  return c;
}

// Without a role the answer is no.
bool ChatDto::iCanManage() const { return myRole && GroupRole::canManage(*myRole); }

// The clock is read at each call, so the answer can change while the chat stays the same.
bool ChatDto::canPost() const { return canPost(Clock::current().nowMs()); }

bool ChatDto::canPost(qint64 nowMs) const {
  // This test comes first on purpose of the rule: direct chats and managers pass before silence or
  // policy counts, so a silenced admin can still post.
  if (!isGroup() || iCanManage()) return true;
  // The end moment itself is free: with silencedUntil 1000, time 999 is refused and 1000 goes on
  // to the policy.
  if (nowMs < silencedUntil) return false;
  return policy.writers != QLatin1String("admins");
}

// ---- Requests

Json SendMessageRequest::toJson() const {
  return compact({{"clientId", ss(clientId)},
                  {"body", bytesJson(body)},
                  {"keys", deviceKeysJson(keys)},
                  {"history", bytesJson(history)},
                  {"mentions", mentionsJson(mentions)}});
}

Json EditMessageRequest::toJson() const {
  return compact({{"body", bytesJson(body)},
                  {"keys", deviceKeysJson(keys)},
                  {"history", bytesJson(history)},
                  {"mentions", mentionsJson(mentions)}});
}

Json HistoryItem::toJson() const { return {{"messageId", messageId}, {"record", bytesJson(record)}}; }

Json ReactRequest::toJson() const { return {{"envelope", bytesJson(envelope)}}; }

// ---- UserBlobDto: the same form as the vault

UserBlobDto UserBlobDto::fromJson(const J& j) {
  // Shares the reader and writer of VaultDto, so a change to the vault's JSON form changes this
  // one too.
  const auto v = VaultDto::fromJson(j);
  return {v.version, v.blob};
}

Json UserBlobDto::toJson() const { return VaultDto{version, blob}.toJson(); }

}  // namespace pelk
