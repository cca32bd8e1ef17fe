// Routes of accounts: sign-in and registration, the own profile, users, vault and user
// blobs, device keys and bundles, chat device maps, the runtime configuration, and the
// realtime frames of these (hello with the profile, presence, signal relay); users and
// devices are kept with a data folder.
#include <QRegularExpression>

#include "clock.h"

#include "server_accounts.h"
#include "server_guard.h"
#include "server_limits.h"
#include "server_style.h"
#include "server_transfers.h"
#include "test_server.h"

namespace pelk::testserver {

namespace {

// A missing field, a field of another type and an empty text all give empty bytes. Characters
// outside base64 are skipped when decoding, so malformed text gives fewer or other bytes instead
// of an error; callers that need a certain length check it themselves.
QByteArray bytesOf(const Json& body, const char* key) {
  if (!body.contains(key) || !body[key].is_string()) return {};
  return QByteArray::fromBase64(QByteArray::fromStdString(body[key].get<std::string>()));
}

// As lenient as bytesOf: a caller that must tell a missing field from an empty one has to look at
// the body itself.
QString textOf(const Json& body, const char* key) {
  if (!body.contains(key) || !body[key].is_string()) return {};
  return qs(body[key].get<std::string>());
}

// For the counted limits, which give no waiting time; the sign-in backoff knows its wait and
// answers through retryLater.
void tooMany(Reply& reply) {
  reply.error(429, QStringLiteral("too_many"), QStringLiteral("Слишком много попыток, повторите позже"));
}
// 429 with the time left, in the body and as Retry-After (whole seconds, rounded up).
void retryLater(Reply& reply, qint64 waitMs) {
  // A wait of 1 ms gives 1 second and 1001 ms gives 2; rounding down would send the client back
  // before the wait is over.
  const qint64 seconds = (waitMs + 999) / 1000;
  reply.raw(429, {{"Content-Type", "application/json"}, {"Retry-After", QByteArray::number(seconds)}},
            QByteArray::fromStdString(Json{{"code", "too_many"},
                                           {"message", ss(QStringLiteral("Слишком много попыток, повторите через %1 с").arg(seconds))},
                                           {"details", {{"retryAfterMs", waitMs}}}}
                                          .dump()));
}
void userNotFound(Reply& reply) { reply.error(404, QStringLiteral("not_found"), QStringLiteral("Нет такого пользователя")); }
// The answer for a challenge that is unknown, too old or of the other kind. It has the same code
// as a wrong code, so the client handles both alike.
void stale(Reply& reply) { reply.error(403, QStringLiteral("bad_code"), QStringLiteral("Запрос устарел")); }

Json blobJson(const Accounts::Blob& b) { return Json{{"version", b.version}, {"blob", b64(b.blob)}}; }

// Why a value cannot be kept; empty when it can.
QString usernameRefusal(const QString& name) {
  // \z matches only at the very end, while $ would also accept a name followed by a line break.
  // The + refuses an empty name.
  static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_]+\\z"));
  if (name.size() > bounds::kUsername || !plain.match(name).hasMatch())
    return QStringLiteral("Имя пользователя — латиница, цифры и «_», не длиннее %1 знаков").arg(bounds::kUsername);
  return {};
}
// Lengths are counted in UTF-16 units, as QString does, so a character outside the basic plane,
// such as most emoji, counts as two.
QString textRefusal(const char* field, const QString& text, qsizetype most) {
  if (text.size() > most) return QStringLiteral("Поле %1: текст не длиннее %2 знаков").arg(QLatin1String(field)).arg(most);
  return {};
}
QString identityRefusal(const QString& identity) {
  // The text's length is looked at first, so a huge value is refused without being decoded. Base64
  // takes about four characters for three bytes, so twice the byte limit leaves room for a key
  // that fits.
  if (identity.size() > 2 * bounds::kIdentityBytes || QByteArray::fromBase64(identity.toLatin1()).size() > bounds::kIdentityBytes)
    return QStringLiteral("Поле identity: ключ не длиннее %1 байт").arg(bounds::kIdentityBytes);
  return {};
}
QString deviceRefusal(const Json& device) {
  // A device without these fields passes, because textOf gives an empty text for what is missing;
  // both are then stored empty.
  for (const char* key : {"name", "platform"}) {
    if (const QString why = textRefusal(key, textOf(device, key), bounds::kDeviceText); !why.isEmpty()) return why;
  }
  return {};
}
void badRequest(Reply& reply, const QString& why) { reply.error(400, QStringLiteral("bad_request"), why); }

constexpr size_t kMaxAvatars = 100;
// The shortest user search the client makes.
constexpr qsizetype kMinSearch = 2;
// One-time keys a device keeps on the server, the newest.
constexpr size_t kMaxOneTimeKeys = 1000;
// Reports of missing sessions kept for a look, the newest.
constexpr size_t kMaxReports = 1000;
// Named documents an account keeps.
constexpr size_t kMaxBlobs = 64;

// Kinds of record kept with a data folder.
const QString kUser = QStringLiteral("user");
// These names tie a record to its reader and writer: keepAccounts registers them and the routes
// pass the same ones to changed().
const QString kDevice = QStringLiteral("device");

// A missing version reads as 0, the state of a document that was never written.
Accounts::Blob blobOf(const Json& j) { return {j.value("version", qint64(0)), bytesOf(j, "blob")}; }

// The stored form of an account, read back by userOfRecord; a field added here has to be added
// there too, or it is lost on loading. The id is not in it, since it is the record's key.
Json userRecord(const Accounts::User& u) {
  Json blobs = Json::object();
  for (const auto& [name, b] : u.blobs) blobs[ss(name)] = blobJson(b);
  Json j{{"username", ss(u.username)}, {"displayName", ss(u.displayName)}, {"bio", ss(u.bio)},
         {"kdf", ss(u.kdf)}, {"salt", b64(u.salt)}, {"iterations", u.iterations},
         {"authDigest", b64(u.authDigest)}, {"pictures", u.pictures}, {"avatars", u.avatars}, {"loginCodes", u.loginCodes},
         {"vault", blobJson(u.vault)}, {"blobs", blobs}};
  // Written only when set, so that loading can tell an absent value from an empty one. For the
  // e-mail this matters: meJson reports an address as verified as soon as the field has a value.
  if (u.identity) j["identity"] = ss(*u.identity);
  if (u.email) j["email"] = ss(*u.email);
  Json cookies = Json::array();
  // These are digests, not the cookies themselves. Their order is kept as well, since issueCookie
  // drops the oldest from the front.
  for (const QByteArray& c : u.deviceCookies) cookies.push_back(b64(c));
  j["deviceCookies"] = cookies;
  return j;
}

Accounts::User userOfRecord(qint64 id, const Json& j) {
  Accounts::User u;
  u.id = id;
  u.username = textOf(j, "username");
  u.displayName = textOf(j, "displayName");
  u.bio = textOf(j, "bio");
  u.kdf = textOf(j, "kdf");
  u.salt = bytesOf(j, "salt");
  // The iterations, the vault and the blobs are required: at() throws when one is missing. The
  // other fields fall back to an empty or default value.
  u.iterations = j.at("iterations").get<qint64>();
  u.authDigest = bytesOf(j, "authDigest");
  u.pictures = j.value("pictures", Json::object());
  u.avatars = j.value("avatars", Json::array());
  u.loginCodes = j.value("loginCodes", false);
  u.vault = blobOf(j.at("vault"));
  for (const auto& [name, b] : j.at("blobs").items()) u.blobs[qs(name)] = blobOf(b);
  if (j.contains("identity")) u.identity = textOf(j, "identity");
  if (j.contains("email")) u.email = textOf(j, "email");
  for (const Json& c : j.value("deviceCookies", Json::array())) {
    if (c.is_string()) u.deviceCookies.push_back(QByteArray::fromBase64(QByteArray::fromStdString(c.get<std::string>())));
  }
  return u;
}

// The stored form of a device, read back by deviceOfRecord. It holds the session key made from the
// token, which is enough to find the device again when a request of that session arrives.
Json deviceRecord(const Accounts::Device& d) {
  Json j{{"user", d.user}, {"session", ss(d.session)}, {"name", ss(d.name)}, {"platform", ss(d.platform)},
         {"registered", d.registered}, {"oneTime", Json(d.oneTime)}, {"createdAt", d.createdAt},
         {"lastActive", d.lastActive}};
  if (d.signedPreKey) j["signedPreKey"] = *d.signedPreKey;
  return j;
}

Accounts::Device deviceOfRecord(const Json& j) {
  Accounts::Device d;
  d.user = j.at("user").get<qint64>();
  d.session = textOf(j, "session");
  d.name = textOf(j, "name");
  d.platform = textOf(j, "platform");
  d.registered = j.value("registered", false);
  d.createdAt = j.value("createdAt", qint64(0));
  // Falls back to the creation time, so createdAt has to be read before this line.
  d.lastActive = j.value("lastActive", d.createdAt);
  if (j.contains("signedPreKey")) d.signedPreKey = j["signedPreKey"];
  for (const Json& k : j.value("oneTime", Json::array())) d.oneTime.push_back(k);
  return d;
}

void keepAccounts(TestServer& server) {
  TestServer* s = &server;
  Accounts& a = server.area<Accounts>();
  // The server is given pointers to these counters, so they must stay where they are while it uses
  // them. Keeping them with the data stops a restart from giving a new user or device the id of a
  // loaded one.
  server.keepCounter(QStringLiteral("accounts.nextUser"), &a.nextUser);
  server.keepCounter(QStringLiteral("accounts.nextDevice"), &a.nextDevice);
  server.keepJson(
      kUser,
      [s](const QString& id) -> std::optional<Json> {
        const auto& users = s->area<Accounts>().users;
        auto it = users.find(id.toLongLong());
        // Nothing is returned for an entry that is gone. Logout relies on this for devices: it
        // erases the device first and reports the change afterwards.
        if (it == users.end()) return std::nullopt;
        return userRecord(it->second);
      },
      [s](const QString& id, const Json& j) { s->area<Accounts>().users[id.toLongLong()] = userOfRecord(id.toLongLong(), j); });
  server.keepJson(
      kDevice,
      [s](const QString& id) -> std::optional<Json> {
        const auto& devices = s->area<Accounts>().devices;
        auto it = devices.find(id.toLongLong());
        if (it == devices.end()) return std::nullopt;
        return deviceRecord(it->second);
      },
      [s](const QString& id, const Json& j) {
        Accounts& a = s->area<Accounts>();
        Accounts::Device d = deviceOfRecord(j);
        // The index from session to device is not stored, so it is rebuilt here from each record,
        // before d is moved away. Devices without a session are left out, as they would all share
        // the empty key.
        if (!d.session.isEmpty()) a.deviceOfSession.insert(d.session, id.toLongLong());
        a.devices[id.toLongLong()] = std::move(d);
      });
}

}  // namespace

