/*
 * Lets tests run the encryption engine against a server held in memory, with no network. A request
 * from the engine goes through FakeTransport into E2eFakeServer::handle, which logs it, applies
 * planned failures and routes it by path to a private handler; the answer comes back as a value or
 * as a thrown ApiError. Tests read and change the server's public maps between requests, and
 * devices attached to one server share them. TestDevice ties an account, transport, storage and
 * engine together, and its transport and storage write to one event list, so a test can check the
 * order of saves and requests. The server must outlive its transports, which hold it by reference.
 */
#pragma once
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "chat_models.h"
#include "bytes.h"
#include "clock.h"
#include "crypto_error.h"
#include "device_models.h"
#include "e2e_engine.h"
#include "e2e_interfaces.h"
#include "json.h"

namespace pelk::test {

// An in-memory server for the engine: device keys and bundles (each one-time key handed out
// once), chat device maps, messages with per-device keys, history per account, no-session
// reports, and the "devices" refusal.
class E2eFakeServer {
 public:
  // Logged before planned failures and routing, so refused requests are counted as well.
  struct Request {
    qint64 device = 0;
    QString method;
    QString path;
    Json body;
  };
  struct Device {
    qint64 user = 0;
    // Set by the first key upload. Until then the device is left out of device maps, bundles and
    // the keys a message must carry.
    bool registered = false;
    std::optional<SignedPreKeyDto> signedPreKey;
    // Uploads append at the back and bundles take from the front, so the oldest keys go out first.
    std::deque<OneTimePreKeyDto> oneTime;
  };
  // Keys and history records differ by reader, so they stay outside the shared message; messageFor
  // puts the right ones into a copy.
  struct Stored {
    MessageDto base;  // without key and history
    std::map<qint64, QByteArray> keys;     // by device
    std::map<qint64, QByteArray> history;  // by user
  };
  // Matches an exact method and the start of a path. With times = 2 the next two matching requests
  // throw, and the entry is then erased.
  struct Failure {
    QString method;
    QString pathPrefix;
    ApiError error;
    int times = 1;
  };

  std::map<qint64, QByteArray> identities;  // user -> 65-byte public identity
  std::map<qint64, Device> devices;
  // A chat must be entered here before a message or device map request names it, because the
  // lookups use at() and throw for an unknown chat.
  std::map<qint64, std::vector<qint64>> chats;  // chat -> members
  std::map<qint64, Stored> messages;
  std::vector<Request> log;
  std::vector<std::pair<qint64, qint64>> noSessionReports;  // (reporter, reported)
  std::vector<Failure> failures;
  // Refuses the next posts or edits with "devices" and these details.
  int refuseDevices = 0;
  // Sent as it stands with the forced refusal; it is not worked out from the chat's real devices.
  Json refuseDetails = Json::object();
  // Lets a message go without keys for some of the chat's devices.
  bool acceptMissing = false;
  // The one-time key count the key status reports in place of the true one.
  std::optional<qint64> oneTimeLeft;
  // Repeats the last bundle of each answer this many more times.
  int extraBundles = 0;
  // Changes bundles on their way out.
  std::function<void(PreKeyBundleDto&)> bundleHook;
  qint64 nextMessageId = 100;

  // Sets only the owner. A device that is already known keeps its keys and registration, so a
  // second TestDevice with the same id meets the server state left by the first.
  void addDevice(qint64 user, qint64 device) { devices[device].user = user; }

  // The path part may occur anywhere in the path, the query included, while the method must match
  // exactly.
  int count(const QString& method, const QString& pathPart) const {
    int n = 0;
    for (const auto& r : log) n += r.method == method && r.path.contains(pathPart);
    return n;
  }
  // Returns copies, so the result stays usable after the test clears the log or sends more
  // requests.
  std::vector<Request> requests(const QString& method, const QString& pathPart) const {
    std::vector<Request> out;
    for (const auto& r : log) {
      if (r.method == method && r.path.contains(pathPart)) out.push_back(r);
    }
    return out;
  }

  // The message as the server serves it to one device.
  MessageDto messageFor(qint64 id, qint64 device) const {
    const Stored& s = messages.at(id);
    MessageDto m = s.base;
    // A device without a key of its own still gets the message. This is the usual case for the
    // sending device, which can rely on its account's history record instead.
    if (auto k = s.keys.find(device); k != s.keys.end()) m.key = k->second;
    const qint64 user = devices.at(device).user;
    if (auto h = s.history.find(user); h != s.history.end()) m.history = h->second;
    return m;
  }

