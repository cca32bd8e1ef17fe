/*
 * Keeps the names and pictures an account gives other users as one JSON object in the preferences,
 * keyed by user id. all() loads it for the current server and account, and keep() turns it into
 * the overrides that apply() lays over public profiles. save() writes the preferences first, then
 * the memory copy, and deletes pictures last. Entries hold bare picture ids; kPrefix is added for
 * display and taken off in bytes().
 */
#include "state/personal_contacts.h"

#include "state/client.h"
#include "state/users_model.h"

namespace pelk {

QString PersonalContacts::scope() const {
  return _client.server() + QLatin1Char('|') + QString::number(_client.ownId());
}

// Reads again when the server or own id differs from those the entries were read for. Missing text
// or a value that isn't an object gives empty entries.
const Json& PersonalContacts::all() {
  const QString server = _client.server();
  const qint64 own = _client.ownId();
  if (_read && _own == own && _server == server) return _entries;
  Json entries = Json::object();
  try {
    const auto text = _client.prefs().personalContacts(server, own);
    Json value = Json::parse(text.value_or(QStringLiteral("{}")).toStdString());
    if (value.is_object()) entries = std::move(value);
  } catch (const std::exception&) {
  }
  keep(server, own, std::move(entries));
  return _entries;
}

void PersonalContacts::keep(const QString& server, qint64 own, Json entries) {
  _read = true;
  _server = server;
  _own = own;
  _entries = std::move(entries);
  _overrides.clear();
  const std::string prefix = kPrefix;
  const auto text = [](const Json& e, const char* field) -> const std::string* {
    const auto it = e.find(field);
    return it != e.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  for (const auto& [key, e] : _entries.items()) {
    if (!e.is_object()) continue;
    bool ok = false;
    // The number must print back as the same key: "007" reads as 7, prints as "7" and is skipped.
    const qint64 id = QByteArray::fromStdString(key).toLongLong(&ok);
    if (!ok || std::to_string(id) != key) continue;  // entry() looks ids up in this form only
    Override o;
    if (const auto* name = text(e, "name")) o.name = qs(*name);
    if (const auto* avatar = text(e, "avatar")) o.avatar = qs(prefix + *avatar);
    if (const auto* cover = text(e, "cover")) o.cover = qs(prefix + *cover);
    if (o.name || o.avatar || o.cover) _overrides.insert(id, std::move(o));
  }
}

Json PersonalContacts::entry(qint64 userId) {
  if (userId == _client.ownId()) return Json::object();
  const Json& entries = all();
  auto it = entries.find(std::to_string(userId));
  if (it == entries.end() || !it->is_object()) return Json::object();
  return *it;
}

UserPublic PersonalContacts::apply(const UserPublic& user) {
  if (user.id == _client.ownId()) return user;
  // Called for its effect: after an account switch it rebuilds _overrides, which would otherwise
  // still belong to the previous account.
  all();
  const auto it = _overrides.constFind(user.id);
  if (it == _overrides.cend()) return user;
  UserPublic shown = user;
  if (it->name) shown.displayName = *it->name;
  // avatarAnim changes too, or the public one would stay beside the personal picture.
  if (it->avatar) shown.avatar = shown.avatarAnim = it->avatar;
  if (it->cover) shown.cover = it->cover;
  return shown;
}

bool PersonalContacts::names(const Json& entries, const QString& id) {
  const std::string wanted = ss(id);
  for (const auto& [key, e] : entries.items()) {
    if (!e.is_object()) continue;
    for (const char* field : {"avatar", "cover"}) {
      if (e.contains(field) && e[field].is_string() && e[field].get<std::string>() == wanted) return true;
    }
  }
  return false;
}

QCoro::Task<QByteArray> PersonalContacts::bytes(QString reference) {
  const QString id = reference.mid(QLatin1String(kPrefix).size());
  if (!names(all(), id)) throw StateError(QStringLiteral("Личное изображение недоступно"));
  const auto data = co_await _pictures->load(id);
  if (!data) throw StateError(QStringLiteral("Изображение удалено с устройства"));
  co_return *data;
}

// Replaces the whole entry: an absent avatar or cover, or a blank name, drops that field, and with
// none left the entry goes. scope is a value scope() gave earlier, so a save begun under another
// account throws.
QCoro::Task<void> PersonalContacts::save(qint64 userId, QString scope, std::optional<QString> avatar,
                                         std::optional<QString> cover, QString name) {
  const qint64 own = _client.ownId();
  if (scope != this->scope() || own == 0 || userId == own) throw StateError(QStringLiteral("Аккаунт изменился"));
  name = name.trimmed();
  if (name.size() > kMaxName) throw StateError(QStringLiteral("Имя — не больше 80 символов"));
  Json fresh = Json::object();
  if (!name.isEmpty()) fresh["name"] = ss(name);
  if (avatar) fresh["avatar"] = ss(*avatar);
  if (cover) fresh["cover"] = ss(*cover);
  const std::string key = std::to_string(userId);
  // A copy, so a failed write leaves the entries in memory as they were.
  Json entries = all();
  const Json old = entries.contains(key) ? entries[key] : Json::object();
  if (fresh.empty()) entries.erase(key);
  else entries[key] = fresh;

  const QString server = _client.server();
  bool written = true;
  try {
    co_await _client.prefs().setPersonalContacts(server, own, qs(entries.dump()));
  } catch (const std::exception&) {
    written = false;
  }
  if (!written) throw StateError(QStringLiteral("Не удалось сохранить личный профиль"));
  // The account may have changed during the write; these entries must not then replace the ones
  // held for the new account.
  if (scope == this->scope()) {
    keep(server, own, entries);
    _users.notifyChanged();
  }
  // Old pictures go only after the write, and only if no remaining entry names them, since two
  // users may share an id. An id used as both avatar and cover is listed once.
  QStringList dropped;
  for (const char* field : {"avatar", "cover"}) {
    if (!old.is_object() || !old.contains(field) || !old[field].is_string()) continue;
    const QString id = qs(old[field].get<std::string>());
    if (!dropped.contains(id) && !names(entries, id)) dropped << id;
  }
  for (const QString& id : dropped) co_await _pictures->remove(id);
}

// Clearing _read is enough to make all() read again, whatever _server and _own still hold.
void PersonalContacts::clearCache() {
  _read = false;
  _entries = Json::object();
  _overrides.clear();
}

}  // namespace pelk
