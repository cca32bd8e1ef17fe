#include "state/personal_contacts.h"

#include "state/client.h"
#include "state/users_model.h"

namespace pelk {

QString PersonalContacts::scope() const {
  return _client.server() + QLatin1Char('|') + QString::number(_client.ownId());
}

const Json& PersonalContacts::all() {
  const QString current = scope();
  if (_scope == current) return _entries;
  _scope = current;
  _entries = Json::object();
  try {
    const auto text = _client.prefs().personalContacts(_client.server(), _client.ownId());
    Json value = Json::parse(text.value_or(QStringLiteral("{}")).toStdString());
    if (value.is_object()) _entries = std::move(value);
  } catch (const std::exception&) {
  }
  return _entries;
}

Json PersonalContacts::entry(qint64 userId) {
  if (userId == _client.ownId()) return Json::object();
  const Json& entries = all();
  auto it = entries.find(std::to_string(userId));
  if (it == entries.end() || !it->is_object()) return Json::object();
  return *it;
}

UserPublic PersonalContacts::apply(const UserPublic& user) {
  const Json e = entry(user.id);
  if (e.empty()) return user;
  Json j = user.toJson();
  const std::string prefix = kPrefix;
  if (e.contains("name") && e["name"].is_string()) j["displayName"] = e["name"];
  if (e.contains("avatar") && e["avatar"].is_string()) {
    j["avatar"] = prefix + e["avatar"].get<std::string>();
    j["avatarAnim"] = j["avatar"];
  }
  if (e.contains("cover") && e["cover"].is_string()) j["cover"] = prefix + e["cover"].get<std::string>();
  return UserPublic::fromJson(J(j));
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
  if (scope == this->scope()) {
    _scope = scope;
    _entries = entries;
    _users.notifyChanged();
  }
  QStringList dropped;
  for (const char* field : {"avatar", "cover"}) {
    if (!old.is_object() || !old.contains(field) || !old[field].is_string()) continue;
    const QString id = qs(old[field].get<std::string>());
    if (!dropped.contains(id) && !names(entries, id)) dropped << id;
  }
  for (const QString& id : dropped) co_await _pictures->remove(id);
}

void PersonalContacts::clearCache() {
  _scope.reset();
  _entries = Json::object();
}

}  // namespace pelk
