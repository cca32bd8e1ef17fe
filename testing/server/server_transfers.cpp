// Replica routes: announces per device, sources of a media file, and the authorization a
// serving device asks for before it hands a copy to another device.
#include "server_transfers.h"

#include <QRegularExpression>
#include <algorithm>
#include <map>
#include <queue>

#include "server_accounts.h"
#include "server_limits.h"
#include "server_media.h"

namespace pelk::testserver {

TransferArea& transfers(TestServer& server) { return server.area<TransferArea>(); }

namespace {

// A copy's hash: SHA-256 in hexadecimal.
constexpr qsizetype kHashText = 64;

bool isMediaId(const QString& id) {
  static const QRegularExpression re(QStringLiteral("^[0-9a-f]{32}\\z"));
  return re.match(id).hasMatch();
}

// An account's share of the server's copies when `holders` accounts hold some.
qsizetype replicaShare(const Limits& limits, qsizetype holders) {
  return std::min(limits.replicasPerAccount, std::max<qsizetype>(1, limits.replicas / std::max<qsizetype>(holders, 1)));
}

// How many copies each account gives up so that `excess` copies go, the largest holders
// first and none below the share; fewer than `excess` when the holders above it have not
// that many.
std::map<qint64, qsizetype> trimmedToShare(const std::map<qint64, qsizetype>& held, qsizetype excess, qsizetype share) {
  std::map<qint64, qsizetype> out;
  std::priority_queue<std::pair<qsizetype, qint64>> largest;
  for (const auto& [user, count] : held)
    if (count > share) largest.push({count, user});
  while (excess > 0 && !largest.empty()) {
    auto [count, user] = largest.top();
    largest.pop();
    // Down to the next largest (or the share), at most what is still to go.
    const qsizetype floor = std::max(share, largest.empty() ? share : largest.top().first);
    const qsizetype n = std::min(excess, std::max<qsizetype>(count - floor, 1));
    out[user] += n;
    excess -= n;
    if (count - n > share) largest.push({count - n, user});
  }
  return out;
}

qsizetype countOf(const std::map<qint64, qsizetype>& counts) {
  qsizetype n = 0;
  for (const auto& entry : counts) n += entry.second;
  return n;
}

// Drops the given number of each account's copies, the oldest first.
template <typename OwnerOf>
void dropOldest(std::vector<TransferArea::Copy>& copies, std::map<qint64, qsizetype> counts, const OwnerOf& ownerOf) {
  if (counts.empty()) return;
  std::erase_if(copies, [&](const TransferArea::Copy& c) {
    auto it = counts.find(ownerOf(c));
    if (it == counts.end() || it->second == 0) return false;
    --it->second;
    return true;
  });
}

}  // namespace

void registerTransferRoutes(TestServer& server) {
  TestServer* s = &server;

  server.route("POST", QStringLiteral("/api/media/replicas"), [s](const Request& r, const Params&, Reply& reply) {
    if (!r.userId) return unauthorized(reply);
    auto& area = transfers(*s);
    const qint64 device = s->area<Accounts>().deviceOfSession.value(r.session);
    const auto body = r.json();
    if (!device || !body || !body->contains("copies") || !(*body)["copies"].is_array()) {
      return reply.error(400, QStringLiteral("bad_request"), QStringLiteral("Нужен список копий"));
    }
    // Every entry is checked and the bounds of the account and of the server met before
    // anything changes. Copies of devices that signed out count no more.
    // Copies only of files the account may read: each other one is refused alone, changes
    // nothing and is named in the answer.
    std::vector<TransferArea::Copy> adding;
    std::set<QString> ids, seen;
    Json refused = Json::array();
    for (const auto& entry : (*body)["copies"]) {
      if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_string()) continue;
      const Json size = entry.value("size", Json(0));
      TransferArea::Copy copy{device, qs(entry["id"].get<std::string>()),
                              entry.contains("hash") && entry["hash"].is_string() ? qs(entry["hash"].get<std::string>())
                                                                                  : QString(),
                              size.is_number_integer() ? size.get<qint64>() : 0};
      if (!isMediaId(copy.id) || copy.hash.size() > kHashText || copy.size < 0) continue;
      if (!seen.insert(copy.id).second) continue;
      if (!mayRead(*s, copy.id, *r.userId)) {
        refused.push_back(ss(copy.id));
        continue;
      }
      ids.insert(copy.id);
      adding.push_back(copy);
    }
    const QString unreadable = QStringLiteral("Раздавать можно только копии файлов своих чатов");
    if (adding.empty() && !refused.empty()) {
      return reply.error(403, QStringLiteral("forbidden"), unreadable, Json{{"media", refused}});
    }
    const bool reset = body->value("reset", false);
    const auto& devices = s->area<Accounts>().devices;
    std::erase_if(area.copies, [&devices](const TransferArea::Copy& c) { return !devices.count(c.device); });
    const auto ownedBy = [&devices](const TransferArea::Copy& c) {
      auto it = devices.find(c.device);
      return it == devices.end() ? qint64(0) : it->second.user;
    };
    const auto replaced = [&](const TransferArea::Copy& c) { return c.device == device && (reset || ids.count(c.id)); };
    // What each account holds once this announce replaced its own.
    std::map<qint64, qsizetype> held;
    qsizetype keptAll = 0;
    for (const TransferArea::Copy& c : area.copies) {
      if (replaced(c)) continue;
      ++keptAll;
      ++held[ownedBy(c)];
    }
    const qsizetype added = qsizetype(adding.size());
    const qsizetype kept = held[*r.userId];
    if (kept + added == 0) held.erase(*r.userId);
    const Limits& limits = s->area<Limits>();
    if (kept + added > limits.replicasPerAccount) {
      return reply.error(413, QStringLiteral("too_many"),
                         QStringLiteral("Копий не больше %1 на пользователя").arg(limits.replicasPerAccount));
    }
    // The server's room is shared evenly among the accounts that hold copies, so a few
    // accounts never fill it for the others.
    const qsizetype share = replicaShare(limits, qsizetype(held.size()));
    if (kept + added > share) {
      return reply.error(413, QStringLiteral("too_many"),
                         QStringLiteral("Копий на сервере не больше %1, на пользователя сейчас не больше %2")
                             .arg(limits.replicas)
                             .arg(share));
    }
    // Past the server's bound, the accounts above their share give up their oldest copies.
    const std::map<qint64, qsizetype> over = trimmedToShare(held, keptAll + added - limits.replicas, share);
    if (keptAll + added - countOf(over) > limits.replicas) {
      return reply.error(413, QStringLiteral("too_many"),
                         QStringLiteral("Копий на сервере не больше %1, новые не принимаются").arg(limits.replicas));
    }
    s->record(area.announces, *body);
    std::erase_if(area.copies, replaced);
    dropOldest(area.copies, over, ownedBy);
    area.copies.insert(area.copies.end(), adding.begin(), adding.end());
    Json remove = Json::array();
    for (const QString& id : area.remove) remove.push_back(ss(id));
    Json out{{"remove", remove}};
    if (!refused.empty()) {
      out["refused"] = refused;
      out["message"] = ss(unreadable);
    }
    reply.json(200, out);
  });

