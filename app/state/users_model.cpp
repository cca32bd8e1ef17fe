/*
 * Keeps user profiles by id and fills the cache from single fetches, searches and pushed updates.
 * The cache holds profiles without the personal overrides; these are applied on the way out,
 * except in publicCached. A get that misses the cache joins the request already running for that
 * id or starts one. Storing through put or search is silent, while the other changes to the cache
 * emit changed.
 */
#include "state/users_model.h"

#include "json_lists.h"
#include "state/client.h"

namespace pelk {

// _contacts is built before the other members, so its constructor may keep the reference to this
// model but must not call into it.
UsersModel::UsersModel(PelkClient& client, std::shared_ptr<WallpaperStore> pictures)
    : _contacts(client, *this, std::move(pictures)), _client(client) {}

std::optional<UserPublic> UsersModel::cached(qint64 id) {
  auto it = _cache.find(id);
  if (it == _cache.end()) return std::nullopt;
  return _contacts.apply(it.value());
}

std::optional<UserPublic> UsersModel::publicCached(qint64 id) const {
  auto it = _cache.find(id);
  if (it == _cache.end()) return std::nullopt;
  return it.value();
}

UserPublic UsersModel::visible(const UserPublic& user) {
  auto it = _cache.find(user.id);
  return _contacts.apply(it == _cache.end() ? user : it.value());
}

void UsersModel::put(const UserPublic& user) {
  // A user stored again keeps the old place in _order, so no id appears there twice.
  if (!_cache.contains(user.id)) _order.append(user.id);
  _cache.insert(user.id, user);
}

void UsersModel::putAll(const std::vector<UserPublic>& users) {
  for (const auto& u : users) put(u);
  emit changed();
}

QCoro::Task<std::optional<UserPublic>> UsersModel::get(qint64 id) {
  if (auto user = cached(id)) co_return user;
  auto op = _pending.value(id);
  if (!op) {
    op = SharedResult<std::optional<UserPublic>>::start(fetch(id));
    // A fetch that finishes without suspending has already run its _pending.remove. Inserting it
    // now would leave a finished result there for good, and a failed get would never be tried
    // again.
    if (!op->done()) _pending.insert(id, op);
  }
  co_return co_await op->wait();
}

QCoro::Task<std::optional<UserPublic>> UsersModel::fetch(qint64 id) {
  // This copy lives in the coroutine, so the flag can still be read after the model is destroyed.
  const std::shared_ptr<bool> alive = _alive;
  std::optional<UserPublic> out;
  try {
    auto get = _client.api().get(QStringLiteral("/api/users/") + QString::number(id));
    const J answer = co_await std::move(get);
    if (!*alive) co_return std::nullopt;
    const UserPublic user = UserPublic::fromJson(answer);
    put(user);
    emit changed();
    out = visible(user);
  } catch (const std::exception&) {
  }
  // Also reached after a swallowed error, when the model may be gone as well. A failure caches
  // nothing, so the next get asks the server again.
  if (!*alive) co_return std::nullopt;
  _pending.remove(id);
  co_return out;
}

QCoro::Task<std::vector<UserPublic>> UsersModel::search(QString query) {
  const QString q = Rules::normalizeUsername(query);
  if (q.size() < 2) co_return {};
  QueryMap params;
  params.insert(QStringLiteral("q"), q);
  const J answer = co_await _client.api().get(QStringLiteral("/api/users/search"), params);
  int skipped = 0;
  const std::vector<UserPublic> users = readEach<UserPublic>(answer, "users", UserPublic::fromJson, skipped);
  logUnreadable(QStringLiteral("поиск людей"), skipped);
  for (const auto& u : users) put(u);
  std::vector<UserPublic> out;
  for (const auto& u : users) out.push_back(visible(u));
  co_return out;
}

QCoro::Task<std::optional<UserPublic>> UsersModel::byUsername(QString name) {
  const QString wanted = Rules::normalizeUsername(name).toLower();
  // Walking _order makes the search order stable, which iterating the hash would not.
  for (qint64 id : _order) {
    const UserPublic& u = _cache[id];
    if (u.username.toLower() == wanted) co_return visible(u);
  }
  // The server also matches parts of names: "ver" can bring back "vera" and "veranda", and then
  // the result is empty because neither is equal.
  const std::vector<UserPublic> found = co_await search(wanted);
  for (const UserPublic& u : found) {
    if (u.username.toLower() == wanted) co_return u;
  }
  co_return std::nullopt;
}

void UsersModel::onUser(const UserPublic& user) {
  UserPublic stored = user;
  // The online flag follows onPresence once a user is cached; the one inside a profile may be
  // older. The last-seen time is taken from the profile.
  if (auto it = _cache.find(user.id); it != _cache.end()) stored.online = it->online;
  put(stored);
  emit changed();
}

void UsersModel::onPresence(qint64 id, bool online, std::optional<qint64> lastSeenAt) {
  auto it = _cache.find(id);
  if (it == _cache.end()) return;
  it.value() = it->copyWith(online, lastSeenAt);
  emit changed();
}

void UsersModel::clear() {
  _contacts.clearCache();
  _cache.clear();
  _order.clear();
  emit changed();
}

}  // namespace pelk
