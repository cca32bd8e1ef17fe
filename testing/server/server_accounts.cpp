// Routes of accounts: sign-in and registration, the own profile, users, vault and user
// blobs, device keys and bundles, chat device maps, the runtime configuration, and the
// realtime frames of these (hello with the profile, presence, signal relay).
#include <QRandomGenerator>

#include "clock.h"

#include "server_accounts.h"
#include "test_server.h"

namespace pelk::testserver {

namespace {

QString tokenOf(const Request& r) {
  const QByteArray auth = r.header("authorization");
  return auth.startsWith("Bearer ") ? QString::fromUtf8(auth.mid(7)) : QString();
}

QByteArray bytesOf(const Json& body, const char* key) {
  if (!body.contains(key) || !body[key].is_string()) return {};
  return QByteArray::fromBase64(QByteArray::fromStdString(body[key].get<std::string>()));
}

QString textOf(const Json& body, const char* key) {
  if (!body.contains(key) || !body[key].is_string()) return {};
  return qs(body[key].get<std::string>());
}

std::string b64(const QByteArray& bytes) { return bytes.toBase64().toStdString(); }

void unauthorized(Reply& reply) {
  reply.error(401, QStringLiteral("unauthorized"), QStringLiteral("Нужно войти"));
}

Json blobJson(const Accounts::Blob& b) { return Json{{"version", b.version}, {"blob", b64(b.blob)}}; }

}  // namespace

Json Accounts::publicJson(const User& u, bool online) const {
  Json j = Json::object();
  j["id"] = u.id;
  j["username"] = ss(u.username);
  j["displayName"] = ss(u.displayName);
  j["bio"] = ss(u.bio);
  for (const auto& [k, v] : u.pictures.items()) j[k] = v;
  if (u.identity) j["identity"] = ss(*u.identity);
  j["online"] = online;
  return j;
}

Json Accounts::meJson(const User& u) const {
  Json j = Json::object();
  j["user"] = publicJson(u, true);
  if (u.email) j["email"] = ss(*u.email);
  j["emailVerified"] = u.email.has_value();
  j["loginCodes"] = u.loginCodes;
  return j;
}

void registerAccountRoutes(TestServer& server) {
  TestServer* s = &server;
  auto accounts = [s]() -> Accounts& { return s->area<Accounts>(); };

  // A signed-in session: token and a new device.
  auto signIn = [s, accounts](qint64 user, const Json& device) {
    Accounts& a = accounts();
    const QString token = s->issueToken(user);
    const qint64 id = a.nextDevice++;
    Accounts::Device d;
    d.user = user;
    d.name = textOf(device, "name");
    d.platform = textOf(device, "platform");
    a.devices[id] = d;
    a.deviceOfToken.insert(token, id);
    return Json{{"token", ss(token)}, {"me", a.meJson(a.users.at(user))}};
  };
  // The user of a request, or a 401 answer.
  auto me = [accounts](const Request& r, Reply& reply) -> Accounts::User* {
    if (!r.userId || !accounts().users.count(*r.userId)) {
      unauthorized(reply);
      return nullptr;
    }
    return &accounts().users.at(*r.userId);
  };

  server.route("GET", QStringLiteral("/api/auth/prelogin"), [accounts](const Request& r, const Params&, Reply& reply) {
    Accounts::User* u = accounts().byName(r.query.queryItemValue(QStringLiteral("username"), QUrl::FullyDecoded));
    if (!u) return reply.error(404, QStringLiteral("not_found"), QStringLiteral("Пользователь не найден"));
    reply.json(200, Json{{"kdf", ss(u->kdf)}, {"iterations", u->iterations}, {"salt", b64(u->salt)}});
  });

  server.route("POST", QStringLiteral("/api/auth/register"), [accounts, signIn](const Request& r, const Params&, Reply& reply) {
    const Json body = r.json().value_or(Json::object());
    Accounts& a = accounts();
    const QString username = textOf(body, "username");
    if (username.isEmpty()) return reply.error(400, QStringLiteral("bad_request"), QStringLiteral("Нет имени"));
    if (a.byName(username)) return reply.error(409, QStringLiteral("taken"), QStringLiteral("Имя уже занято"));
    const qint64 id = a.addUser(username, textOf(body, "displayName"), bytesOf(body, "kdfSalt"),
                                body.value("kdfIterations", qint64(0)), bytesOf(body, "authKey"));
    Accounts::User& u = a.users.at(id);
    u.vault = {1, bytesOf(body, "vault")};
    u.identity = textOf(body, "identity");
    reply.json(200, signIn(id, body.value("device", Json::object())));
  });

  server.route("POST", QStringLiteral("/api/auth/login"), [accounts, signIn](const Request& r, const Params&, Reply& reply) {
    const Json body = r.json().value_or(Json::object());
    Accounts& a = accounts();
    Accounts::User* u = a.byName(textOf(body, "username"));
    if (!u || u->authKey != bytesOf(body, "authKey")) {
      return reply.error(403, QStringLiteral("bad_credentials"), QStringLiteral("Неверное имя или пароль"));
    }
    if (!u->loginCodes) return reply.json(200, signIn(u->id, body.value("device", Json::object())));
    const QString challenge = QStringLiteral("ch%1").arg(a.nextChallenge++);
    a.lastCode = QString::number(100000 + QRandomGenerator::global()->bounded(900000));
    a.challenges[challenge] = {u->id, a.lastCode, body.value("device", Json::object())};
    reply.json(200, Json{{"codeRequired", true}, {"challengeId", ss(challenge)}, {"emailHint", "a***@example.org"}});
  });

  server.route("POST", QStringLiteral("/api/auth/login/confirm"), [accounts, signIn](const Request& r, const Params&, Reply& reply) {
    const Json body = r.json().value_or(Json::object());
    Accounts& a = accounts();
    auto it = a.challenges.find(textOf(body, "challengeId"));
    if (it == a.challenges.end()) return reply.error(403, QStringLiteral("bad_code"), QStringLiteral("Запрос устарел"));
    if (it->second.code != textOf(body, "code")) {
      return reply.error(403, QStringLiteral("bad_code"), QStringLiteral("Неверный код"));
    }
    // A confirmed challenge answers a repeat of the same request (a resent POST) alike.
    if (!it->second.result) it->second.result = signIn(it->second.user, it->second.device);
    reply.json(200, *it->second.result);
  });

  server.route("POST", QStringLiteral("/api/auth/logout"), [s, accounts](const Request& r, const Params&, Reply& reply) {
    if (!r.userId) return unauthorized(reply);
    const QString token = tokenOf(r);
    accounts().devices.erase(accounts().deviceOfToken.value(token));
    accounts().deviceOfToken.remove(token);
    s->revokeToken(token);
    reply.json(200, Json::object());
  });

  server.route("GET", QStringLiteral("/api/me"), [accounts, me](const Request& r, const Params&, Reply& reply) {
    if (Accounts::User* u = me(r, reply)) reply.json(200, accounts().meJson(*u));
  });

  server.route("PATCH", QStringLiteral("/api/me"), [accounts, me](const Request& r, const Params&, Reply& reply) {
    Accounts::User* u = me(r, reply);
    if (!u) return;
    const Json body = r.json().value_or(Json::object());
    for (const auto& [k, v] : body.items()) {
      if (k == "displayName" && v.is_string()) u->displayName = qs(v.get<std::string>());
      else if (k == "bio" && v.is_string()) u->bio = qs(v.get<std::string>());
      else if (v.is_null()) u->pictures.erase(k);
      else u->pictures[k] = v;
    }
    reply.json(200, accounts().meJson(*u));
  });

  server.route("PUT", QStringLiteral("/api/me/identity"), [accounts, me](const Request& r, const Params&, Reply& reply) {
    Accounts::User* u = me(r, reply);
    if (!u) return;
    u->identity = textOf(r.json().value_or(Json::object()), "identity");
    reply.json(200, accounts().meJson(*u));
  });

  server.route("GET", QStringLiteral("/api/users/search"), [accounts](const Request& r, const Params&, Reply& reply) {
    if (!r.userId) return unauthorized(reply);
    const QString q = r.query.queryItemValue(QStringLiteral("q"), QUrl::FullyDecoded);
    Json list = Json::array();
    for (const auto& [id, u] : accounts().users) {
      if (u.username.contains(q, Qt::CaseInsensitive)) list.push_back(accounts().publicJson(u, false));
    }
    reply.json(200, Json{{"users", list}});
  });

  server.route("GET", QStringLiteral("/api/users/{id}"), [accounts](const Request& r, const Params& p, Reply& reply) {
    if (!r.userId) return unauthorized(reply);
    auto it = accounts().users.find(p.value(QStringLiteral("id")).toLongLong());
    if (it == accounts().users.end()) return reply.error(404, QStringLiteral("not_found"), QStringLiteral("Нет такого пользователя"));
    reply.json(200, accounts().publicJson(it->second, false));
  });

  // Versioned documents: the vault and the user blobs.
  auto getBlob = [](const Accounts::Blob& b, Reply& reply) {
    if (b.version == 0) return reply.error(404, QStringLiteral("not_found"), QStringLiteral("Нет данных"));
    reply.json(200, blobJson(b));
  };
  auto putBlob = [](Accounts::Blob& b, const Request& r, Reply& reply) {
    const Json body = r.json().value_or(Json::object());
    if (body.value("version", qint64(-1)) != b.version) {
      return reply.error(409, QStringLiteral("conflict"), QStringLiteral("Версия устарела"));
    }
    b.blob = bytesOf(body, "blob");
    ++b.version;
    reply.json(200, Json{{"version", b.version}});
  };
  server.route("GET", QStringLiteral("/api/vault"), [me, getBlob](const Request& r, const Params&, Reply& reply) {
    if (Accounts::User* u = me(r, reply)) getBlob(u->vault, reply);
  });
  server.route("PUT", QStringLiteral("/api/vault"), [me, putBlob](const Request& r, const Params&, Reply& reply) {
    if (Accounts::User* u = me(r, reply)) putBlob(u->vault, r, reply);
  });
  server.route("GET", QStringLiteral("/api/me/blobs/{name}"), [me](const Request& r, const Params& p, Reply& reply) {
    if (Accounts::User* u = me(r, reply)) reply.json(200, blobJson(u->blobs[p.value(QStringLiteral("name"))]));
  });
  server.route("PUT", QStringLiteral("/api/me/blobs/{name}"), [me, putBlob](const Request& r, const Params& p, Reply& reply) {
    if (Accounts::User* u = me(r, reply)) putBlob(u->blobs[p.value(QStringLiteral("name"))], r, reply);
  });

  // Device keys of the requesting session's device.
  server.route("GET", QStringLiteral("/api/devices/keys"), [accounts](const Request& r, const Params&, Reply& reply) {
    if (!r.userId) return unauthorized(reply);
    const qint64 id = accounts().deviceOfToken.value(tokenOf(r));
    const Accounts::Device& d = accounts().devices[id];
    Json out{{"deviceId", id}, {"registered", d.registered}, {"oneTimeLeft", qint64(d.oneTime.size())}};
    if (d.signedPreKey) out["signedPreKeyId"] = (*d.signedPreKey)["id"];
    reply.json(200, out);
  });
  server.route("PUT", QStringLiteral("/api/devices/keys"), [accounts](const Request& r, const Params&, Reply& reply) {
    if (!r.userId) return unauthorized(reply);
    Accounts::Device& d = accounts().devices[accounts().deviceOfToken.value(tokenOf(r))];
    d.user = *r.userId;
    const Json body = r.json().value_or(Json::object());
    if (body.contains("signedPreKey") && body["signedPreKey"].is_object()) d.signedPreKey = body["signedPreKey"];
    if (body.value("replaceOneTime", false)) d.oneTime.clear();
    for (const Json& k : body.value("oneTimePreKeys", Json::array())) d.oneTime.push_back(k);
    d.registered = true;
    reply.json(200, Json::object());
  });
  server.route("POST", QStringLiteral("/api/devices/no-session"), [accounts](const Request& r, const Params&, Reply& reply) {
    if (!r.userId) return unauthorized(reply);
    accounts().noSessionReports.push_back(r.json().value_or(Json::object()));
    reply.json(200, Json::object());
  });
  // Bundles of a user's devices; each one-time key is handed out once.
  server.route("GET", QStringLiteral("/api/users/{id}/bundles"), [accounts](const Request& r, const Params& p, Reply& reply) {
    if (!r.userId) return unauthorized(reply);
    Accounts& a = accounts();
    const qint64 user = p.value(QStringLiteral("id")).toLongLong();
    Json list = Json::array();
    const QString ids = r.query.queryItemValue(QStringLiteral("devices"), QUrl::FullyDecoded);
    for (const QString& text : ids.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
      auto it = a.devices.find(text.toLongLong());
      if (it == a.devices.end() || it->second.user != user || !it->second.registered || !a.users.count(user)) continue;
      const auto& identity = a.users.at(user).identity;
      Json b{{"userId", user}, {"deviceId", it->first}, {"identity", ss(identity.value_or(QString()))},
             {"signedPreKey", it->second.signedPreKey.value_or(Json::object())}};
      if (!it->second.oneTime.empty()) {
        b["oneTimePreKey"] = it->second.oneTime.front();
        it->second.oneTime.pop_front();
      }
      list.push_back(b);
    }
    reply.json(200, Json{{"bundles", list}});
  });
  server.route("GET", QStringLiteral("/api/chats/{id}/devices"), [accounts](const Request& r, const Params& p, Reply& reply) {
    if (!r.userId) return unauthorized(reply);
    Accounts& a = accounts();
    auto chat = a.chats.find(p.value(QStringLiteral("id")).toLongLong());
    if (chat == a.chats.end()) return reply.error(404, QStringLiteral("not_found"), QStringLiteral("Нет такого чата"));
    Json map = Json::object();
    for (qint64 user : chat->second) {
      Json list = Json::array();
      for (const auto& [id, d] : a.devices) {
        if (d.user == user && d.registered) list.push_back(id);
      }
      map[std::to_string(user)] = list;
    }
    reply.json(200, Json{{"devices", map}});
  });
  server.route("PUT", QStringLiteral("/api/chats/{id}/history"), [accounts](const Request& r, const Params&, Reply& reply) {
    if (!r.userId) return unauthorized(reply);
    accounts().historyPuts.push_back(r.json().value_or(Json::object()));
    reply.json(200, Json::object());
  });

  server.route("GET", QStringLiteral("/api/client-config"), [accounts](const Request& r, const Params&, Reply& reply) {
    Accounts& a = accounts();
    if (!a.clientConfig) return reply.error(404, QStringLiteral("not_found"), QStringLiteral("Нет настроек"));
    const QByteArray etag = '"' + QByteArray::number(a.clientConfigRevision) + '"';
    if (r.header("if-none-match") == etag) return reply.raw(304, {}, {});
    const Headers headers{{"Content-Type", "application/json"}, {"ETag", etag}};
    if (a.clientConfigAnnounced) return reply.broken(200, headers, *a.clientConfigAnnounced, *a.clientConfig);
    reply.raw(200, headers, *a.clientConfig);
  });

  // Realtime: the profile and the server time in "hello", presence to the others, and
  // signals relayed to the named devices of the addressee (never back to the sender).
  server.helloHook = [s, accounts](const QString& token, Json& hello) {
    const auto user = s->userOf(token);
    Accounts& a = accounts();
    if (!user || !a.users.count(*user)) return;
    hello["me"] = a.meJson(a.users.at(*user));
    hello["now"] = Clock::current().nowMs();
    s->sendFrame(Json{{"t", "presence"}, {"userId", *user}, {"online", true}});
  };
  server.frameHook = [s, accounts](const QString& token, const Json& frame) {
    if (frame.value("t", std::string()) != "signal") return;
    Accounts& a = accounts();
    const auto from = s->userOf(token);
    const qint64 fromDevice = a.deviceOfToken.value(token);
    const qint64 to = frame.value("to", qint64(0));
    if (!from || !frame.contains("payloads") || !frame["payloads"].is_object()) return;
    for (const auto& [deviceText, payload] : frame["payloads"].items()) {
      const qint64 device = qs(deviceText).toLongLong();
      if (device == fromDevice) continue;
      for (auto it = a.deviceOfToken.begin(); it != a.deviceOfToken.end(); ++it) {
        if (it.value() != device || a.devices[device].user != to) continue;
        s->sendFrameToToken(Json{{"t", "signal"}, {"chatId", frame.value("chatId", qint64(0))}, {"from", *from},
                                 {"fromDevice", fromDevice}, {"payload", payload}},
                            it.key());
      }
    }
  };
}

}  // namespace pelk::testserver
