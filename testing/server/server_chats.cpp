// Routes of chats: the chat list, direct chats, mute and deletion, message pages, posting
// and editing with per-device keys (the "devices" refusal when the keys do not match the
// chat's devices), history records, reactions, deletion, read marks and readers, and the
// realtime frames message, message_edit, message_delete, read, typing, reaction, chat and
// chat_gone. Chats and messages are kept with a data folder.
#include <algorithm>
#include <limits>
#include <set>

#include "clock.h"

#include "server_accounts.h"
#include "server_chats.h"
#include "server_guard.h"
#include "server_limits.h"
#include "test_server.h"

namespace pelk::testserver {

namespace {

constexpr qint64 kMutedForever = 253402300799000;  // 9999-12-31


// Kinds of record kept with a data folder.
const QString kChat = QStringLiteral("chat");
const QString kMessage = QStringLiteral("message");

QByteArray unb64(const Json& j) { return QByteArray::fromBase64(QByteArray::fromStdString(j.get<std::string>())); }

// JSON object keys are text, so ids are written in decimal: {7: 120} becomes {"7": 120}.
// chatOfRecord turns them back with stoll.
Json byUser(const std::map<qint64, qint64>& map) {
  Json j = Json::object();
  for (const auto& [user, value] : map) j[std::to_string(user)] = value;
  return j;
}

Json bytesById(const std::map<qint64, QByteArray>& map) {
  Json j = Json::object();
  for (const auto& [id, bytes] : map) j[std::to_string(id)] = b64(bytes);
  return j;
}

// The id is not in the record, since it is the record's key. The log of when marks were set is
// left out too, so for marks restored from a record the readers route gives a null time.
Json chatRecord(const Chats::Chat& c) {
  return Json{{"group", c.group}, {"members", c.members}, {"lastRead", byUser(c.lastRead)},
              {"mutedUntil", byUser(c.mutedUntil)}};
}

// A record must have members, lastRead and mutedUntil, as at() throws without them; a missing
// group reads as false.
Chats::Chat chatOfRecord(qint64 id, const Json& j) {
  Chats::Chat c;
  c.id = id;
  c.group = j.value("group", false);
  c.members = j.at("members").get<std::vector<qint64>>();
  for (const auto& [user, v] : j.at("lastRead").items()) c.lastRead[std::stoll(user)] = v.get<qint64>();
  for (const auto& [user, v] : j.at("mutedUntil").items()) c.mutedUntil[std::stoll(user)] = v.get<qint64>();
  return c;
}

// keys are stored by device id but history by user id; both look alike in the record, so a reader
// must not mix them. editedAt is written only for an edited message, and its absence is what
// restores the unset value.
Json messageRecord(const Chats::Message& m) {
  Json reactions = Json::object();
  for (const auto& [user, r] : m.reactions) reactions[std::to_string(user)] = Json{{"envelope", b64(r.envelope)}, {"at", r.at}};
  Json j{{"chatId", m.chatId}, {"senderId", m.senderId}, {"senderDevice", m.senderDevice},
         {"clientId", ss(m.clientId)}, {"body", b64(m.body)}, {"keys", bytesById(m.keys)},
         {"history", bytesById(m.history)}, {"createdAt", m.createdAt}, {"deleted", m.deleted},
         {"reactions", reactions}};
  if (m.editedAt) j["editedAt"] = *m.editedAt;
  return j;
}

// Must mirror messageRecord: a field added there is lost on loading unless it is read here. Chat,
// sender, body, keys, history and reactions are required, while the other fields fall back to
// zero, empty or unset.
Chats::Message messageOfRecord(qint64 id, const Json& j) {
  Chats::Message m;
  m.id = id;
  m.chatId = j.at("chatId").get<qint64>();
  m.senderId = j.at("senderId").get<qint64>();
  m.senderDevice = j.value("senderDevice", qint64(0));
  m.clientId = qs(j.value("clientId", std::string()));
  m.body = unb64(j.at("body"));
  for (const auto& [k, v] : j.at("keys").items()) m.keys[std::stoll(k)] = unb64(v);
  for (const auto& [k, v] : j.at("history").items()) m.history[std::stoll(k)] = unb64(v);
  m.createdAt = j.value("createdAt", qint64(0));
  if (j.contains("editedAt")) m.editedAt = j["editedAt"].get<qint64>();
  m.deleted = j.value("deleted", false);
  for (const auto& [k, v] : j.at("reactions").items()) {
    m.reactions[std::stoll(k)] = {unb64(v.at("envelope")), v.value("at", qint64(0))};
  }
  return m;
}

void keepChats(TestServer& server) {
  TestServer* s = &server;
  Chats& c = server.area<Chats>();
  // If these counters began anew beside restored records, new chats and messages would be given
  // ids already in use and replace the old entries.
  server.keepCounter(QStringLiteral("chats.nextChat"), &c.nextChat);
  server.keepCounter(QStringLiteral("chats.nextMessage"), &c.nextMessage);
  server.keepCounter(QStringLiteral("chats.nextEvent"), &c.nextEvent);
  // The first callback also has to cope with an id that is gone: the DELETE route reports a change
  // after erasing the chat, and the lookup then yields nullopt.
  server.keepJson(
      kChat,
      [s](const QString& id) -> std::optional<Json> {
        const auto& chats = s->area<Chats>().chats;
        auto it = chats.find(id.toLongLong());
        if (it == chats.end()) return std::nullopt;
        return chatRecord(it->second);
      },
      [s](const QString& id, const Json& j) {
        const Chats::Chat chat = chatOfRecord(id.toLongLong(), j);
        s->area<Chats>().chats[chat.id] = chat;
        // The member list is held a second time in Accounts, where isMember and sharesChat look.
        // Without this line members of a restored chat would not count as sharing it.
        s->area<Accounts>().chats[chat.id] = chat.members;
      });
  // Messages are restored through put, not written straight into the map, so that the indexes by
  // chat and by client id are rebuilt with them.
  server.keepJson(
      kMessage,
      [s](const QString& id) -> std::optional<Json> {
        const auto& messages = s->area<Chats>().messages;
        auto it = messages.find(id.toLongLong());
        if (it == messages.end()) return std::nullopt;
        return messageRecord(it->second);
      },
      [s](const QString& id, const Json& j) { s->area<Chats>().put(messageOfRecord(id.toLongLong(), j)); });
}

void notFound(Reply& reply) { reply.error(404, QStringLiteral("not_found"), QStringLiteral("Не найдено")); }

// What the handlers share: lookups that send the refusal themselves, the JSON of chats and
// messages as one device sees them, and the sending of frames. It holds nothing but a reference to
// the server, which therefore has to outlive the routes.
class Area {
 public:
  explicit Area(TestServer& s) : s(s) {}
  TestServer& s;
  Chats& c() { return s.area<Chats>(); }
  Accounts& a() { return s.area<Accounts>(); }