  // The order matters: the request is logged first, then a planned failure may throw, and only
  // then does a handler change the state. A planned failure therefore leaves keys and messages
  // untouched.
  J handle(qint64 device, const QString& method, const QString& path, const Json& body) {
    log.push_back({device, method, path, body});
    for (auto it = failures.begin(); it != failures.end(); ++it) {
      if (it->method == method && path.startsWith(it->pathPrefix)) {
        // The error is copied before erase destroys the entry that holds it. The throw leaves the
        // loop at once, so the iterator that erase made invalid is not used again.
        ApiError e = it->error;
        if (--it->times <= 0) failures.erase(it);
        throw e;
      }
    }
    // The query is cut off before splitting, so "/api/users/2/bundles?x=21,22" gives the parts
    // api, users, 2, bundles and the query "x=21,22".
    const QStringList parts = path.section(QLatin1Char('?'), 0, 0).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const QString query = path.section(QLatin1Char('?'), 1);
    // The whole path is compared, so a query string here would not match. A method other than GET
    // counts as an upload.
    if (path == QLatin1String("/api/devices/keys")) return method == "GET" ? keyStatus(device) : putKeys(device, body);
    if (path == QLatin1String("/api/devices/no-session")) {
      noSessionReports.emplace_back(device, body["device"].get<qint64>());
      return J();
    }
    if (parts.size() == 4 && parts[1] == "users" && parts[3] == "bundles") {
      // Takes what follows the first "=" as the id list; the parameter's name is not checked.
      return bundles(parts[2].toLongLong(), query.section(QLatin1Char('='), 1));
    }
    if (parts.size() >= 4 && parts[1] == "chats") {
      const qint64 chat = parts[2].toLongLong();
      if (parts[3] == "devices") return deviceMap(chat);
      if (parts[3] == "history") return putHistory(device, chat, body);
      if (parts[3] == "messages" && parts.size() == 4) return post(device, chat, body, std::nullopt);
      // A fifth part is the id of the message being edited: "/api/chats/5/messages/100" edits
      // message 100, while "/api/chats/5/messages" creates one. The method plays no part in the
      // choice.
      if (parts[3] == "messages" && parts.size() == 5) return post(device, chat, body, parts[4].toLongLong());
    }
    throw ApiError(404, QStringLiteral("not_found"), QStringLiteral("нет такого пути"));
  }

 private:
  J keyStatus(qint64 device) {
    DeviceKeysStatus s;
    // The engine is not given a device id when it is built, so this answer is where it learns
    // which device it runs as.
    s.deviceId = device;
    const Device& d = devices[device];
    s.registered = d.registered;
    if (d.signedPreKey) s.signedPreKeyId = d.signedPreKey->id;
    s.oneTimeLeft = oneTimeLeft.value_or(qint64(d.oneTime.size()));
    return J(s.toJson());
  }

  J putKeys(qint64 device, const Json& body) {
    Device& d = devices[device];
    const J j(body);
    if (auto spk = j.objOrNull("signedPreKey")) d.signedPreKey = SignedPreKeyDto::fromJson(*spk);
    // Clearing comes before appending, so one upload can drop the old keys and bring the new ones.
    // An upload without the flag adds to the queue, which lets a large set arrive in several
    // pieces.
    if (j.boolean("replaceOneTime", false)) d.oneTime.clear();
    for (const J& k : j.objList("oneTimePreKeys")) d.oneTime.push_back(OneTimePreKeyDto::fromJson(k));
    d.registered = true;
    return J();
  }

  std::vector<qint64> chatDevices(qint64 chat) const {
    std::vector<qint64> out;
    for (qint64 user : chats.at(chat)) {
      for (const auto& [id, d] : devices) {
        if (d.user == user && d.registered) out.push_back(id);
      }
    }
    return out;
  }