// Returns the cookie in clear text, for the client alone, and keeps its digest. Past
// kDeviceCookies the oldest is forgotten, and a device that still holds that one signs in as an
// unknown device. The caller has to report the user as changed.
QString Accounts::issueCookie(User& u) {
  const QString cookie = randomHex(32);
  u.deviceCookies.push_back(digest(cookie.toUtf8()));
  while (u.deviceCookies.size() > kDeviceCookies) u.deviceCookies.pop_front();
  return cookie;
}

bool Accounts::knowsCookie(const User& u, const QString& cookie) {
  // The length is checked before hashing, so an overlong text costs no digest. An empty cookie is
  // what textOf gives for a login without one.
  if (cookie.isEmpty() || cookie.size() > kCookieText) return false;
  const QByteArray d = digest(cookie.toUtf8());
  return std::find(u.deviceCookies.begin(), u.deviceCookies.end(), d) != u.deviceCookies.end();
}

// The profile as other people get it. The e-mail address, the key parameters and the sign-in
// settings stay out; the owner gets some of them from meJson. The profile route also measures this
// form against its size limit.
Json Accounts::publicJson(const User& u, bool online) const {
  Json j = Json::object();
  j["id"] = u.id;
  j["username"] = ss(u.username);
  j["displayName"] = ss(u.displayName);
  j["bio"] = ss(u.bio);
  // Only the picture fields: never a value over the ones above.
  for (const char* key : {"avatar", "avatarAnim", "cover", "style"}) {
    if (u.pictures.contains(key)) j[key] = u.pictures[key];
  }
  if (u.identity) j["identity"] = ss(*u.identity);
  j["online"] = online;
  return j;
}

// Starts from an offline profile and lets the server fill in the presence for this viewer, so the
// result must not be reused for another viewer.
Json Accounts::publicJson(const User& u, const TestServer& server, qint64 viewer) const {
  Json j = publicJson(u, false);
  server.putPresence(u.id, j, viewer);
  return j;
}