  // Gives 0 for an unknown device. User ids start at 1, so 0 matches no account; the count check
  // also keeps operator[] from adding an empty device.
  qint64 userOfDevice(qint64 device) { return a().devices.count(device) ? a().devices[device].user : 0; }

  // The result differs by receiver: the key is the one made for this device, the history record
  // the one of its account. With keys for devices 11 and 12, device 11 is given only its own. The
  // device that posted or last edited the message has no key here, because keysMatch leaves it
  // out.
  Json messageFor(const Chats::Message& m, qint64 device) {
    Json j{{"id", m.id}, {"chatId", m.chatId}, {"senderId", m.senderId}, {"senderDevice", m.senderDevice},
           {"clientId", ss(m.clientId)}, {"createdAt", m.createdAt}, {"deleted", m.deleted}};
    // A deleted message still goes out with its ids and times, so that clients can show or drop
    // it, but without contents.
    if (!m.deleted) {
      j["body"] = b64(m.body);
      if (auto k = m.keys.find(device); k != m.keys.end()) j["key"] = b64(k->second);
      if (auto h = m.history.find(userOfDevice(device)); h != m.history.end()) j["history"] = b64(h->second);
    }
    if (m.editedAt) j["editedAt"] = *m.editedAt;
    Json reactions = Json::array();
    if (!m.deleted) {
      for (const auto& [user, r] : m.reactions) {
        reactions.push_back(Json{{"userId", user}, {"envelope", b64(r.envelope)}, {"at", r.at}});
      }
    }
    j["reactions"] = reactions;
    return j;
  }

  // Ids are handed out in rising order and the set is sorted, so its last element is the newest
  // message. Deleted messages stay in the set, so the result may be one of them.
  const Chats::Message* last(qint64 chatId) {
    const std::set<qint64>& ids = c().idsOf(chatId);
    return ids.empty() ? nullptr : &c().messages.at(*ids.rbegin());
  }