  // Members without a registered device are still listed, with an empty array. User ids become
  // text because JSON object keys must be strings.
  J deviceMap(qint64 chat) {
    Json map = Json::object();
    for (qint64 user : chats.at(chat)) {
      Json list = Json::array();
      for (const auto& [id, d] : devices) {
        if (d.user == user && d.registered) list.push_back(id);
      }
      map[std::to_string(user)] = list;
    }
    Json out = Json::object();
    out["devices"] = map;
    return J(out);
  }

  // Ids that are unknown, unregistered or owned by another user are skipped without an error, so
  // the answer may hold fewer bundles than were asked for.
  J bundles(qint64 user, const QString& ids) {
    Json list = Json::array();
    for (const QString& text : ids.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
      const qint64 id = text.toLongLong();
      auto it = devices.find(id);
      if (it == devices.end() || it->second.user != user || !it->second.registered) continue;
      PreKeyBundleDto b;
      b.userId = user;
      b.deviceId = id;
      b.identity = identities.at(user);
      b.signedPreKey = *it->second.signedPreKey;
      // Taking the key off the queue is what keeps it from being handed out twice. Once the queue
      // is empty, bundles go out without a one-time key.
      if (!it->second.oneTime.empty()) {
        b.oneTimePreKey = it->second.oneTime.front();
        it->second.oneTime.pop_front();
      }
      // The hook gets the finished copy, so its changes reach the client but not the stored keys.
      if (bundleHook) bundleHook(b);
      list.push_back(b.toJson());
    }
    // With one bundle and extraBundles = 2 the answer holds three. An empty answer stays empty, as
    // there is nothing to repeat.
    for (int i = 0; i < extraBundles && !list.empty(); ++i) list.push_back(list.back());
    Json out = Json::object();
    out["bundles"] = list;
    return J(out);
  }

  // Both refusals come before anything is stored, so a refused message uses up no id and a refused
  // edit leaves the old text and keys in place.
  J post(qint64 device, qint64 chat, const Json& body, std::optional<qint64> editing) {
    if (refuseDevices > 0) {
      --refuseDevices;
      throw ApiError(409, QStringLiteral("devices"), QStringLiteral("устройства изменились"), refuseDetails);
    }
    const J j(body);
    std::set<qint64> expected;
    for (qint64 d : chatDevices(chat)) {
      // The sending device needs no key, but the sender's other devices do. If user 1 has devices
      // 11 and 12, user 2 has 21, and 11 sends, the expected set is {12, 21}. Keys for {21, 30}
      // would then be refused with extra [30] and missing [12].
      if (d != device) expected.insert(d);
    }
    const Json keys = j.raw("keys").value_or(Json::object());
    std::set<qint64> given;
    for (const auto& [k, v] : keys.items()) given.insert(std::stoll(k));
    if (given != expected) {
      Json extra = Json::array(), missing = Json::array();
      for (qint64 d : given) {
        if (!expected.count(d)) extra.push_back(d);
      }
      for (qint64 d : expected) {
        if (!given.count(d)) missing.push_back(d);
      }
      // acceptMissing excuses missing devices only; a key for a device that does not belong is
      // refused either way.
      if (!extra.empty() || !acceptMissing) {
        Json details = Json::object();
        details["extra"] = extra;
        details["missing"] = missing;
        throw ApiError(409, QStringLiteral("devices"), QStringLiteral("устройства изменились"), details);
      }
    }
    const qint64 user = devices.at(device).user;
    Stored* s;
    if (editing) {
      // An edit keeps the id, sender, client id and creation time, and replaces the body, keys and
      // history.
      s = &messages.at(*editing);
      s->base.editedAt = Clock::current().nowMs();
    } else {
      const qint64 id = nextMessageId++;
      s = &messages[id];
      s->base.id = id;
      s->base.chatId = chat;
      s->base.senderId = user;
      s->base.senderDevice = device;
      s->base.clientId = j.str("clientId");
      s->base.createdAt = Clock::current().nowMs();
    }
    s->base.body = j.bytes("body");
    // The key set is replaced whole, so a device left out of an edit does not keep a key made for
    // the earlier body.
    s->keys.clear();
    for (const auto& [k, v] : keys.items()) s->keys[std::stoll(k)] = b64d(qs(v.get<std::string>()), "key");
    s->history.clear();  // records of an earlier version no longer fit
    // Only the author's record comes with the message. Other accounts add theirs through
    // putHistory.
    s->history[user] = j.bytes("history");
    return J(messageFor(s->base.id, device).toJson());
  }

