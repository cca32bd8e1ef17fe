// Media: upload with an exact Content-Length, downloads whole or by Range (206). Files and
// the chat each was sent for are kept with a data folder.
#include "server_media.h"

#include <algorithm>
#include <QCryptographicHash>
#include <QDateTime>
#include <QPointer>
#include <QRegularExpression>

#include "server_accounts.h"

namespace pelk::testserver {

namespace {
// The lower-case hex SHA-256 of the bytes, 64 characters long. It is both the key under which
// equal bytes are shared and the hash given to clients, so a change of its form would part new
// uploads from content already kept.
QString contentKey(const QByteArray& bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The bytes of each content once ("media.content", by content), and each id's chat, owner,
// size, hash, content and upload time ("media.chat"; an id whose bytes went keeps its chat,
// owner, size and hash).
// Older folders kept the bytes of every id ("media"): read still, and dropped with their id;
// their records without a size and hash take them from the bytes still held, and have none
// once the bytes went.
const QString kContent = QStringLiteral("media.content");
const QString kMedia = QStringLiteral("media");
const QString kMediaChat = QStringLiteral("media.chat");
}  // namespace

// Fills the blob, content key, digest and upload time of a fresh id, but not its chat or owner:
// the caller sets those and then calls changedMedia, since an id with no entry in chats has no
// record to keep. A caller that passes the content key saves the hashing, but the key must belong
// to these bytes: whatever is already held under it is stored in their place.
QString MediaArea::put(const QByteArray& bytes, QString content) {
  const QString id = randomHex(16);
  if (content.isEmpty()) content = contentKey(bytes);
  // Bytes already held are shared, not copied.
  const QByteArray* held = heldBytes(content);
  blobs[id] = held ? *held : bytes;
  contentOf[id] = content;
  digests[id] = {bytes.size(), content};
  uploadedAt[id] = QDateTime::currentMSecsSinceEpoch();
  return id;
}

// Walks the ids linearly; whichever id has the key and still has a blob will do, as equal keys
// mean equal bytes. An id with the key but no blob is passed over without ending the search. The
// pointer leads into blobs, so it is good only until that entry is erased or assigned again.
const QByteArray* MediaArea::heldBytes(const QString& content) const {
  for (const auto& [id, key] : contentOf) {
    if (key != content) continue;
    if (auto it = blobs.find(id); it != blobs.end()) return &it->second;
  }
  return nullptr;
}

// Counts an id's own entry too, so whoever lets an id go must erase it from contentOf before
// asking.
bool MediaArea::referenced(const QString& content) const {
  return std::any_of(contentOf.begin(), contentOf.end(), [&](const auto& e) { return e.second == content; });
}

MediaArea& media(TestServer& server) { return server.area<MediaArea>(); }

namespace {
// 410 and not 404: the id is known, only its bytes are gone.
void mediaOffline(Reply& reply) {
  reply.error(410, QStringLiteral("media_offline"), QStringLiteral("Файла больше нет на сервере"));
}
}  // namespace

// The uploader may read without being in the chat. An upload that named no chat has an entry in
// chats with no value, which leaves it to its uploader alone; an unknown id gives false.
bool mayRead(TestServer& server, const QString& id, qint64 user) {
  const auto& area = media(server);
  if (const auto owner = area.owners.find(id); owner != area.owners.end() && owner->second == user) return true;
  const auto chat = area.chats.find(id);
  return chat != area.chats.end() && chat->second && server.area<Accounts>().isMember(*chat->second, user);
}

// The order decides what is told: an id never seen is 404, one the user may not read is 403, and
// only someone who may read learns by 410 that the bytes went. Chats serves as the list of known
// ids because forgetMedia leaves its entry in place.
void answerNotHeld(TestServer& server, const QString& id, qint64 user, Reply& reply) {
  if (!media(server).chats.count(id)) return reply.error(404, QStringLiteral("not_found"), QStringLiteral("Файл не найден"));
  if (!mayRead(server, id, user)) return reply.error(403, QStringLiteral("forbidden"), QStringLiteral("Нет доступа"));
  mediaOffline(reply);
}

void forgetMedia(TestServer& server, const QString& id) {
  auto& area = media(server);
  area.blobs.erase(id);
  // Its uploader, chat, size and hash stay (and stay kept): members may still share their copies.
  area.uploadedAt.erase(id);
  area.deleted.append(id);
  server.changed(kMediaChat, id);
  server.changed(kMedia, id);
  auto content = area.contentOf.find(id);
  if (content == area.contentOf.end()) return;
  // Copied because the erase below destroys the string the iterator leads to, and the key is
  // needed after it.
  const QString key = content->second;
  area.contentOf.erase(content);
  // With a file uploaded as A and forwarded as B, deleting A stops here since B still has the key;
  // deleting B afterwards goes on and drops the content.
  if (area.referenced(key)) return;
  // Without this a later upload of the same bytes would look already stored, and changedMedia
  // would not mark them for keeping.
  area.storedContent.erase(key);
  area.loadedContent.erase(key);
  server.changed(kContent, key);
}

void announceMediaDeleted(TestServer& server, const QString& id, qint64 userId) {
  server.sendEvent(Json{{"t", "media_deleted"}, {"id", ss(id)}}, userId);
}

namespace {

void keepMedia(TestServer& server) {
  TestServer* s = &server;
  // Before the ids that refer to it.
  server.keep(kContent, TestServer::Kept{[s](const QString& content) -> std::optional<QByteArray> {
                                           // Content is saved by its key through whichever id
                                           // still holds it; once the last one is gone there is
                                           // nothing to return.
                                           const QByteArray* held = media(*s).heldBytes(content);
                                           return held ? std::optional<QByteArray>(*held) : std::nullopt;
                                         },
                                         [s](const QString& content, const QByteArray& body) {
                                           // Bytes wait here by key until the records below are
                                           // read and tie ids to them. The key also goes into
                                           // storedContent, so a new upload of the same bytes does
                                           // not mark them for writing again.
                                           media(*s).loadedContent[content] = body;
                                           media(*s).storedContent.insert(content);
                                         }});
  server.keepJson(
      kMediaChat,
      [s](const QString& id) -> std::optional<Json> {
        const auto& area = media(*s);
        auto it = area.chats.find(id);
        // The entry in chats is what makes a record exist, so it must be there even for a file
        // without a chat.
        if (it == area.chats.end()) return std::nullopt;
        // A null chatId stands for an upload that named no chat.
        Json j{{"chatId", it->second ? Json(*it->second) : Json()}};
        if (auto owner = area.owners.find(id); owner != area.owners.end()) j["owner"] = owner->second;
        // Once forgetMedia has run, an id has neither content nor upload time, so its record
        // carries only chat, owner, size and hash.
        if (auto content = area.contentOf.find(id); content != area.contentOf.end()) j["content"] = ss(content->second);
        if (auto at = area.uploadedAt.find(id); at != area.uploadedAt.end()) j["at"] = at->second;
        if (auto digest = area.digests.find(id); digest != area.digests.end()) {
          j["size"] = digest->second.size;
          j["hash"] = ss(digest->second.hash);
        }
        return j;
      },
      [s](const QString& id, const Json& j) {
        auto& area = media(*s);
        const Json chat = j.value("chatId", Json());
        area.chats[id] = chat.is_number_integer() ? std::optional<qint64>(chat.get<qint64>()) : std::nullopt;
        if (const Json owner = j.value("owner", Json()); owner.is_number_integer()) area.owners[id] = owner.get<qint64>();
        const QString content = qs(j.value("content", std::string()));
        // A record whose content was not loaded still gets its chat and owner but no blob, so a
        // request for it goes through answerNotHeld.
        if (auto bytes = area.loadedContent.find(content); bytes != area.loadedContent.end()) {
          area.blobs[id] = bytes->second;
          area.contentOf[id] = content;
          area.digests[id] = {bytes->second.size(), content};
          if (const Json at = j.value("at", Json()); at.is_number_integer()) area.uploadedAt[id] = at.get<qint64>();
        }
        // For an id whose bytes are gone these fields are the only source of the digest. Both must
        // be there, otherwise what was taken from the bytes stays.
        const Json size = j.value("size", Json()), hash = j.value("hash", Json());
        if (size.is_number_integer() && hash.is_string()) area.digests[id] = {size.get<qint64>(), qs(hash.get<std::string>())};
      });
  // The saver returns nothing, so no bytes are written by id any more; only the loader does work.
  // It computes the key itself, which lets old bytes be shared with new uploads, and leaves
  // storedContent alone, so the first new id with the same bytes still marks them for keeping by
  // content.
  server.keep(kMedia, TestServer::Kept{[](const QString&) -> std::optional<QByteArray> { return std::nullopt; },
                                       [s](const QString& id, const QByteArray& body) {
                                         auto& area = media(*s);
                                         area.blobs[id] = body;
                                         area.contentOf[id] = contentKey(body);
                                         area.digests[id] = {body.size(), area.contentOf[id]};
                                       }});
}

// Marks a new id for keeping, and its bytes unless the folder has them.
void changedMedia(TestServer& server, const QString& id) {
  auto& area = media(server);
  server.changed(kMediaChat, id);
  const QString content = area.contentOf[id];
  // The insert succeeds only for the first id with this content; a second upload of the same bytes
  // marks just its own record.
  if (area.storedContent.insert(content).second) server.changed(kContent, content);
}

// Bytes of the files a user uploaded that the server still has.
qint64 usedBy(const MediaArea& area, qint64 user) {
  qint64 used = 0;
  // Shared bytes count once for each id: a user who uploads 5 MB and forwards it himself has used
  // 10 MB. An id whose blob went no longer counts, so deleting frees room.
  for (const auto& [id, owner] : area.owners) {
    auto blob = area.blobs.find(id);
    if (owner == user && blob != area.blobs.end()) used += blob->second.size();
  }
  return used;
}

void usageLimitReached(Reply& reply) {
  reply.error(413, QStringLiteral("usage_limit"), QStringLiteral("Место для ваших файлов на сервере закончилось"));
}

Json uploadAnswer(const MediaArea& area, const QString& id) {
  // Throws when the id has no digest, so call it only after put.
  const MediaArea::Digest& digest = area.digests.at(id);
  Json out{{"id", ss(id)}, {"size", digest.size}};
  // The two switches change only the answer; the digest that is kept stays as it was.
  if (!area.omitHash) out["hash"] = ss(area.hashOverride.isEmpty() ? digest.hash : area.hashOverride);
  return out;
}
}  // namespace

void registerMediaRoutes(TestServer& server) {
  keepMedia(server);
  TestServer* s = &server;
  // Before "/api/media/{id}", which would take "usage" for an id.
  server.route("GET", QStringLiteral("/api/media/usage"), [s](const Request& r, const Params&, Reply& reply) {
    if (!r.userId) return reply.error(401, QStringLiteral("unauthorized"), QStringLiteral("Нужно войти"));
    const auto& area = media(*s);
    Json out{{"used", usedBy(area, *r.userId)}, {"limit", area.usageLimit}};
    // Sent only when set, so a client must cope with the field being absent.
    if (area.retentionDays) out["retentionDays"] = *area.retentionDays;
    if (area.largeFileRetention) out["largeFileRetention"] = true;
    reply.json(200, out);
  });
  server.route("POST", QStringLiteral("/api/media"), [s](const Request& r, const Params&, Reply& reply) {
    if (!r.userId) return reply.error(401, QStringLiteral("unauthorized"), QStringLiteral("Нужно войти"));
    MediaUpload up;
    up.bodySize = r.body.size();
    up.contentType = r.header("content-type");
    bool ok = false;
    // A missing header leaves ok false, just as one that is no number does, so both are answered
    // 411; the -1 is not used further.
    up.contentLength = r.hasHeader("content-length") ? r.header("content-length").toLongLong(&ok) : -1;
    if (!ok) return reply.error(411, QStringLiteral("length_required"), QStringLiteral("Нужна длина"));
    if (up.contentLength != up.bodySize) {
      return reply.error(400, QStringLiteral("bad_length"), QStringLiteral("Длина не совпала"));
    }
    auto& area = media(*s);
    // Filling the limit exactly is allowed: with 90 used and a limit of 100, 10 more bytes pass
    // and 11 do not.
    if (usedBy(area, *r.userId) + up.bodySize > area.usageLimit) return usageLimitReached(reply);
    std::optional<qint64> chat;
    if (r.query.hasQueryItem(QStringLiteral("chatId"))) {
      chat = r.query.queryItemValue(QStringLiteral("chatId")).toLongLong(&ok);
      if (!ok) return reply.error(400, QStringLiteral("bad_request"), QStringLiteral("Неверный чат"));
    }
    // Every refusal comes before this line, so a refused upload leaves nothing behind. Chat and
    // owner have to be set before changedMedia marks the record.
    up.id = area.put(r.body);
    area.chats[up.id] = chat;
    area.owners[up.id] = *r.userId;
    area.uploads.append(up);
    changedMedia(*s, up.id);
    reply.json(200, uploadAnswer(area, up.id));
  });

  server.route("DELETE", QStringLiteral("/api/media/{id}"), [s](const Request& r, const Params& p, Reply& reply) {
    if (!r.userId) return reply.error(401, QStringLiteral("unauthorized"), QStringLiteral("Нужно войти"));
    auto& area = media(*s);
    const QString id = p.value(QStringLiteral("id"));
    // Looks at the blobs and not at the known ids, so deleting the same file twice gives 404 the
    // second time.
    if (!area.blobs.count(id)) return reply.error(404, QStringLiteral("not_found"), QStringLiteral("Файл не найден"));
    // The one who uploaded it, or who manages the chat it was sent in.
    const auto owner = area.owners.find(id);
    const auto chat = area.chats.find(id);
    // The manages callback may be unset, and a file may have no chat; in both cases only the
    // uploader is left.
    const bool mayDelete = (owner != area.owners.end() && owner->second == *r.userId) ||
                           (chat != area.chats.end() && chat->second && area.manages && area.manages(*chat->second, *r.userId));
    if (!mayDelete) return reply.error(403, QStringLiteral("forbidden"), QStringLiteral("Удалить файл может только тот, кто его отправил"));
    forgetMedia(*s, id);
    reply.json(200, Json{{"ok", true}});
  });

  server.route("POST", QStringLiteral("/api/media/{id}/forward"),
               [s](const Request& r, const Params& p, Reply& reply) {
    if (!r.userId) return reply.error(401, QStringLiteral("unauthorized"), QStringLiteral("Нужно войти"));
    auto& area = media(*s);
    // A forced status answers before the source or the body is looked at: bare when no code is
    // set, as an error with that code otherwise.
    if (area.forwardStatus && area.forwardCode.isEmpty()) return reply.raw(area.forwardStatus, {}, {});
    if (area.forwardStatus) return reply.error(area.forwardStatus, area.forwardCode, QStringLiteral("Копия недоступна"));
    const QString source = p.value(QStringLiteral("id"));
    auto it = area.blobs.find(source);
    if (it == area.blobs.end()) return answerNotHeld(*s, source, *r.userId, reply);
    const auto body = r.json();
    // A chatId sent as a string, such as "5", is refused as well: only a JSON integer passes.
    if (!body || !body->contains("chatId") || !(*body)["chatId"].is_number_integer()) {
      return reply.error(400, QStringLiteral("bad_request"), QStringLiteral("Нужен чат"));
    }
    const qint64 target = (*body)["chatId"].get<qint64>();
    if (!s->area<Accounts>().isMember(target, *r.userId)) return reply.error(404, QStringLiteral("not_found"), QStringLiteral("Нет такого чата"));
    // Takes a reference to the bytes, not a copy of them, and stays good whatever happens to the
    // source's entry.
    const QByteArray blob = it->second;
    // A new reference to the same bytes, counted against the one who adds it.
    if (usedBy(area, *r.userId) + blob.size() > area.usageLimit) return usageLimitReached(reply);
    // The bytes are shared, and so is their hash.
    const QString id = area.put(blob, area.contentOf[source]);
    // The new id has a chat and an owner of its own, so deleting the source later leaves the
    // forwarded file readable.
    area.chats[id] = target;
    area.owners[id] = *r.userId;
    changedMedia(*s, id);
    reply.json(200, uploadAnswer(area, id));
  });

  server.route("GET", QStringLiteral("/api/media/{id}"), [s](const Request& r, const Params& p, Reply& reply) {
    if (!r.userId) return reply.error(401, QStringLiteral("unauthorized"), QStringLiteral("Нужно войти"));
    auto& area = media(*s);
    // The forced answers come before the lookup, so they hold for every id, known or not.
    if (area.goneStatus == 410) return mediaOffline(reply);
    if (area.goneStatus == 404) return reply.error(404, QStringLiteral("not_found"), QStringLiteral("Файл не найден"));
    const QString id = p.value(QStringLiteral("id"));
    auto it = area.blobs.find(id);
    if (it == area.blobs.end()) return answerNotHeld(*s, id, *r.userId, reply);
    const qint64 size = it->second.size();

    int status = 200;
    qint64 first = 0, length = size;
    Headers headers{{"Content-Type", "application/octet-stream"}, {"Accept-Ranges", "bytes"}};
    const QByteArray range = r.header("range");
    // With ignoreRange set the header is passed over and the whole file goes out with 200.
    if (!range.isEmpty() && !area.ignoreRange) {
      // Takes one range with a given start. A suffix such as "bytes=-500" or a list such as
      // "bytes=0-1,5-6" does not match and ends in 416. The \z refuses a trailing newline, which $
      // would let through.
      static const QRegularExpression re(QStringLiteral("^bytes=(\\d+)-(\\d*)\\z"));
      const auto m = re.match(QString::fromLatin1(range));
      first = m.hasMatch() ? m.captured(1).toLongLong() : -1;
      qint64 last = m.hasMatch() && !m.captured(2).isEmpty() ? m.captured(2).toLongLong() : size - 1;
      // An end past the file is cut to its last byte: for 1000 bytes, "bytes=900-5000" becomes 900
      // to 999, a length of 100.
      last = std::min(last, size - 1);
      // Catches a header that did not match, a start past the end, a reversed range such as 5-2,
      // and every range of an empty file, where last is -1.
      if (first < 0 || first > last) {
        return reply.raw(416, {{"Content-Range", "bytes */" + QByteArray::number(size)}}, {});
      }
      // The shift moves the start alone, and after the check, so the answer can differ from what
      // was asked: with a shift of 10, "bytes=100-199" is answered as 110-199 with 90 bytes. The
      // clamp keeps at least one byte.
      first = std::clamp<qint64>(first + area.rangeShift, 0, last);
      status = 206;
      length = last - first + 1;
      headers.push_back({"Content-Range", "bytes " + QByteArray::number(first) + '-' + QByteArray::number(last) +
                                              '/' + QByteArray::number(size + area.rangeTotalDelta)});
    }
    qint64 sendOnly = -1;
    // A break is used up only when it would really cut this answer: breakAfter 100 on a 100-byte
    // answer leaves breakTimes as it was. The length and headers stay those of the full answer;
    // only sendOnly changes.
    if (area.breakTimes > 0 && area.breakAfter >= 0 && area.breakAfter < length) {
      --area.breakTimes;
      sendOnly = area.breakAfter;
    }
    // The bytes are looked up as they go out: the answer holds no copy of the file, and
    // one deleted meanwhile is cut off.
    QPointer<TestServer> server = s;
    reply.stream(
        status, headers,
        [server, id]() -> QByteArray {
          // The QPointer turns null when the server is destroyed, so an answer still going out
          // then gets no bytes instead of reaching into a dead object.
          if (!server) return {};
          const auto& blobs = media(*server).blobs;
          const auto blob = blobs.find(id);
          return blob == blobs.end() ? QByteArray() : blob->second;
        },
        first, length, sendOnly);
  });
}

}  // namespace pelk::testserver