  Json chatFor(const Chats::Chat& chat, qint64 device) {
    const qint64 user = userOfDevice(device);
    qint64 peer = user;
    // In a chat with oneself no member differs from the user, so peer stays the user. With several
    // others, the last in the member list is taken.
    for (qint64 m : chat.members) {
      if (m != user) peer = m;
    }
    const qint64 read = chat.lastRead.count(user) ? chat.lastRead.at(user) : 0;
    // The furthest mark of anyone else, as the realtime marks give it (one's own in the chat
    // with oneself).
    qint64 peerRead = peer == user ? read : 0;
    for (const auto& [reader, upTo] : chat.lastRead) {
      if (reader != user) peerRead = std::max(peerRead, upTo);
    }
    qint64 unread = 0;
    const std::set<qint64>& ids = c().idsOf(chat.id);
    // upper_bound starts at the first id past the mark: with ids 3, 5 and 8 and a mark of 5 only 8
    // is looked at. One's own messages and deleted ones do not count.
    for (auto it = ids.upper_bound(read); it != ids.end(); ++it) {
      const Chats::Message& m = c().messages.at(*it);
      unread += m.senderId != user && !m.deleted;
    }
    Json j{{"id", chat.id}, {"kind", "direct"}, {"memberIds", chat.members}, {"unread", unread},
           {"lastReadId", read}, {"peerLastReadId", peerRead}};
    if (a().users.count(peer)) j["peer"] = a().publicJson(a().users.at(peer), s, user);
    if (auto* m = last(chat.id)) j["lastMessage"] = messageFor(*m, device);
    if (chat.mutedUntil.count(user)) j["mutedUntil"] = chat.mutedUntil.at(user);
    // Runs last, so whatever it sets stands. The fields above are those of a direct chat, and
    // without this hook a group would go out with the kind "direct" as well.
    if (c().decorate) c().decorate(chat, user, j);
    return j;
  }

  // Each signed-in device of the chat's members, with its token.
  std::vector<std::pair<QString, qint64>> memberDevices(const Chats::Chat& chat) {
    // Goes by sessions, so a device without one is not reached. The list is a copy, so sending
    // does not depend on deviceOfSession staying unchanged meanwhile.
    std::vector<std::pair<QString, qint64>> out;
    for (auto it = a().deviceOfSession.begin(); it != a().deviceOfSession.end(); ++it) {
      const qint64 user = userOfDevice(it.value());
      if (std::find(chat.members.begin(), chat.members.end(), user) != chat.members.end()) {
        out.emplace_back(it.key(), it.value());
      }
    }
    return out;
  }

  // One event per device, built for that device.
  void toDevices(const Chats::Chat& chat, const std::function<Json(qint64 device)>& build) {
    for (const auto& [token, device] : memberDevices(chat)) {
      Json f = build(device);
      // Each frame takes a number of its own: with the counter at 7, two devices get chat-ev7 and
      // chat-ev8 for the same event. The ids therefore cannot be used to match events between
      // devices.
      f["eventId"] = "chat-ev" + std::to_string(c().nextEvent++);
      s.sendFrameToSession(f, token);
    }
  }

  // A result that is not null also tells the caller that r.userId is set, and the handlers
  // dereference it on that ground. On null the answer has already been given and the handler must
  // just return.
  Chats::Chat* chatOf(const Request& r, const Params& p, Reply& reply) {
    if (!r.userId) {
      unauthorized(reply);
      return nullptr;
    }
    auto it = c().chats.find(p.value(QStringLiteral("c")).toLongLong());
    // A chat the caller is not in gets the same 404 as one that does not exist, so the answer does
    // not reveal which it was.
    if (it == c().chats.end() ||
        std::find(it->second.members.begin(), it->second.members.end(), *r.userId) == it->second.members.end()) {
      notFound(reply);
      return nullptr;
    }
    return &it->second;
  }

  Chats::Message* messageOf(const Chats::Chat& chat, const Params& p, Reply& reply) {
    auto it = c().messages.find(p.value(QStringLiteral("m")).toLongLong());
    // chatOf has checked membership for this chat only, so a message id that belongs to another
    // chat has to be refused here.
    if (it == c().messages.end() || it->second.chatId != chat.id) {
      notFound(reply);
      return nullptr;
    }
    return &it->second;
  }

  // Checks the per-device keys against the chat's devices; false after a refusal.
  bool keysMatch(const Chats::Chat& chat, qint64 device, const Json& keys, Reply& reply) {
    // Expected are the registered devices of all members, the sender's other devices included, but
    // not the calling device. If 11, 12 and 13 are expected and keys for 11 and 14 come, the
    // refusal lists 14 as extra and 12 and 13 as missing.
    std::set<qint64> expected, given;
    for (qint64 user : chat.members) {
      for (const auto& [id, d] : a().devices) {
        if (d.user == user && d.registered && id != device) expected.insert(id);
      }
    }
    // Anything but an object counts as no keys at all, which is accepted when no other registered
    // device exists.
    if (keys.is_object()) {
      for (const auto& [k, v] : keys.items()) given.insert(idKey(k));
    }
    if (given == expected) return true;
    Json extra = Json::array(), missing = Json::array();
    for (qint64 d : given) {
      if (!expected.count(d)) extra.push_back(d);
    }
    for (qint64 d : expected) {
      if (!given.count(d)) missing.push_back(d);
    }
    reply.error(409, QStringLiteral("devices"), QStringLiteral("Устройства чата изменились"),
                Json{{"extra", extra}, {"missing", missing}});
    return false;
  }

