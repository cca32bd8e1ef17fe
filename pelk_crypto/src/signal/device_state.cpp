/*
 * Holds the encryption state of one device and converts it to and from JSON. create fills a new
 * record with its first one-time prekeys, and addOneTime adds more later, drawing ids from the
 * same counter. toJson and fromJson must agree on field names and shapes; keys and sessions are
 * converted by their own types. Maps keyed by number become JSON objects with decimal string keys,
 * which the readers here turn back into ids.
 */
#include "device_state.h"

#include "state_json.h"

namespace pelk {

namespace {

Json idMapJson(const std::map<qint64, QString>& m) {
  Json out = Json::object();
  for (const auto& [id, text] : m) out[std::to_string(id)] = ss(text);
  return out;
}

// An optional object keyed by decimal ids; fn(id, value, label) reads each value.
template <typename Fn>
void readIdMap(const J& j, std::string_view key, Fn fn) {
  // A missing field returns without calling fn, so the caller's map stays empty. Otherwise the
  // label joins the field's path, a dot and the key, so that an error names the entry at fault.
  auto raw = j.raw(key);
  if (!raw) return;
  const QString path = j.pathOf(key);
  if (!raw->is_object()) throw FormatError(QStringLiteral("поле ") + path + QStringLiteral(": ожидался объект"));
  for (const auto& [k, v] : raw->items()) {
    const QString label = path + QLatin1Char('.') + qs(k);
    fn(statejson::decimalKey(k, label), v, label);
  }
}

std::map<qint64, QString> readTextMap(const J& j, std::string_view key) {
  std::map<qint64, QString> out;
  readIdMap(j, key, [&](qint64 id, const Json& v, const QString& label) {
    if (!v.is_string()) throw FormatError(QStringLiteral("поле ") + label + QStringLiteral(": ожидалась строка"));
    out[id] = qs(v.get<std::string>());
  });
  return out;
}

}  // namespace

DeviceState DeviceState::create(qint64 device, const IdentityKeyPair& identity, qint64 user, qint64 signedPreKeyId,
                                qint64 firstOneTimeId) {
  DeviceState s;
  s.user = user;
  s.device = device;
  s.identity = identity.publicIdentity().base64String();
  s.signedPreKey = SignedPreKey::generate(identity, signedPreKeyId);
  s.nextOneTimeId = firstOneTimeId;
  // Needs nextOneTimeId set first: with firstOneTimeId 1 this makes ids 1 to 100 and leaves the
  // counter at 101.
  s.addOneTime(kInitialOneTime);
  return s;
}

// A negative count makes nothing, and the clamp keeps it from turning into a huge reserve. The map
// is ordered by id, so trimming from the front drops the lowest ids: 450 stored plus 100 new is
// 550, and 50 go.
std::vector<OneTimePreKey> DeviceState::addOneTime(int count) {
  std::vector<OneTimePreKey> made;
  made.reserve(size_t(std::max(count, 0)));
  for (int i = 0; i < count; ++i) {
    // The counter moves on with each key and is not wound back by trimming, so a dropped id is not
    // handed out again.
    const qint64 id = nextOneTimeId++;
    OneTimePreKey key = OneTimePreKey::generate(id);
    oneTime[id] = key;
    made.push_back(std::move(key));
  }
  while (qsizetype(oneTime.size()) > kMaxOneTime) oneTime.erase(oneTime.begin());
  return made;
}

QString DeviceState::sessionKey(qint64 user, qint64 device) {
  return QString::number(user) + QLatin1Char(':') + QString::number(device);
}

Json DeviceState::toJson() const {
  Json out = Json::object();
  out["v"] = 1;
  out["user"] = user;
  out["device"] = device;
  out["identity"] = ss(identity);
  out["spk"] = signedPreKey.toJson();
  if (previousSignedPreKey) out["spkPrev"] = previousSignedPreKey->toJson();
  Json opk = Json::array();
  for (const auto& [id, key] : oneTime) {
    Json e = Json::object();
    e["id"] = id;
    e["key"] = key.key().toJson();
    opk.push_back(std::move(e));
  }
  out["opk"] = std::move(opk);
  out["opkNext"] = nextOneTimeId;
  Json sess = Json::object();
  for (const auto& [key, record] : sessions) sess[ss(key)] = record.toJson();
  out["sessions"] = std::move(sess);
  out["seen"] = idMapJson(seen);
  out["verified"] = idMapJson(verified);
  Json ch = Json::object();
  for (const auto& [id, at] : changed) ch[std::to_string(id)] = at;
  out["changed"] = std::move(ch);
  Json hist = Json::object();
  for (const auto& [chat, list] : pendingHistory) {
    // A chat with an empty list is not written, so it is gone after a round trip.
    if (list.empty()) continue;
    Json items = Json::array();
    for (const auto& [messageId, record] : list) items.push_back(Json::array({messageId, ss(b64e(record))}));
    hist[std::to_string(chat)] = std::move(items);
  }
  out["history"] = std::move(hist);
  return out;
}

// Fills a local record and returns it only at the end, so a throw midway leaves the caller with
// nothing half-read. An absent opk field gives an empty stock of one-time prekeys.
DeviceState DeviceState::fromJson(const J& j) {
  using statejson::truncated;
  DeviceState s;
  s.user = truncated(j, "user");
  s.device = truncated(j, "device");
  s.identity = j.str("identity");
  s.signedPreKey = SignedPreKey::fromJson(j.obj("spk"));
  if (auto prev = j.objOrNull("spkPrev")) s.previousSignedPreKey = SignedPreKey::fromJson(*prev);
  if (j.has("opk")) {
    for (const J& e : j.objList("opk")) {
      const qint64 id = truncated(e, "id");
      // A repeated id overwrites the earlier entry.
      s.oneTime[id] = OneTimePreKey(id, DhKeyPair::fromJson(e.obj("key")));
    }
  }
  s.nextOneTimeId = j.has("opkNext") ? truncated(j, "opkNext") : 1;
  if (auto sess = j.objOrNull("sessions")) {
    for (const auto& [key, value] : sess->map().items()) {
      s.sessions[qs(key)] = SessionRecord::fromJson(sess->obj(key));
    }
  }
  s.seen = readTextMap(j, "seen");
  s.verified = readTextMap(j, "verified");
  readIdMap(j, "changed", [&](qint64 id, const Json& v, const QString& label) {
    s.changed[id] = statejson::truncatedValue(v, label);
  });
  readIdMap(j, "history", [&](qint64 chat, const Json& v, const QString& label) {
    if (!v.is_array()) throw FormatError(QStringLiteral("поле ") + label + QStringLiteral(": ожидался список"));
    HistoryList list;
    for (size_t i = 0; i < v.size(); ++i) {
      const Json& e = v[i];
      const QString p = label + QLatin1Char('[') + QString::number(i) + QLatin1Char(']');
      if (!e.is_array() || e.size() != 2 || !e[0].is_number() || !e[1].is_string()) {
        throw FormatError(QStringLiteral("поле ") + p + QStringLiteral(": ожидалась пара [число, строка]"));
      }
      // Each entry is the [message id, base64 record] pair that toJson writes, and the list order
      // is kept.
      list.emplace_back(statejson::truncatedValue(e[0], p), b64d(qs(e[1].get<std::string>()), p));
    }
    s.pendingHistory[chat] = std::move(list);
  });
  return s;
}

}  // namespace pelk