// The account's view of itself, hence always online. An address reaches the user only through a
// confirmed code, so having one is the same as having it verified.
Json Accounts::meJson(const User& u) const {
  Json j = Json::object();
  j["user"] = publicJson(u, true);
  if (u.email) j["email"] = ss(*u.email);
  j["emailVerified"] = u.email.has_value();
  j["loginCodes"] = u.loginCodes;
  return j;
}

// Connects the accounts area to the server: storage first, then the shared helpers, the HTTP
// routes and the two realtime hooks. The handlers keep the server's pointer and look up the areas
// at each call, so the server must outlive them.
void registerAccountRoutes(TestServer& server) {
  keepAccounts(server);
  TestServer* s = &server;
  auto accounts = [s]() -> Accounts& { return s->area<Accounts>(); };
  // Who comes and goes is told only to people who share a chat.
  server.seesPresence = [accounts](qint64 viewer, qint64 user) { return accounts().sharesChat(viewer, user); };

  // A signed-in session: token, a new device and a device cookie.
  auto signIn = [s, accounts](qint64 user, const Json& device) {
    Accounts& a = accounts();
    const QString token = s->issueToken(user);
    const qint64 id = a.nextDevice++;
    Accounts::Device d;
    d.user = user;
    // Requests carry the same key in r.session, which is how later routes find this device and
    // mark it as the current one.
    d.session = TestServer::sessionKey(token);
    d.name = textOf(device, "name");
    d.platform = textOf(device, "platform");
    d.createdAt = d.lastActive = Clock::current().nowMs();
    a.devices[id] = d;
    a.deviceOfSession.insert(d.session, id);
    s->changed(kDevice, id);
    Json out{{"token", ss(token)}, {"me", a.meJson(a.users.at(user))}};
    // Without cookies the user has not changed, so only the device is reported. With them the new
    // digest has to be stored too, or the cookie would be unknown after a restart.
    if (!a.issuesCookies) return out;
    out["deviceCookie"] = ss(a.issueCookie(a.users.at(user)));
    s->changed(kUser, user);
    return out;
  };
  // The user of a request, or a 401 answer; the routes that take it change the user.
  auto me = [s, accounts](const Request& r, Reply& reply) -> Accounts::User* {
    // A user id from the token is not enough: the account must exist as well, since at() below
    // throws for a missing one.
    if (!r.userId || !accounts().users.count(*r.userId)) {
      unauthorized(reply);
      return nullptr;
    }
    // Reported here once, so the routes that edit the user through this pointer need no call of
    // their own.
    s->changed(kUser, *r.userId);
    return &accounts().users.at(*r.userId);
  };

  auto limits = [s]() -> Limits& { return s->area<Limits>(); };
  // A new code challenge for the account (a sign-in, or linking an address); its id, or
  // empty when the account asked for too many.
  auto newChallenge = [accounts, limits](const Accounts::User& u, const Json& device, std::optional<QString> email) {
    Accounts& a = accounts();
    const qint64 now = Clock::current().nowMs();
    // Old challenges are cleared whenever a new one is asked for, even if the limit below then
    // refuses it, so sign-ins that nobody finished do not pile up.
    std::erase_if(a.challenges, [now](const auto& c) { return now - c.second.createdAt > Accounts::kCodeLifetimeMs; });
    // Counted by account, so sign-ins and address linking share one allowance, wherever the
    // requests come from.
    if (!limits().codeChallenges.take(QString::number(u.id), now)) return QString();
    const QString id = QStringLiteral("ch") + randomHex(16);
    // Nothing here sends mail; the newest code is left in the area, where the code that drives the
    // server can read it.
    a.lastCode = randomCode();
    // The address tells the two kinds apart: with one the challenge links that address, without
    // one it ends a sign-in. Each confirm route refuses the other kind.
    Accounts::Challenge c{u.id, a.lastCode, device, std::nullopt, std::move(email)};
    c.createdAt = now;
    a.challenges[id] = c;
    return id;
  };
  // Checks a code against its challenge, which ends after too many wrong codes or when it
  // is too old; false after an answer.
  auto codeMatches = [accounts, limits](const Request& r, std::map<QString, Accounts::Challenge>::iterator it,
                                        const QString& code, Reply& reply) {
    Accounts& a = accounts();
    const qint64 now = Clock::current().nowMs();
    // Age comes first, so a stale challenge uses up none of the account's checks. The iterator is
    // dead after the erase; callers must stop when they get false.
    if (now - it->second.createdAt > Accounts::kCodeLifetimeMs) {
      a.challenges.erase(it);
      stale(reply);
      return false;
    }
    // Counted by account over all its challenges, so asking for a new code does not give fresh
    // checks. A right code uses one up too.
    if (!limits().codeChecks.take(QString::number(it->second.user), now)) {
      tooMany(reply);
      return false;
    }
    // The challenge stays in place on success: a sign-in needs it to answer a repeated request,
    // and address linking erases it itself.
    if (it->second.code == code) return true;
    // The wrong code that reaches the limit still gets the usual answer; the next try finds no
    // challenge and is told that the request is stale.
    if (++it->second.wrong >= Accounts::kCodeTries) a.challenges.erase(it);
    reply.error(403, QStringLiteral("bad_code"), QStringLiteral("Неверный код"));
    return false;
  };

  // Needs no session: the client has to know these parameters to derive its key before it can sign
  // in.
  server.route("GET", QStringLiteral("/api/auth/prelogin"), [accounts](const Request& r, const Params&, Reply& reply) {
    Accounts::User* u = accounts().byName(r.query.queryItemValue(QStringLiteral("username"), QUrl::FullyDecoded));
    if (!u) return reply.error(404, QStringLiteral("not_found"), QStringLiteral("Пользователь не найден"));
    reply.json(200, Json{{"kdf", ss(u->kdf)}, {"iterations", u->iterations}, {"salt", b64(u->salt)}});
  });

  server.route("POST", QStringLiteral("/api/auth/register"), [s, accounts, signIn, limits](const Request& r, const Params&, Reply& reply) {
    const Json body = r.json().value_or(Json::object());
    Accounts& a = accounts();
    const QString username = textOf(body, "username");
    if (username.isEmpty()) return reply.error(400, QStringLiteral("bad_request"), QStringLiteral("Нет имени"));
    const QString displayName = textOf(body, "displayName");
    const QString identity = textOf(body, "identity");
    const Json device = body.value("device", Json::object());
    // The first refusal that is not empty is the one the client sees, in the order listed.
    for (const QString& why : {usernameRefusal(username), textRefusal("displayName", displayName, bounds::kDisplayName),
                               identityRefusal(identity), deviceRefusal(device)}) {
      if (!why.isEmpty()) return badRequest(reply, why);
    }
    // Only parameters a client will sign in with: the bounds of the client's own check.
    const Json iterations = body.value("kdfIterations", Json());
    // The type is tested before the value is read as a number, since get() throws on other types.
    // A missing field is null and is refused the same way.
    if (!iterations.is_number_integer() || iterations.get<qint64>() < Accounts::kMinIterations ||
        iterations.get<qint64>() > Accounts::kMaxIterations) {
      return reply.error(400, QStringLiteral("bad_kdf"),
                         QStringLiteral("Число повторов kdfIterations должно быть от %1 до %2")
                             .arg(Accounts::kMinIterations)
                             .arg(Accounts::kMaxIterations));
    }
    const QByteArray salt = bytesOf(body, "kdfSalt");
    // The check is on the decoded bytes, so a missing or badly encoded salt is refused here as too
    // short.
    if (salt.size() < Accounts::kMinSaltBytes) {
      return reply.error(400, QStringLiteral("bad_kdf"),
                         QStringLiteral("Соль kdfSalt должна быть не короче %1 байт").arg(Accounts::kMinSaltBytes));
    }
    // Asked before the limits, so a name that is taken, like each refusal above, uses up no
    // registration.
    if (a.byName(username)) return reply.error(409, QStringLiteral("taken"), QStringLiteral("Имя уже занято"));
    // Per address only where addresses tell clients apart; a ceiling for the whole server.
    const qint64 now = Clock::current().nowMs();
    Limits& l = limits();
    // The address is only asked at first and charged on the next line, once the ceiling for the
    // whole server has let the request through. So a refusal by the ceiling costs the address
    // nothing. The empty key makes the ceiling one count for everyone.
    if ((realAddress(r.address) && !l.registrations.allows(r.address, now)) || !l.allRegistrations.take(QString(), now))
      return tooMany(reply);
    if (realAddress(r.address)) l.registrations.take(r.address, now);
    const qint64 id = a.addUser(username, displayName, salt, iterations.get<qint64>(), bytesOf(body, "authKey"));
    Accounts::User& u = a.users.at(id);
    // The vault starts at version 1, so the first change must name version 1; at 0 the vault route
    // would answer that there is no data.
    u.vault = {1, bytesOf(body, "vault")};
    u.identity = identity;
    s->changed(kUser, id);
    reply.json(200, signIn(id, device));
  });

  server.route("POST", QStringLiteral("/api/auth/login"), [s, accounts, signIn, limits, newChallenge](const Request& r, const Params&, Reply& reply) {
    const Json body = r.json().value_or(Json::object());
    Accounts& a = accounts();
    Accounts::User* u = a.byName(textOf(body, "username"));
    const Json device = body.value("device", Json::object());
    // Checked before the key, so a bad device description is neither a failed guess nor a reason
    // to wait.
    if (const QString why = deviceRefusal(device); !why.isEmpty()) return badRequest(reply, why);
    // Wrong keys of an account make the next try of the same kind wait longer and longer,
    // and no key is looked at while it waits: a try with a device cookie the account was
    // given waits for that cookie's failures alone, every other try for the failures of
    // untrusted tries from its address (all of loopback being one). So no stranger's
    // guesses keep a device that signed in before from signing in again. A name of no
    // account has no key to guess.
    const qint64 now = Clock::current().nowMs();
    const QString cookie = textOf(body, "deviceCookie");
    // An unknown name is never trusted, which also keeps the two lines below from reading a
    // missing user.
    const bool trusted = u && Accounts::knowsCookie(*u, cookie);
    Backoff& failures = trusted ? limits().trustedSignIns : limits().failedSignIns;
    // The key under which failures are counted. For user 7 it is "7#" and the cookie's digest in
    // hex when trusted, otherwise "7@" and the address, or just "7@" when the address does not
    // tell clients apart.
    const QString guesser = !u      ? QString()
                            : trusted ? QString::number(u->id) + QLatin1Char('#') + QString::fromLatin1(Accounts::digest(cookie.toUtf8()).toHex())
                                      : QString::number(u->id) + QLatin1Char('@') + (realAddress(r.address) ? r.address : QString());
    // A try that comes too early is answered before fail() is reached, so it does not count as
    // another failure.
    if (const qint64 wait = u ? failures.waitMs(guesser, now) : 0; wait > 0) return retryLater(reply, wait);
    // An unknown name and a wrong key get the same answer, but only an existing account has a
    // failure recorded.
    if (!u || u->authDigest != Accounts::digest(bytesOf(body, "authKey"))) {
      if (u) failures.fail(guesser, now);
      return reply.error(403, QStringLiteral("bad_credentials"), QStringLiteral("Неверное имя или пароль"));
    }
    if (!u->loginCodes) return reply.json(200, signIn(u->id, device));
    // The device description is kept in the challenge, because the device is created only when the
    // code is confirmed.
    const QString challenge = newChallenge(*u, device, std::nullopt);
    if (challenge.isEmpty()) return tooMany(reply);
    reply.json(200, Json{{"codeRequired", true}, {"challengeId", ss(challenge)}, {"emailHint", "a***@example.org"}});
  });

  server.route("POST", QStringLiteral("/api/auth/login/confirm"), [accounts, signIn, codeMatches](const Request& r, const Params&, Reply& reply) {
    const Json body = r.json().value_or(Json::object());
    Accounts& a = accounts();
    auto it = a.challenges.find(textOf(body, "challengeId"));
    // A challenge that carries an address belongs to address linking and cannot complete a
    // sign-in.
    if (it == a.challenges.end() || it->second.email) return stale(reply);
    // The code is checked for a repeated request as well, so the stored answer goes only to
    // someone who sends the right code again, and each repeat uses up a check.
    if (!codeMatches(r, it, textOf(body, "code"), reply)) return;
    // A confirmed challenge answers a repeat of the same request (a resent POST) alike.
    if (!it->second.result) it->second.result = signIn(it->second.user, it->second.device);
    reply.json(200, *it->second.result);
  });

  server.route("POST", QStringLiteral("/api/auth/logout"), [s, accounts](const Request& r, const Params&, Reply& reply) {
    if (!r.userId) return unauthorized(reply);
    // Read before the index entry is removed, as the session is the only way to the device.
    const qint64 device = accounts().deviceOfSession.value(r.session);
    accounts().devices.erase(device);
    accounts().deviceOfSession.remove(r.session);
    s->changed(kDevice, device);
    // Skips the seven characters of "Bearer " in the header. The token itself is needed here,
    // while r.session holds only the key made from it.
    s->revokeToken(QString::fromUtf8(r.header("authorization").mid(7)));
    reply.json(200, Json::object());
  });

  server.route("GET", QStringLiteral("/api/me"), [accounts](const Request& r, const Params&, Reply& reply) {
    if (!r.userId || !accounts().users.count(*r.userId)) return unauthorized(reply);
    reply.json(200, accounts().meJson(accounts().users.at(*r.userId)));
  });

  // Works in steps: every field is checked first, then all are applied to a copy, and the copy
  // replaces the user only if the whole profile fits. A refused request therefore leaves the
  // profile as it was, even when only its last field is bad.
  server.route("PATCH", QStringLiteral("/api/me"), [s, accounts, me](const Request& r, const Params&, Reply& reply) {
    Accounts::User* u = me(r, reply);
    if (!u) return;
    const Json body = r.json().value_or(Json::object());
    // Only the profile's own fields, each of its type; pictures are ids, the style a bounded object.
    for (const auto& [k, v] : body.items()) {
      const auto bad = [&](const QString& why) { badRequest(reply, why); };
      if (k == "loginCodes") {
        if (!v.is_boolean()) return bad(QStringLiteral("Нужно true или false"));
        // Looks at the address already linked, since sign-in codes need one. Turning the codes off
        // is accepted without it.
        if (v.get<bool>() && !u->email)
          return reply.error(409, QStringLiteral("no_email"), QStringLiteral("Сначала привяжите почту"));
      } else if (k == "displayName" || k == "bio") {
        const qsizetype most = k == "bio" ? bounds::kBio : bounds::kDisplayName;
        if (!v.is_string() || qs(v.get<std::string>()).size() > most)
          return bad(QStringLiteral("Поле %1: текст не длиннее %2 знаков").arg(qs(k)).arg(most));
      } else if (k == "avatar" || k == "avatarAnim" || k == "cover") {
        // Null is allowed because it removes the picture in the second pass.
        if (!v.is_null() && (!v.is_string() || v.get<std::string>().size() > bounds::kPictureId))
          return bad(QStringLiteral("Поле %1: нужен идентификатор картинки или null").arg(qs(k)));
      } else if (k == "style") {
        // The depth is tested before dump(), which goes into nested values recursively; the size
        // is then that of the compact text.
        if (!v.is_null() && (!v.is_object() || !fitsStored(v) || v.dump().size() > bounds::kStyleBytes))
          return bad(QStringLiteral("Поле style: нужен объект не глубже %1 уровней и не больше %2 байт")
                         .arg(kStoredDepth)
                         .arg(bounds::kStyleBytes));
      } else {
        // An unknown field refuses the whole request. The second pass depends on this, because it
        // treats each name it does not list as a picture or a style.
        return bad(QStringLiteral("Поле %1 нельзя изменить").arg(qs(k)));
      }
    }
    Accounts::User next = *u;
    // Names and types are settled by now, so get() cannot throw here, and the last two branches
    // see only avatar, avatarAnim, cover and style.
    for (const auto& [k, v] : body.items()) {
      if (k == "loginCodes") next.loginCodes = v.get<bool>();
      else if (k == "displayName") next.displayName = qs(v.get<std::string>());
      else if (k == "bio") next.bio = qs(v.get<std::string>());
      else if (v.is_null()) next.pictures.erase(k);
      else next.pictures[k] = v;
    }
    // Every field within its bound can still add up: the profile others load stays small.
    if (accounts().publicJson(next, false).dump().size() > bounds::kProfileBytes)
      return badRequest(reply, QStringLiteral("Профиль не больше %1 байт").arg(bounds::kProfileBytes));
    *u = std::move(next);
    StyleSupport& style = s->area<StyleSupport>();
    // Runs on the saved profile and changes the style in place, so the answer and the frame sent
    // to others both show the filtered style.
    if (style.filter && u->pictures.contains("style")) style.filter(u->pictures["style"]);
    // A new avatar joins the history.
    if (body.contains("avatar") && body["avatar"].is_string()) {
      // The animation is taken from the same request, so it is null when the client changed only
      // the still picture.
      Json shot{{"avatar", body["avatar"]}, {"avatarAnim", body.value("avatarAnim", Json())}};
      u->avatars.insert(u->avatars.begin(), shot);
      // The newest entry is at the front, so cutting from the end drops the oldest.
      if (u->avatars.size() > kMaxAvatars) u->avatars.erase(u->avatars.begin() + kMaxAvatars, u->avatars.end());
    }
    reply.json(200, accounts().meJson(*u));
    // Everyone sees the new profile at once; its presence, only those who may.
    const Accounts::User& changed = *u;
    // The frame is built anew for each viewer, because the presence in it depends on who is
    // looking.
    s->sendFrameEach([&](qint64 viewer) { return Json{{"t", "user"}, {"user", accounts().publicJson(changed, *s, viewer)}}; });
  });

  server.route("GET", QStringLiteral("/api/users/{id}/avatars"), [accounts](const Request& r, const Params& p, Reply& reply) {
    if (!r.userId) return unauthorized(reply);
    auto it = accounts().users.find(p.value(QStringLiteral("id")).toLongLong());
    if (it == accounts().users.end()) return reply.error(404, QStringLiteral("not_found"), QStringLiteral("Нет такого пользователя"));
    reply.json(200, Json{{"items", it->second.avatars}});
  });

  server.route("GET", QStringLiteral("/api/me/style-capabilities"), [s, me](const Request& r, const Params&, Reply& reply) {
    if (!me(r, reply)) return;
    const auto& caps = s->area<StyleSupport>().capabilities;
    if (!caps) return reply.error(404, QStringLiteral("not_found"), QStringLiteral("Не найдено"));
    reply.json(200, *caps);
  });

  server.route("PUT", QStringLiteral("/api/me/identity"), [accounts, me](const Request& r, const Params&, Reply& reply) {
    Accounts::User* u = me(r, reply);
    if (!u) return;
    const QString identity = textOf(r.json().value_or(Json::object()), "identity");
    if (const QString why = identityRefusal(identity); !why.isEmpty()) return badRequest(reply, why);
    // Bundles read the identity from the user at each request, so the next one handed out carries
    // the new key.
    u->identity = identity;
    reply.json(200, accounts().meJson(*u));
  });

  // The account's signed-in devices; ending one revokes its token and closes its channel.
  server.route("GET", QStringLiteral("/api/sessions"), [s, accounts](const Request& r, const Params&, Reply& reply) {
    if (!r.userId) return unauthorized(reply);
    Accounts& a = accounts();
    // Asking for the list counts as activity of the asking device, and the time is set before the
    // list is built, so it shows there. The default of -1 keeps an unknown session from being
    // taken for device 0.
    if (auto own = a.devices.find(a.deviceOfSession.value(r.session, -1)); own != a.devices.end()) {
      own->second.lastActive = Clock::current().nowMs();
      s->changed(kDevice, own->first);
    }
    Json list = Json::array();
    for (const auto& [id, d] : a.devices) {
      // A device without a session is not signed in, so there is nothing here to end.
      if (d.user != *r.userId || d.session.isEmpty()) continue;
      list.push_back(Json{{"id", id}, {"deviceName", ss(d.name)}, {"platform", ss(d.platform)},
                          {"createdAt", d.createdAt}, {"lastActiveAt", d.lastActive}, {"current", d.session == r.session}});
    }
    reply.json(200, Json{{"sessions", list}});
  });
  server.route("DELETE", QStringLiteral("/api/sessions/{id}"), [s, accounts](const Request& r, const Params& p, Reply& reply) {
    if (!r.userId) return unauthorized(reply);
    Accounts& a = accounts();
    const qint64 id = p.value(QStringLiteral("id")).toLongLong();
    auto it = a.devices.find(id);
    // A device of someone else gets the same answer as one that does not exist.
    if (it == a.devices.end() || it->second.user != *r.userId)
      return reply.error(404, QStringLiteral("not_found"), QStringLiteral("Сеанс уже завершён"));
    // Copied because erasing the device destroys the original, while the session is still needed
    // to revoke it. Logout has the token at hand; here only the session key is known.
    const QString session = it->second.session;
    a.deviceOfSession.remove(session);
    a.devices.erase(it);
    s->changed(kDevice, id);
    s->revokeSession(session);
    reply.json(200, Json::object());
  });

  // Linking an e-mail address: a code goes to the address, its confirmation links it.
  server.route("POST", QStringLiteral("/api/me/email"), [accounts, me, newChallenge](const Request& r, const Params&, Reply& reply) {
    Accounts::User* u = me(r, reply);
    if (!u) return;
    const QString email = textOf(r.json().value_or(Json::object()), "email").trimmed();
    const qsizetype at = email.indexOf(QLatin1Char('@'));
    // Wants exactly one @, with at least one character before it and a dot somewhere after it. A
    // missing @ gives -1 and fails the first test.
    if (at < 1 || email.lastIndexOf(QLatin1Char('@')) != at || !email.mid(at).contains(QLatin1Char('.')))
      return reply.error(400, QStringLiteral("bad_email"), QStringLiteral("Неверный адрес почты"));
    // The address waits in the challenge and reaches the user only when the code is confirmed, so
    // an earlier address stays valid until then.
    const QString challenge = newChallenge(*u, Json::object(), email);
    if (challenge.isEmpty()) return tooMany(reply);
    reply.json(200, Json{{"emailHint", ss(email.left(1) + QStringLiteral("***") + email.mid(at))},
                         {"challengeId", ss(challenge)}});
  });
  server.route("POST", QStringLiteral("/api/me/email/confirm"), [accounts, me, codeMatches](const Request& r, const Params&, Reply& reply) {
    Accounts::User* u = me(r, reply);
    if (!u) return;
    const Json body = r.json().value_or(Json::object());
    Accounts& a = accounts();
    auto it = a.challenges.find(textOf(body, "challengeId"));
    // The challenge must be for linking and must belong to this user, so a code asked for by one
    // account cannot link an address to another.
    if (it == a.challenges.end() || !it->second.email || it->second.user != u->id) return stale(reply);
    if (!codeMatches(r, it, textOf(body, "code"), reply)) return;
    u->email = *it->second.email;
    // Unlike a sign-in, a confirmed link is used up at once; sending the same request again is
    // answered as stale.
    a.challenges.erase(it);
    reply.json(200, a.meJson(*u));
  });
  server.route("DELETE", QStringLiteral("/api/me/email"), [accounts, me](const Request& r, const Params&, Reply& reply) {
    Accounts::User* u = me(r, reply);
    if (!u) return;
    // Codes at sign-in need the address.
    u->email.reset();
    u->loginCodes = false;
    reply.json(200, accounts().meJson(*u));
  });

  server.route("GET", QStringLiteral("/api/users/search"), [s, accounts](const Request& r, const Params&, Reply& reply) {
    if (!r.userId) return unauthorized(reply);
    // No list of every account: a query as short as the client's shortest, a bounded answer.
    const QString q = r.query.queryItemValue(QStringLiteral("q"), QUrl::FullyDecoded).trimmed();
    // The length is taken after trimming, so spaces around a single letter do not make it long
    // enough.
    if (q.size() < kMinSearch)
      return reply.error(400, QStringLiteral("bad_request"), QStringLiteral("Запрос поиска короче %1 знаков").arg(kMinSearch));
    Json list = Json::array();
    const int most = s->area<Limits>().searchResults;
    for (const auto& [id, u] : accounts().users) {
      // Tested before each entry, so the scan stops as soon as the answer is full instead of going
      // through the remaining accounts.
      if (int(list.size()) >= most) break;
      // Only the user name is searched, anywhere in it and in either case; the display name is
      // not.
      if (u.username.contains(q, Qt::CaseInsensitive)) list.push_back(accounts().publicJson(u, *s, *r.userId));
    }
    reply.json(200, Json{{"users", list}});
  });

  server.route("GET", QStringLiteral("/api/users/{id}"), [s, accounts](const Request& r, const Params& p, Reply& reply) {
    if (!r.userId) return unauthorized(reply);
    auto it = accounts().users.find(p.value(QStringLiteral("id")).toLongLong());
    if (it == accounts().users.end()) return reply.error(404, QStringLiteral("not_found"), QStringLiteral("Нет такого пользователя"));
    reply.json(200, accounts().publicJson(it->second, *s, *r.userId));
  });

  // Versioned documents: the vault and the user blobs.
  auto getBlob = [](const Accounts::Blob& b, Reply& reply) {
    // Version 0 means that nothing was ever written.
    if (b.version == 0) return reply.error(404, QStringLiteral("not_found"), QStringLiteral("Нет данных"));
    reply.json(200, blobJson(b));
  };
  auto putBlob = [](Accounts::Blob& b, const Request& r, Reply& reply) {
    const Json body = r.json().value_or(Json::object());
    // The client names the version it last read, so two writers cannot overwrite each other
    // unseen. With 3 stored, a write that names 3 is kept as 4, and a second one that still names
    // 3 gets the conflict. A missing version reads as -1, which matches no document.
    if (body.value("version", qint64(-1)) != b.version) {
      return reply.error(409, QStringLiteral("conflict"), QStringLiteral("Версия устарела"));
    }
    b.blob = bytesOf(body, "blob");
    ++b.version;
    reply.json(200, Json{{"version", b.version}});
  };
  server.route("GET", QStringLiteral("/api/vault"), [accounts, getBlob](const Request& r, const Params&, Reply& reply) {
    // Makes its own check instead of using me(), which would report the user as changed for a mere
    // read.
    if (!r.userId || !accounts().users.count(*r.userId)) return unauthorized(reply);
    getBlob(accounts().users.at(*r.userId).vault, reply);
  });
  server.route("PUT", QStringLiteral("/api/vault"), [me, putBlob](const Request& r, const Params&, Reply& reply) {
    if (Accounts::User* u = me(r, reply)) putBlob(u->vault, r, reply);
  });
  server.route("GET", QStringLiteral("/api/me/blobs/{name}"), [accounts](const Request& r, const Params& p, Reply& reply) {
    if (!r.userId || !accounts().users.count(*r.userId)) return unauthorized(reply);
    const auto& blobs = accounts().users.at(*r.userId).blobs;
    auto it = blobs.find(p.value(QStringLiteral("name")));
    // A document that was never written is answered as version 0 with an empty body, not as 404
    // like the vault. That is also the version the first write has to name.
    reply.json(200, blobJson(it == blobs.end() ? Accounts::Blob{} : it->second));
  });
  server.route("PUT", QStringLiteral("/api/me/blobs/{name}"), [me, putBlob](const Request& r, const Params& p, Reply& reply) {
    Accounts::User* u = me(r, reply);
    if (!u) return;
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9._-]{1,64}\\z"));
    const QString name = p.value(QStringLiteral("name"));
    // The limit applies to new names only: an account with 64 documents can still update each of
    // them, but cannot add another.
    if (!plain.match(name).hasMatch() || (!u->blobs.count(name) && u->blobs.size() >= kMaxBlobs))
      return reply.error(400, QStringLiteral("bad_request"), QStringLiteral("Неверное имя данных"));
    // A new name begins as an empty document at version 0, so putBlob accepts a first write that
    // names 0.
    putBlob(u->blobs[name], r, reply);
  });

  // Device keys of the requesting session's device.
  server.route("GET", QStringLiteral("/api/devices/keys"), [accounts](const Request& r, const Params&, Reply& reply) {
    if (!r.userId) return unauthorized(reply);
    const qint64 id = accounts().deviceOfSession.value(r.session);
    const Accounts::Device& d = accounts().devices[id];
    // The number left falls as bundles hand keys out, which tells the client when to send more.
    Json out{{"deviceId", id}, {"registered", d.registered}, {"oneTimeLeft", qint64(d.oneTime.size())}};
    if (d.signedPreKey) out["signedPreKeyId"] = (*d.signedPreKey)["id"];
    reply.json(200, out);
  });
  server.route("PUT", QStringLiteral("/api/devices/keys"), [s, accounts](const Request& r, const Params&, Reply& reply) {
    if (!r.userId) return unauthorized(reply);
    const qint64 id = accounts().deviceOfSession.value(r.session);
    Accounts::Device& d = accounts().devices[id];
    s->changed(kDevice, id);
    d.user = *r.userId;
    const Json body = r.json().value_or(Json::object());
    const Json spk = body.value("signedPreKey", Json());
    const Json oneTime = body.value("oneTimePreKeys", Json::array());
    // The same bound for a signed key and a one-time key: an object, not too deep, and small
    // enough as compact text. The depth comes before dump() here too.
    const auto keyFits = [](const Json& k) { return k.is_object() && fitsStored(k) && k.dump().size() <= bounds::kDeviceKeyBytes; };
    // All keys are checked before one is stored, so a single bad key leaves the device's earlier
    // keys untouched. The signed key may be missing; the one-time keys default to an empty list.
    if ((!spk.is_null() && !keyFits(spk)) || !oneTime.is_array() || !std::all_of(oneTime.begin(), oneTime.end(), keyFits))
      return reply.error(400, QStringLiteral("bad_request"), QStringLiteral("Неверные ключи"));
    // Without a signed key in the request the earlier one stays.
    if (spk.is_object()) d.signedPreKey = spk;
    // Clears the old keys only on request; otherwise the new ones are added behind them. With 990
    // stored and 20 added there are 1010, so the ten oldest are dropped to keep 1000.
    if (body.value("replaceOneTime", false)) d.oneTime.clear();
    for (const Json& k : oneTime) d.oneTime.push_back(k);
    while (d.oneTime.size() > kMaxOneTimeKeys) d.oneTime.pop_front();
    // From now on the device appears in bundles and in the device lists of its user's chats.
    d.registered = true;
    reply.json(200, Json::object());
  });
  server.route("POST", QStringLiteral("/api/devices/no-session"), [accounts, limits](const Request& r, const Params&, Reply& reply) {
    if (!r.userId) return unauthorized(reply);
    const Limits& l = limits();
    // The size is checked on the raw body, so a report that is too large is never parsed.
    if (r.body.size() > l.reportBytes)
      return reply.error(413, QStringLiteral("too_large"), QStringLiteral("Отчёт не больше %1 байт").arg(l.reportBytes));
    auto& reports = accounts().noSessionReports;
    const auto own = std::count_if(reports.begin(), reports.end(), [&r](const auto& report) { return report.first == *r.userId; });
    if (own >= l.reportsPerAccount)
      return reply.error(429, QStringLiteral("too_many"),
                         QStringLiteral("Отчётов не больше %1 от пользователя").arg(l.reportsPerAccount));
    reports.emplace_back(*r.userId, r.json().value_or(Json::object()));
    // This cap is for all accounts together, so the oldest report goes, whoever sent it, and no
    // longer counts against its sender.
    if (reports.size() > kMaxReports) reports.pop_front();
    reply.json(200, Json::object());
  });
  // Bundles of a user's devices; each one-time key is handed out once.
  server.route("GET", QStringLiteral("/api/users/{id}/bundles"), [s, accounts](const Request& r, const Params& p, Reply& reply) {
    if (!r.userId) return unauthorized(reply);
    Accounts& a = accounts();
    const qint64 user = p.value(QStringLiteral("id")).toLongLong();
    // Someone who shares no chat with the user gets the answer for a user who does not exist.
    if (!a.sharesChat(*r.userId, user)) return userNotFound(reply);
    // One-time keys go to each asker at a bounded rate; past it a bundle comes without one.
    const QString asker = QStringLiteral("%1>%2").arg(*r.userId).arg(user);
    Json list = Json::array();
    const QString ids = r.query.queryItemValue(QStringLiteral("devices"), QUrl::FullyDecoded);
    for (const QString& text : ids.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
      auto it = a.devices.find(text.toLongLong());
      // Devices that are unknown, of another user or without keys are left out silently, so the
      // list can be shorter than the one asked for.
      if (it == a.devices.end() || it->second.user != user || !it->second.registered || !a.users.count(user)) continue;
      const auto& identity = a.users.at(user).identity;
      Json b{{"userId", user}, {"deviceId", it->first}, {"identity", ss(identity.value_or(QString()))},
             {"signedPreKey", it->second.signedPreKey.value_or(Json::object())}};
      // The stock is looked at first, so a device that has run out of keys does not use up the
      // asker's allowance.
      if (!it->second.oneTime.empty() && s->area<Limits>().oneTimeKeys.take(asker, Clock::current().nowMs())) {
        b["oneTimePreKey"] = it->second.oneTime.front();
        // Removed as soon as it is put in the answer and reported as changed, so that the same key
        // is not given out again, not even after a restart.
        it->second.oneTime.pop_front();
        s->changed(kDevice, it->first);
      }
      list.push_back(b);
    }
    reply.json(200, Json{{"bundles", list}});
  });
  server.route("GET", QStringLiteral("/api/chats/{id}/devices"), [accounts](const Request& r, const Params& p, Reply& reply) {
    if (!r.userId) return unauthorized(reply);
    Accounts& a = accounts();
    auto chat = a.chats.find(p.value(QStringLiteral("id")).toLongLong());
    // Someone outside the chat gets the same answer as for a chat that does not exist.
    if (chat == a.chats.end() || !a.isMember(chat->first, *r.userId))
      return reply.error(404, QStringLiteral("not_found"), QStringLiteral("Нет такого чата"));
    Json map = Json::object();
    for (qint64 user : chat->second) {
      Json list = Json::array();
      for (const auto& [id, d] : a.devices) {
        // Devices without uploaded keys are left out, as no bundle could be had for them. A member
        // with no such device still appears, with an empty list.
        if (d.user == user && d.registered) list.push_back(id);
      }
      map[std::to_string(user)] = list;
    }
    reply.json(200, Json{{"devices", map}});
  });

  server.route("GET", QStringLiteral("/api/client-config"), [accounts](const Request& r, const Params&, Reply& reply) {
    Accounts& a = accounts();
    if (!a.clientConfig) return reply.error(404, QStringLiteral("not_found"), QStringLiteral("Нет настроек"));
    // The tag is the revision in quotes, as HTTP wants it, so revision 3 is sent as "3" with the
    // quotes. The revision has to change with the configuration, or clients keep the old one.
    const QByteArray etag = '"' + QByteArray::number(a.clientConfigRevision) + '"';
    if (r.header("if-none-match") == etag) return reply.raw(304, {}, {});
    const Headers headers{{"Content-Type", "application/json"}, {"ETag", etag}};
    if (a.clientConfigAnnounced) return reply.broken(200, headers, *a.clientConfigAnnounced, *a.clientConfig);
    reply.raw(200, headers, *a.clientConfig);
  });

  // Realtime: the profile and the server time in "hello", presence to the others, and
  // signals relayed to the named devices of the addressee (never back to the sender).
  server.helloHook = [s, accounts](const QString& session, Json& hello) {
    const auto user = s->userOfSession(session);
    Accounts& a = accounts();
    // A session without an account still gets its hello, just without the profile and the time.
    if (!user || !a.users.count(*user)) return;
    hello["me"] = a.meJson(a.users.at(*user));
    hello["now"] = Clock::current().nowMs();
    // Connecting counts as activity of the device, as listing the sessions does.
    if (auto device = a.devices.find(a.deviceOfSession.value(session, -1)); device != a.devices.end()) {
      device->second.lastActive = Clock::current().nowMs();
      s->changed(kDevice, device->first);
    }
    s->sendPresence(*user);
  };
  server.frameHook = [s, accounts](const QString& session, const Json& frame) {
    if (frame.value("t", std::string()) != "signal") return;
    Accounts& a = accounts();
    const auto from = s->userOfSession(session);
    const qint64 fromDevice = a.deviceOfSession.value(session);
    // Missing ids read as 0 and then have to pass the membership check below like any other.
    const qint64 to = frame.value("to", qint64(0));
    const qint64 chat = frame.value("chatId", qint64(0));
    if (!from || !frame.contains("payloads") || !frame["payloads"].is_object()) return;
    // Only between members of the chat the signal names.
    if (!a.isMember(chat, *from) || !a.isMember(chat, to)) return;
    for (const auto& [deviceText, payload] : frame["payloads"].items()) {
      if (!payload.is_string()) continue;
      const qint64 device = qs(deviceText).toLongLong();
      // The sender may address its own account to reach its other devices; only the device that
      // sent the signal is skipped.
      if (device == fromDevice) continue;
      // For these devices the payload is counted and dropped without telling the sender, as if it
      // had been lost on the way.
      if (transfers(*s).unrelayed.count(device)) {
        ++transfers(*s).withheld;
        continue;
      }
      // The index leads from session to device, so finding a device's sessions means going through
      // all of it.
      for (auto it = a.deviceOfSession.begin(); it != a.deviceOfSession.end(); ++it) {
        // The device must belong to the addressee, whose membership was checked above; a payload
        // for someone else's device goes nowhere.
        if (it.value() != device || a.devices[device].user != to) continue;
        // The sender and its device come from the session, not from the frame, so a client cannot
        // name another sender.
        s->sendFrameToSession(Json{{"t", "signal"}, {"chatId", chat}, {"from", *from},
                                 {"fromDevice", fromDevice}, {"payload", payload}},
                            it.key());
      }
    }
  };
}

}  // namespace pelk::testserver