  // Why a posted or edited message cannot be kept; empty when it can.
  static QString refusal(const Json& body) {
    // The limit applies to the decoded bytes, not to the base64 text, which is about a third
    // longer. A value that is not a string passes here.
    const auto tooLong = [](const Json& text, qsizetype most) {
      return text.is_string() && QByteArray::fromBase64(QByteArray::fromStdString(text.get<std::string>())).size() > most;
    };
    if (tooLong(body.value("body", Json()), bounds::kMessageBody))
      return QStringLiteral("Сообщение не больше %1 КиБ").arg(bounds::kMessageBody / 1024);
    if (tooLong(body.value("history", Json()), bounds::kHistoryRecord))
      return QStringLiteral("Запись истории не больше %1 КиБ").arg(bounds::kHistoryRecord / 1024);
    const Json keys = body.value("keys", Json());
    if (keys.is_object() && std::any_of(keys.begin(), keys.end(), [&](const Json& k) { return tooLong(k, bounds::kMessageKey); }))
      return QStringLiteral("Ключ сообщения не больше %1 байт").arg(bounds::kMessageKey);
    if (body.value("clientId", std::string()).size() > size_t(bounds::kClientId))
      return QStringLiteral("Поле clientId не длиннее %1 знаков").arg(bounds::kClientId);
    return {};
  }