  server.route("GET", QStringLiteral("/api/media/{id}/sources"), [s](const Request& r, const Params& p, Reply& reply) {
    if (!r.userId) return unauthorized(reply);
    auto& area = transfers(*s);
    if (area.sourcesOverride) return reply.json(200, *area.sourcesOverride);
    const QString id = p.value(QStringLiteral("id"));
    const auto& mediaArea = media(*s);
    auto chat = mediaArea.chats.find(id);
    if (chat == mediaArea.chats.end() || !chat->second) {
      return reply.error(404, QStringLiteral("not_found"), QStringLiteral("Файл не найден"));
    }
    const auto& accounts = s->area<Accounts>();
    if (!accounts.isMember(*chat->second, *r.userId)) {
      return reply.error(403, QStringLiteral("forbidden"), QStringLiteral("Нет доступа"));
    }
    const qint64 own = accounts.deviceOfSession.value(r.session);
    // The size and hash the file was stored with, held or not; none for a record older than them.
    Json out{{"size", 0}, {"hash", nullptr}, {"chat", *chat->second}, {"sources", Json::array()}};
    if (auto digest = mediaArea.digests.find(id); digest != mediaArea.digests.end()) {
      out["size"] = digest->second.size;
      out["hash"] = ss(digest->second.hash);
    }
    for (const auto& copy : area.copies) {
      if (copy.id != id || copy.device == own || !accounts.devices.count(copy.device)) continue;
      out["sources"].push_back(Json{{"device", copy.device}, {"user", accounts.devices.at(copy.device).user}});
    }
    reply.json(200, out);
  });

  // Answers only a device that holds an announced copy of the media and whose account is a
  // member of its chat (the device that serves the copy): 200 when the named device belongs to
  // the named user, that user is a member too and the chat named is the media's. Any other
  // caller gets 403 whatever it names, so learns nothing of the chat.
  server.route("POST", QStringLiteral("/api/media/{id}/authorize"),
               [s](const Request& r, const Params& p, Reply& reply) {
    if (!r.userId) return unauthorized(reply);
    auto& area = transfers(*s);
    const QString id = p.value(QStringLiteral("id"));
    const auto body = r.json();
    s->record(area.authorizations, Json{{"media", ss(id)}, {"body", body ? *body : Json()}});
    const auto forbidden = [&reply] { reply.error(403, QStringLiteral("forbidden"), QStringLiteral("Нет доступа")); };
    const auto& mediaArea = media(*s);
    const auto& accounts = s->area<Accounts>();
    auto chat = mediaArea.chats.find(id);
    if (chat == mediaArea.chats.end() || !chat->second || !accounts.isMember(*chat->second, *r.userId)) return forbidden();
    const qint64 own = accounts.deviceOfSession.value(r.session);
    const bool holds = std::any_of(area.copies.begin(), area.copies.end(),
                                   [&](const TransferArea::Copy& c) { return c.device == own && c.id == id; });
    if (!own || !holds || !body) return forbidden();
    const Json chatJ = body->value("chat", Json()), peerJ = body->value("peer", Json()),
               deviceJ = body->value("device", Json());
    if (!chatJ.is_number_integer() || !peerJ.is_number_integer() || !deviceJ.is_number_integer()) return forbidden();
    if (chatJ.get<qint64>() != *chat->second) return forbidden();
    const qint64 peer = peerJ.get<qint64>();
    auto device = accounts.devices.find(deviceJ.get<qint64>());
    if (device == accounts.devices.end() || device->second.user != peer || !accounts.isMember(*chat->second, peer)) {
      return forbidden();
    }
    reply.json(200, Json{{"ok", true}});
  });
}

}  // namespace pelk::testserver