  // Records are kept by user, so one device's upload serves the whole account, and a later record
  // replaces the earlier one. Items for an unknown message or another chat are passed over without
  // an error.
  J putHistory(qint64 device, qint64 chat, const Json& body) {
    const qint64 user = devices.at(device).user;
    for (const J& item : J(body).objList("items")) {
      auto it = messages.find(item.integer("messageId"));
      if (it == messages.end() || it->second.base.chatId != chat) continue;
      it->second.history[user] = item.bytes("record");
    }
    return J();
  }
};

// The message of the PelkCryptoException fn raised, or "" when it raised none.
template <typename F>
QString cryptoText(F&& fn) {
  // Only this exception type is turned into text. Any other passes through and fails the test
  // instead of looking like "no error".
  try {
    fn();
  } catch (const PelkCryptoException& e) {
    return e.message();
  }
  return {};
}

// One device's way to the fake server.
class FakeTransport : public E2eTransport {
 public:
  FakeTransport(E2eFakeServer& server, qint64 device, std::vector<QString>* events = nullptr)
      : _server(server), _device(device), _events(events) {}
  bool connected = true;

  // These coroutines do not suspend on the way: the server has handled the request by the time the
  // task is returned. Errors thrown by call are kept in the task and reach whoever awaits it.
  QCoro::Task<J> get(QString path) override { co_return call("GET", path, Json()); }
  QCoro::Task<J> post(QString path, Json body) override { co_return call("POST", path, body); }
  QCoro::Task<J> put(QString path, Json body) override { co_return call("PUT", path, body); }

 private:
  J call(const QString& method, const QString& path, const Json& body) {
    // Noted before the connection check, so an attempt made offline shows up in the events but not
    // in the server's log.
    if (_events) _events->push_back(method + QLatin1Char(' ') + path);
    if (!connected) throw StateError(QStringLiteral("Нет соединения с сервером"));
    return _server.handle(_device, method, path, body);
  }
  E2eFakeServer& _server;
  qint64 _device;
  std::vector<QString>* _events;
};

class MemoryStorage : public E2eStorage {
 public:
  explicit MemoryStorage(std::vector<QString>* events = nullptr) : _events(events) {}
  // Open to tests, which read it, edit it or plant another device's state before an engine starts.
  std::optional<Json> saved;
  int saves = 0;

  QCoro::Task<std::optional<Json>> load() override { co_return std::optional<Json>(saved); }
  QCoro::Task<void> save(Json state) override {
    if (_events) _events->push_back(QStringLiteral("save"));
    saved = std::move(state);
    ++saves;
    co_return;
  }

 private:
  std::vector<QString>* _events;
};

// An account: one identity and one history key shared by its devices.
struct TestAccount {
  qint64 user;
  // Generated anew for each account that is built, so two accounts with the same user id have
  // different identities. Copies of one account share its keys.
  IdentityKeyPair identity = IdentityKeyPair::generate();
  QByteArray historyKey = randomBytes(32);
};

// One device of an account with its engine.
struct TestDevice {
  // The transport, the storage and the engine's callback point back into this object, so it must
  // stay where it was built. The account's identity replaces the one the server held for that
  // user.
  TestDevice(E2eFakeServer& server, const TestAccount& account, qint64 device)
      : account(account),
        device(device),
        transport(std::make_shared<FakeTransport>(server, device, &events)),
        storage(std::make_shared<MemoryStorage>(&events)) {
    server.identities[account.user] = account.identity.publicIdentity().bytes();
    server.addDevice(account.user, device);
    renew();
  }
  // A new engine over the same storage and transport, as after a restart.
  void renew() {
    // The new engine is not started here; the test calls start, which may then find the state
    // saved by the engine before it.
    engine = std::make_shared<E2eEngine>(
        account.user, [this](qint64 u, bool v) { identityChanges.emplace_back(u, v); }, storage, transport,
        AccountVault(account.identity, account.historyKey));
  }

  TestAccount account;
  qint64 device;
  std::vector<QString> events;
  std::shared_ptr<FakeTransport> transport;
  std::shared_ptr<MemoryStorage> storage;
  std::shared_ptr<E2eEngine> engine;
  std::vector<std::pair<qint64, bool>> identityChanges;
};

}  // namespace pelk::test