  // Replaces the contents whole: after an edit only the editor's history slot can be filled, and
  // other members' devices have to send their records again. Callers run refusal and keysMatch
  // first, since nothing is checked here.
  static void takeBody(Chats::Message& m, const Json& body, qint64 user) {
    m.body = QByteArray::fromBase64(QByteArray::fromStdString(body.value("body", std::string())));
    m.keys.clear();
    if (body.contains("keys") && body["keys"].is_object()) {
      for (const auto& [k, v] : body["keys"].items()) {
        m.keys[idKey(k)] = QByteArray::fromBase64(QByteArray::fromStdString(v.get<std::string>()));
      }
    }
    m.history.clear();  // records of an earlier version no longer fit
    if (body.contains("history") && body["history"].is_string()) {
      m.history[user] = QByteArray::fromBase64(QByteArray::fromStdString(body["history"].get<std::string>()));
    }
  }
};

}  // namespace

// New messages have to enter through here, or idsOf and byClientId will not find them. The indexes
// are filled before the move, which may leave m without its clientId.
Chats::Message& Chats::put(Message m) {
  const qint64 id = m.id;
  _idsOfChat[m.chatId].insert(id);
  _byClientId[{m.chatId, m.senderId, m.clientId}] = id;
  Message& stored = messages[id];
  stored = std::move(m);
  return stored;
}

// gone is called once the message is out of the map, so a lookup by that id inside it finds
// nothing. An unknown chat, or one without messages, is left at once and gone is not called.
void Chats::eraseChat(qint64 chatId, const std::function<void(qint64 id)>& gone) {
  auto ids = _idsOfChat.find(chatId);
  if (ids == _idsOfChat.end()) return;
  for (qint64 id : ids->second) {
    messages.erase(id);
    gone(id);
  }
  _idsOfChat.erase(ids);
  constexpr qint64 kLowest = std::numeric_limits<qint64>::min();
  // The keys sort by chat, then sender, then client id, so one chat's entries lie together. For
  // chat 4 the range runs from the lowest possible key of 4 up to the lowest possible key of 5,
  // which is not included.
  _byClientId.erase(_byClientId.lower_bound({chatId, kLowest, QString()}),
                    _byClientId.lower_bound({chatId + 1, kLowest, QString()}));
}

const std::set<qint64>& Chats::idsOf(qint64 chatId) const {
  // One shared empty set allows a reference to be returned for a chat without messages. A
  // reference to a real set ends with eraseChat, so it must not be kept across that call.
  static const std::set<qint64> none;
  auto it = _idsOfChat.find(chatId);
  return it == _idsOfChat.end() ? none : it->second;
}

// A client id counts only within its chat and sender, so two members may use the same one without
// getting each other's message.
const Chats::Message* Chats::byClientId(qint64 chatId, qint64 senderId, const QString& clientId) const {
  auto it = _byClientId.find({chatId, senderId, clientId});
  if (it == _byClientId.end()) return nullptr;
  auto m = messages.find(it->second);
  return m == messages.end() ? nullptr : &m->second;
}

void registerChatRoutes(TestServer& server) {
  // Comes before the routes are set up, so the records are registered before any handler can
  // report a change to them. The Area made next is shared by the handlers and lives as long as
  // they do.
  keepChats(server);
  auto area = std::make_shared<Area>(server);
  TestServer* s = &server;
  area->c().summary = [area](const Chats::Chat& chat, qint64 device) { return area->chatFor(chat, device); };

  server.route("GET", QStringLiteral("/api/chats"), [area](const Request& r, const Params&, Reply& reply) {
    if (!r.userId) return unauthorized(reply);
    // A session without a device gives 0; the list is still served, but messages then come without
    // a key or history.
    const qint64 device = area->a().deviceOfSession.value(r.session);
    Json list = Json::array();
    for (const auto& [id, chat] : area->c().chats) {
      if (std::find(chat.members.begin(), chat.members.end(), *r.userId) != chat.members.end()) {
        list.push_back(area->chatFor(chat, device));
      }
    }
    reply.json(200, Json{{"chats", list}});
  });

  server.route("POST", QStringLiteral("/api/chats/direct"), [area](const Request& r, const Params&, Reply& reply) {
    if (!r.userId) return unauthorized(reply);
    const Json body = r.json().value_or(Json::object());
    const qint64 peer = body.value("peerId", qint64(0));
    if (!area->a().users.count(peer)) return notFound(reply);
    const qint64 device = area->a().deviceOfSession.value(r.session);
    for (const auto& [id, chat] : area->c().chats) {
      if (chat.group) continue;
      // Comparing sets makes the order of members irrelevant and covers the chat with oneself: for
      // caller 5 and peer 5 the wanted set is just {5}.
      std::set<qint64> members(chat.members.begin(), chat.members.end());
      if (members == std::set<qint64>{*r.userId, peer}) return reply.json(200, area->chatFor(chat, device));
    }
    Chats::Chat chat;
    chat.id = area->c().nextChat++;
    chat.members = peer == *r.userId ? std::vector<qint64>{peer} : std::vector<qint64>{*r.userId, peer};
    area->c().chats[chat.id] = chat;
    area->a().chats[chat.id] = chat.members;
    area->s.changed(kChat, chat.id);
    area->toDevices(chat, [&](qint64 d) { return Json{{"t", "chat"}, {"chat", area->chatFor(chat, d)}}; });
    reply.json(200, area->chatFor(chat, device));
  });

  server.route("POST", QStringLiteral("/api/chats/{c}/mute"), [area](const Request& r, const Params& p, Reply& reply) {
    auto* chat = area->chatOf(r, p, reply);
    if (!chat) return;
    // A mute without end (-1) is kept as a time far in the future, as a real server answers it.
    const qint64 until = r.json().value_or(Json::object()).value("until", qint64(0));
    // A missing until stores 0 and does not remove the entry, so the chat then carries a
    // mutedUntil of 0.
    chat->mutedUntil[*r.userId] = until < 0 ? kMutedForever : until;
    area->s.changed(kChat, chat->id);
    reply.json(200, area->chatFor(*chat, area->a().deviceOfSession.value(r.session)));
  });

  server.route("DELETE", QStringLiteral("/api/chats/{c}"), [area](const Request& r, const Params& p, Reply& reply) {
    auto* chat = area->chatOf(r, p, reply);
    if (!chat) return;
    // For a group the leave hook may take over; when it returns true nothing is deleted here.
    // Otherwise the chat goes for all its members, whoever of them asked.
    if (chat->group && area->c().leave && area->c().leave(*chat, *r.userId)) return reply.json(200, Json::object());
    // The copy is needed because the pointer dies with the erase below, while the frames still
    // need the member list.
    const Chats::Chat gone = *chat;
    area->c().eraseChat(gone.id, [&](qint64 id) { area->s.changed(kMessage, id); });
    area->c().chats.erase(gone.id);
    area->s.changed(kChat, gone.id);
    // Accounts holds its own member list; left there, it would let the former members still pass
    // sharesChat through this chat.
    area->a().chats.erase(gone.id);
    area->toDevices(gone, [&](qint64) { return Json{{"t", "chat_gone"}, {"chatId", gone.id}}; });
    reply.json(200, Json::object());
  });

  server.route("GET", QStringLiteral("/api/chats/{c}/messages"), [area](const Request& r, const Params& p, Reply& reply) {
    auto* chat = area->chatOf(r, p, reply);
    if (!chat) return;
    const qint64 device = area->a().deviceOfSession.value(r.session);
    // A missing or unreadable limit reads as 0 and is raised to 1, so a page has room for at least
    // one message.
    const qint64 limit = std::max<qint64>(1, r.query.queryItemValue(QStringLiteral("limit")).toLongLong());
    const bool hasAfter = r.query.hasQueryItem(QStringLiteral("after"));
    const bool hasBefore = r.query.hasQueryItem(QStringLiteral("before"));
    const qint64 after = r.query.queryItemValue(QStringLiteral("after")).toLongLong();
    const qint64 before = r.query.queryItemValue(QStringLiteral("before")).toLongLong();
    const std::set<qint64>& ids = area->c().idsOf(chat->id);
    std::vector<const Chats::Message*> all;
    // Both bounds are exclusive, and a before of 0 or less is ignored. The ids come out in rising
    // order, so the loop can stop at the first one that reaches before.
    for (auto it = hasAfter ? ids.upper_bound(after) : ids.begin(); it != ids.end(); ++it) {
      if (hasBefore && before > 0 && *it >= before) break;
      all.push_back(&area->c().messages.at(*it));
    }
    bool more = false;
    // With after the page is the oldest part of the range, otherwise the newest. For ids 1 to 10
    // and a limit of 3, after=4 gives 5, 6, 7, before=8 gives 5, 6, 7 too, and neither gives 8, 9,
    // 10. Messages are in rising order either way.
    if (hasAfter) {
      more = qint64(all.size()) > limit;
      if (more) all.resize(limit);
    } else if (qint64(all.size()) > limit) {
      more = true;
      all.erase(all.begin(), all.end() - limit);
    }
    Json list = Json::array();
    for (const auto* m : all) list.push_back(area->messageFor(*m, device));
    reply.json(200, Json{{"messages", list}, {"hasMore", more}});
  });

  server.route("POST", QStringLiteral("/api/chats/{c}/messages"), [area](const Request& r, const Params& p, Reply& reply) {
    auto* chat = area->chatOf(r, p, reply);
    if (!chat) return;
    Chats& c = area->c();
    // This failure comes before anything is stored, unlike loseAnswers below, so a repeat of the
    // post is handled as a new message.
    if (c.failPosts > 0) {
      --c.failPosts;
      return reply.error(503, QStringLiteral("server_error"), QStringLiteral("Сервер занят"));
    }
    if (c.refusePost) {
      // An empty text from the hook means the post may go on; any other text becomes the 403's
      // message.
      const QString why = c.refusePost(*chat, *r.userId);
      if (!why.isEmpty()) return reply.error(403, QStringLiteral("forbidden"), why);
    }
    const qint64 device = area->a().deviceOfSession.value(r.session);
    const Json body = r.json().value_or(Json::object());
    if (const QString why = Area::refusal(body); !why.isEmpty()) return reply.error(400, QStringLiteral("bad_request"), why);
    const QString clientId = qs(body.value("clientId", std::string()));
    // A repeated post of the same message gives the stored one.
    if (const auto* stored = c.byClientId(chat->id, *r.userId, clientId)) return reply.json(200, area->messageFor(*stored, device));
    // Checked after the search for a repeated post, so a repeat is answered with the stored
    // message even if the chat's devices have changed since.
    if (!area->keysMatch(*chat, device, body.value("keys", Json::object()), reply)) return;
    Chats::Message m;
    m.id = c.nextMessage++;
    m.chatId = chat->id;
    m.senderId = *r.userId;
    m.senderDevice = device;
    m.clientId = clientId;
    m.createdAt = Clock::current().nowMs();
    Area::takeBody(m, body, *r.userId);
    // put gets a copy, so m stays whole for the frames, the hook and the answer below.
    c.put(m);
    area->s.changed(kMessage, m.id);
    const Chats::Chat target = *chat;
    // The posting device is among the receivers, so it meets its message both in a frame and in
    // the answer.
    area->toDevices(target, [&](qint64 d) { return Json{{"t", "message"}, {"m", area->messageFor(m, d)}}; });
    if (c.onStored) c.onStored(m);
    // The message is stored and sent out by now, and only the answer is an error. A client that
    // posts again with the same clientId gets the stored message, not a second one.
    if (c.loseAnswers > 0) {
      --c.loseAnswers;
      return reply.error(500, QStringLiteral("server_error"), QStringLiteral("Ответ потерян"));
    }
    reply.json(200, area->messageFor(m, device));
  });

  server.route("PUT", QStringLiteral("/api/chats/{c}/messages/{m}"), [area](const Request& r, const Params& p, Reply& reply) {
    auto* chat = area->chatOf(r, p, reply);
    if (!chat) return;
    auto* m = area->messageOf(*chat, p, reply);
    if (!m) return;
    if (m->senderId != *r.userId || m->deleted) {
      return reply.error(403, QStringLiteral("forbidden"), QStringLiteral("Можно менять только свои сообщения"));
    }
    const qint64 device = area->a().deviceOfSession.value(r.session);
    const Json body = r.json().value_or(Json::object());
    if (const QString why = Area::refusal(body); !why.isEmpty()) return reply.error(400, QStringLiteral("bad_request"), why);
    // The keys are judged from the editing device, which may be another of the sender's than the
    // one that posted; senderDevice keeps naming the latter.
    if (!area->keysMatch(*chat, device, body.value("keys", Json::object()), reply)) return;
    Area::takeBody(*m, body, *r.userId);
    // Each edit's stamp is later than the one before, even within one millisecond.
    m->editedAt = std::max(Clock::current().nowMs(), m->editedAt.value_or(0) + 1);
    // Reactions were given to the earlier contents, so an edit drops them; the frame built below
    // already shows the empty list.
    m->reactions.clear();
    area->s.changed(kMessage, m->id);
    const Chats::Message copy = *m;
    area->toDevices(*chat, [&](qint64 d) { return Json{{"t", "message_edit"}, {"m", area->messageFor(copy, d)}}; });
    reply.json(200, area->messageFor(copy, device));
  });

  server.route("DELETE", QStringLiteral("/api/chats/{c}/messages/{m}"), [area](const Request& r, const Params& p, Reply& reply) {
    auto* chat = area->chatOf(r, p, reply);
    if (!chat) return;
    auto* m = area->messageOf(*chat, p, reply);
    if (!m) return;
    if (m->senderId != *r.userId) {
      return reply.error(403, QStringLiteral("forbidden"), QStringLiteral("Можно удалять только свои сообщения"));
    }
    // Only the contents go: the message keeps its id and its place in the indexes, so pages still
    // list it, chatFor skips it in the unread count, and a repeated post of its clientId gets the
    // deleted message back.
    m->deleted = true;
    m->body.clear();
    m->keys.clear();
    m->history.clear();
    m->reactions.clear();
    const qint64 id = m->id;
    area->s.changed(kMessage, id);
    area->toDevices(*chat, [&](qint64) { return Json{{"t", "message_delete"}, {"chatId", chat->id}, {"id", id}}; });
    reply.json(200, Json::object());
  });

  auto reaction = [area](const Request& r, const Params& p, Reply& reply, bool set) {
    auto* chat = area->chatOf(r, p, reply);
    if (!chat) return;
    auto* m = area->messageOf(*chat, p, reply);
    if (!m) return;
    const qint64 user = *r.userId;
    // A frame without a "reaction" field tells the devices that the user's reaction was taken
    // away; setting one adds the field below.
    Json frame{{"t", "reaction"}, {"chatId", chat->id}, {"messageId", m->id}, {"userId", user}};
    if (set) {
      const Json body = r.json().value_or(Json::object());
      Chats::Reaction x{QByteArray::fromBase64(QByteArray::fromStdString(body.value("envelope", std::string()))),
                        Clock::current().nowMs()};
      // The size is checked before the map is touched, so a refused reaction leaves the user's
      // earlier one in place. An accepted one replaces it, since each user has one slot per
      // message.
      if (x.envelope.size() > bounds::kReaction)
        return reply.error(400, QStringLiteral("bad_request"), QStringLiteral("Реакция не больше %1 байт").arg(bounds::kReaction));
      m->reactions[user] = x;
      frame["reaction"] = Json{{"userId", user}, {"envelope", b64(x.envelope)}, {"at", x.at}};
    } else {
      m->reactions.erase(user);
    }
    area->s.changed(kMessage, m->id);
    area->toDevices(*chat, [&](qint64) { return frame; });
    reply.json(200, Json::object());
  };
  server.route("PUT", QStringLiteral("/api/chats/{c}/messages/{m}/reaction"),
               [reaction](const Request& r, const Params& p, Reply& reply) { reaction(r, p, reply, true); });
  server.route("DELETE", QStringLiteral("/api/chats/{c}/messages/{m}/reaction"),
               [reaction](const Request& r, const Params& p, Reply& reply) { reaction(r, p, reply, false); });

  server.route("POST", QStringLiteral("/api/chats/{c}/read"), [area](const Request& r, const Params& p, Reply& reply) {
    auto* chat = area->chatOf(r, p, reply);
    if (!chat) return;
    const qint64 upTo = r.json().value_or(Json::object()).value("upTo", qint64(0));
    qint64& mark = chat->lastRead[*r.userId];
    // Compared before the mark is raised, so the log gets only real advances and its marks
    // strictly rise, which the readers route relies on. Reading up to 5, 9 and then 7 leaves the
    // mark at 9 and the log with 5 and 9.
    if (upTo > mark) chat->readLog[*r.userId].emplace_back(upTo, Clock::current().nowMs());
    mark = std::max(mark, upTo);
    area->s.changed(kChat, chat->id);
    const qint64 user = *r.userId;
    // The frame carries the mark as kept, not as asked for, so a late request with a lower value
    // cannot move it back on other devices.
    const qint64 value = mark;
    area->toDevices(*chat, [&](qint64) { return Json{{"t", "read"}, {"chatId", chat->id}, {"userId", user}, {"upTo", value}}; });
    reply.json(200, Json::object());
  });

  server.route("GET", QStringLiteral("/api/chats/{c}/messages/{m}/readers"), [area](const Request& r, const Params& p, Reply& reply) {
    auto* chat = area->chatOf(r, p, reply);
    if (!chat) return;
    auto* m = area->messageOf(*chat, p, reply);
    if (!m) return;
    // Every member whose read mark reached the message, with the time it got there (null
    // for marks set without a time), the earliest first.
    std::vector<std::pair<Json, qint64>> found;
    for (const auto& [user, upTo] : chat->lastRead) {
      if (user == m->senderId || upTo < m->id) continue;
      Json at = nullptr;
      if (auto log = chat->readLog.find(user); log != chat->readLog.end()) {
        // The marks rise, so the first one at or past the message is when it was reached. With 5
        // logged at t1 and 9 at t2, message 7 was read at t2.
        for (const auto& [mark, when] : log->second) {
          if (mark < m->id) continue;
          at = when;
          break;
        }
      }
      const auto* u = area->a().users.count(user) ? &area->a().users.at(user) : nullptr;
      const QString name = u ? (u->displayName.isEmpty() ? u->username : u->displayName) : QString();
      found.emplace_back(Json{{"userId", user}, {"name", ss(name)}, {"at", at}}, at.is_null() ? 0 : at.get<qint64>());
    }
    // A null time was given the sort key 0, so those readers come before the timed ones. The
    // stable sort keeps equal times in the order of user ids.
    std::stable_sort(found.begin(), found.end(), [](const auto& x, const auto& y) { return x.second < y.second; });
    Json readers = Json::array();
    for (auto& [reader, at] : found) readers.push_back(std::move(reader));
    reply.json(200, Json{{"readers", readers}});
  });

  // History records the caller's device made for messages of the chat: each goes to the
  // caller's own slot, which every device of that account is served.
  server.route("PUT", QStringLiteral("/api/chats/{c}/history"), [area](const Request& r, const Params& p, Reply& reply) {
    auto* chat = area->chatOf(r, p, reply);
    if (!chat) return;
    const Json body = r.json().value_or(Json::object());
    const Json items = body.value("items", Json());
    if (!items.is_array()) return reply.error(400, QStringLiteral("bad_request"), QStringLiteral("Нет записей"));
    // Items are judged one by one: a malformed, unknown, deleted or oversized one is skipped
    // without a word, the rest are stored, and the answer is 200 either way.
    for (const Json& item : items) {
      if (!item.is_object() || !item.contains("messageId") || !item["messageId"].is_number_integer()) continue;
      auto it = area->c().messages.find(item["messageId"].get<qint64>());
      const Json record = item.value("record", Json());
      if (it == area->c().messages.end() || it->second.chatId != chat->id || it->second.deleted || !record.is_string()) {
        continue;
      }
      const QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(record.get<std::string>()));
      if (bytes.size() > bounds::kHistoryRecord) continue;
      // Replaces the caller's earlier record. No frame is sent, so the account's other devices see
      // it when they next get the message.
      it->second.history[*r.userId] = bytes;
      area->s.changed(kMessage, it->first);
    }
    reply.json(200, Json::object());
  });

