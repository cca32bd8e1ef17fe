/*
 * Converts the account records exchanged with the server to and from JSON, and checks the names
 * and mail addresses a user types. The fromJson functions read fields by key, with a default or an
 * unset value for those that may be absent, and the toJson functions write the same keys, so a
 * renamed key must change in both. Records with optional fields pass nulls through compact, while
 * the others build their object directly. The Rules functions keep no account state: a check
 * returns nothing for accepted text and otherwise the message to show.
 */
#include "account_models.h"

#include <QRegularExpression>

#include "wire_util.h"

namespace pelk {

// A braced list becomes a JSON object only when each element is a pair that starts with text, so
// keep that shape when adding fields.
Json DeviceInfo::toJson() const { return {{"name", ss(name)}, {"platform", ss(platform)}}; }

PreloginDto PreloginDto::fromJson(const J& j) {
  PreloginDto d;
  d.kdf = j.str("kdf");
  d.iterations = j.integer("iterations");
  d.salt = j.bytes("salt");
  return d;
}

Json PreloginDto::toJson() const {
  return {{"kdf", ss(kdf)}, {"iterations", iterations}, {"salt", bytesJson(salt)}};
}

Json LoginRequest::toJson() const {
  Json out{{"username", ss(username)}, {"authKey", bytesJson(authKey)}, {"device", device.toJson()}};
  // The key is added only when there is a cookie; without one it is left out rather than sent as
  // null.
  if (deviceCookie) out["deviceCookie"] = ss(*deviceCookie);
  return out;
}

Json RegisterRequest::toJson() const {
  return {{"username", ss(username)},         {"displayName", ss(displayName)},
          {"kdfSalt", bytesJson(kdfSalt)},     {"kdfIterations", kdfIterations},
          {"authKey", bytesJson(authKey)},     {"vault", bytesJson(vault)},
          {"identity", bytesJson(identity)},   {"device", device.toJson()}};
}

Json CodeRequest::toJson() const { return {{"challengeId", ss(challengeId)}, {"code", ss(code)}}; }

// ---- UserPublic

UserPublic UserPublic::fromJson(const J& j) {
  UserPublic u;
  u.id = j.integer("id");
  u.username = j.str("username");
  u.displayName = j.str("displayName");
  // A missing bio becomes empty text, so unlike the avatar it cannot be told apart from one left
  // blank, and it is written back as text.
  u.bio = j.strOrNull("bio").value_or(QString());
  u.avatar = j.strOrNull("avatar");
  u.avatarAnim = j.strOrNull("avatarAnim");
  u.cover = j.strOrNull("cover");
  // A missing style is handed on as a JSON null, which leaves the decision to tryParse.
  u.style = ProfileStyle::tryParse(j.raw("style").value_or(Json()));
  u.identity = j.strOrNull("identity");
  u.lastSeenAt = j.intOrNull("lastSeenAt");
  u.online = j.boolean("online", false);
  return u;
}

Json UserPublic::toJson() const {
  return compact({{"id", id},
                  {"username", ss(username)},
                  {"displayName", ss(displayName)},
                  {"bio", ss(bio)},
                  {"avatar", optText(avatar)},
                  {"avatarAnim", optText(avatarAnim)},
                  {"cover", optText(cover)},
                  {"style", style ? style->toJson() : Json()},
                  {"identity", optText(identity)},
                  {"lastSeenAt", optInt(lastSeenAt)},
                  {"online", online}});
}

// Returns a changed copy and leaves this object as it was. Passing no time keeps the old one: with
// lastSeenAt 500, copyWith(true, std::nullopt) still has 500, so this call cannot clear it.
UserPublic UserPublic::copyWith(bool online, std::optional<qint64> lastSeenAt) const {
  UserPublic u = *this;
  u.online = online;
  if (lastSeenAt) u.lastSeenAt = lastSeenAt;
  return u;
}

// ---- MeDto, AuthResult

MeDto MeDto::fromJson(const J& j) {
  MeDto m;
  m.user = UserPublic::fromJson(j.obj("user"));
  m.email = j.strOrNull("email");
  m.emailVerified = j.boolean("emailVerified", false);
  m.loginCodes = j.boolean("loginCodes", false);
  return m;
}

Json MeDto::toJson() const {
  return compact({{"user", user.toJson()},
                  {"email", optText(email)},
                  {"emailVerified", emailVerified},
                  {"loginCodes", loginCodes}});
}

AuthResult AuthResult::fromJson(const J& j) {
  AuthResult a;
  a.token = j.strOrNull("token");
  // The profile is optional because a result may ask for a login code instead of completing the
  // sign-in.
  if (auto me = j.objOrNull("me")) a.me = MeDto::fromJson(*me);
  a.codeRequired = j.boolean("codeRequired", false);
  a.challengeId = j.strOrNull("challengeId");
  a.emailHint = j.strOrNull("emailHint");
  a.deviceCookie = j.strOrNull("deviceCookie");
  return a;
}

// A false codeRequired is turned into null, so compact treats it like the unset fields. Reading a
// missing key gives false again, which keeps the round trip intact.
Json AuthResult::toJson() const {
  return compact({{"token", optText(token)},
                  {"me", me ? me->toJson() : Json()},
                  {"codeRequired", codeRequired ? Json(true) : Json()},
                  {"challengeId", optText(challengeId)},
                  {"emailHint", optText(emailHint)},
                  {"deviceCookie", optText(deviceCookie)}});
}

// ---- SessionDto, VaultDto

SessionDto SessionDto::fromJson(const J& j) {
  SessionDto s;
  s.id = j.integer("id");
  s.deviceName = j.str("deviceName");
  s.platform = j.str("platform");
  s.createdAt = j.integer("createdAt");
  s.lastActiveAt = j.integer("lastActiveAt");
  // A session that lacks this field is read as not being the current one.
  s.current = j.boolean("current", false);
  return s;
}

Json SessionDto::toJson() const {
  // No field here is optional, so the object is built without compact and a false "current" is
  // written out.
  return {{"id", id},
          {"deviceName", ss(deviceName)},
          {"platform", ss(platform)},
          {"createdAt", createdAt},
          {"lastActiveAt", lastActiveAt},
          {"current", current}};
}

VaultDto VaultDto::fromJson(const J& j) {
  VaultDto v;
  v.version = j.integer("version");
  v.blob = j.bytes("blob");
  return v;
}

Json VaultDto::toJson() const { return {{"version", version}, {"blob", bytesJson(blob)}}; }

// ---- Rules

QString Rules::normalizeUsername(const QString& text) {
  // Trimming comes first so that an "@" after leading spaces is found: " @alice " gives "alice".
  // One "@" is removed, so "@@alice" becomes "@alice".
  QString t = text.trimmed();
  if (t.startsWith(QLatin1Char('@'))) t.remove(0, 1);
  return t;
}

std::optional<QString> Rules::usernameError(const QString& text) {
  // One letter, 3 to 30 middle characters and a final letter or digit make 5 to 32 in all, the
  // same range as the length checks below. Those run first so that a wrong length gets its own
  // message.
  static const QRegularExpression pattern(
      QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z][A-Za-z0-9_]{3,30}[A-Za-z0-9]")));
  const QString t = text.trimmed();
  if (t.size() < 5) return QStringLiteral("Имя — не короче 5 знаков");
  if (t.size() > 32) return QStringLiteral("Имя — не длиннее 32 знаков");
  // The pattern already refuses a trailing underscore, as in "alice_"; a double one inside the
  // name needs the separate test. A leading "@" is refused too, so such text has to go through
  // normalizeUsername first.
  if (pattern.match(t).hasMatch() && !t.contains(QLatin1String("__"))) return std::nullopt;
  return QStringLiteral("Только латиница, цифры и «_», начинается с буквы");
}

std::optional<QString> Rules::displayNameError(const QString& text) {
  const QString t = text.trimmed();
  if (t.isEmpty()) return QStringLiteral("Укажите имя");
  // The size counts UTF-16 units, so an emoji outside the basic plane takes two of the 64.
  if (t.size() > 64) return QStringLiteral("Имя — не длиннее 64 знаков");
  return std::nullopt;
}

std::optional<QString> Rules::emailError(const QString& text) {
  static const QRegularExpression pattern(
      QRegularExpression::anchoredPattern(QStringLiteral("[^@\\s]+@[^@\\s]+\\.[^@\\s]+")),
      QRegularExpression::UseUnicodePropertiesOption);
  if (pattern.match(text.trimmed()).hasMatch()) return std::nullopt;
  return QStringLiteral("Неверный адрес почты");
}

}  // namespace pelk