  // Typing from a member goes to the other members' devices.
  auto previous = server.frameHook;
  // Takes over the server's single frame hook and passes on frames of other kinds to the one set
  // before, so areas can be chained. Typing frames end here and do not reach the earlier hook.
  server.frameHook = [area, s, previous](const QString& session, const Json& frame) {
    if (frame.value("t", std::string()) != "typing") {
      if (previous) previous(session, frame);
      return;
    }
    const auto user = s->userOfSession(session);
    auto it = area->c().chats.find(frame.value("chatId", qint64(0)));
    // There is no reply to send an error in, so a typing frame from an unknown session, for an
    // unknown chat or from someone outside it is just dropped.
    if (!user || it == area->c().chats.end()) return;
    const Chats::Chat& chat = it->second;
    if (std::find(chat.members.begin(), chat.members.end(), *user) == chat.members.end()) return;
    for (const auto& [t, device] : area->memberDevices(chat)) {
      // Skips all devices of the typing user, not only the sending one. toDevices would include
      // them, which is why the frames and their event ids are made here.
      if (area->userOfDevice(device) == *user) continue;
      s->sendFrameToSession(Json{{"t", "typing"}, {"chatId", chat.id}, {"userId", *user},
                               {"kind", frame.value("kind", std::string("text"))},
                               {"eventId", "chat-ev" + std::to_string(area->c().nextEvent++)}},
                          t);
    }
  };
}

}  // namespace pelk::testserver
