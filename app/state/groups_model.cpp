/*
 * Holds the details of groups by chat id and carries out group actions on the server. Replies come
 * in two shapes: full groups, which replace the cached entry, and chat summaries, which go to the
 * chats model. onChat() merges a summary into the cached group and fetches the full one. Creating,
 * renaming, adding, removing, banning and leaving also post a system message in the chat. When
 * members are added, removed or banned, the engine's device list for the chat is dropped.
 */
#include "state/groups_model.h"

#include "errors.h"
#include "log.h"
#include "net/api.h"
#include "spawn.h"
#include "state/chats_model.h"
#include "state/client.h"
#include "state/e2e_model.h"
#include "state/users_model.h"

namespace pelk {

GroupsModel::GroupsModel(PelkClient& client, ChatsModel* chats) : _client(client), _chats(chats) {}

// Also called alone, with the result ignored, by actions that post their message before the
// request: without a connection they stop before announcing anything.
Api& GroupsModel::_api() const {
  Api* api = _client.apiOrNull();
  if (!api) throw StateError(QStringLiteral("Нет соединения с сервером"));
  return *api;
}

QString GroupsModel::_myName() const { return _client.me() ? _client.me()->user.displayName : QString(); }

// Checked before any request is made. A bad title gives the same kind of error as a refusal by the
// server, so callers handle both alike.
QString GroupsModel::_title(const QString& title) {
  if (auto bad = GroupRules::checkTitle(title)) throw ApiError(400, QStringLiteral("bad_request"), *bad);
  return title.trimmed();
}

// Stored under the id in the reply, replacing the whole entry. Callers emit changed() themselves.
void GroupsModel::_store(const J& reply) {
  GroupDto g = GroupDto::fromJson(reply);
  _groups[g.id] = std::move(g);
}

void GroupsModel::_chatSummary(const J& reply) {
  const ChatDto chat = ChatDto::fromJson(reply);
  if (_chats) _chats->onChat(chat);
}

void GroupsModel::_forgetDevices(qint64 chatId) { _client.e2e().forgetDevices(chatId); }

// Never lets a std::exception out: the message only accompanies an action, and a failure to send
// it must not make that action look failed. A missing chats model is logged the same way.
QCoro::Task<void> GroupsModel::_system(qint64 chatId, QString text) {
  try {
    if (!_chats) throw StateError(QStringLiteral("Нет модели чатов"));
    auto send = _chats->sendSystem(chatId, text);
    co_await std::move(send);
  } catch (const std::exception& e) {
    debugLog(QStringLiteral("служебное сообщение"), errorText(e));
  }
}

QCoro::Task<GroupDto> GroupsModel::load(qint64 chatId) {
  const qint64 id = chatId;
  // The flag is shared, so it can still be read when the model was destroyed during the request.
  // It must be checked before any member is touched.
  const auto alive = _alive;
  auto get = _api().get(QStringLiteral("/api/groups/") + Api::segment(id));
  const J reply = co_await std::move(get);
  if (!*alive) throw StateError(QStringLiteral("Аккаунт закрыт"));
  GroupDto g = GroupDto::fromJson(reply);
  // Noted before the entry is stored. The chat preview is refreshed only for a group that was not
  // cached until now.
  const bool first = !_groups.count(id);
  _groups[id] = g;
  std::vector<UserPublic> users;
  for (const GroupMemberDto& m : g.members) users.push_back(m.user);
  // The members are handed over before changed() is emitted, so listeners find them in the users
  // model.
  _client.users().putAll(users);
  if (first && _chats) _chats->refreshPreview(id);
  emit changed();
  co_return g;
}

std::optional<GroupDto> GroupsModel::info(qint64 chatId) const {
  auto it = _groups.find(chatId);
  if (it == _groups.end()) return std::nullopt;
  return it->second;
}

void GroupsModel::onChat(ChatDto chat) {
  if (!chat.isGroup()) return;
  if (auto it = _groups.find(chat.id); it != _groups.end()) {
    GroupDto::Changes c;
    // A summary without a title keeps the cached one, while about, face and policy are taken over
    // as they come, even when empty.
    c.title = chat.title.value_or(it->second.title);
    c.about = chat.about;
    c.face = chat.face;
    c.policy = chat.policy;
    if (chat.invite) {
      c.invite = chat.invite;
    } else {
      // No invite in the summary means the group has none now. The flag tells copyWith to drop the
      // old one.
      c.clearInvite = true;
    }
    it->second = it->second.copyWith(c);
    emit changed();
  }
  // Runs for cached groups too: the merge above shows the new title at once, and the reload brings
  // the members.
  spawn(load(chat.id), QStringLiteral("группа"));
}

// Local cleanup only, with no request to the server. leave() uses it as its last step. It does not
// wait on anything; co_return makes it the coroutine the port asks for.
QCoro::Task<void> GroupsModel::onGone(qint64 chatId) {
  _groups.erase(chatId);
  _forgetDevices(chatId);
  if (_chats) _chats->onGone(chatId);
  emit changed();
  co_return;
}

void GroupsModel::clear() {
  _groups.clear();
  emit changed();
}

QCoro::Task<qint64> GroupsModel::create(QString title, std::vector<UserPublic> users) {
  const QString name = _title(title);
  std::vector<qint64> ids;
  for (const UserPublic& u : users) ids.push_back(u.id);
  auto post = _api().post(QStringLiteral("/api/groups"), CreateGroupRequest{name, ids}.toJson());
  const J reply = co_await std::move(post);
  const qint64 id = reply.integer("id");
  // The chat is given to the chats model before the system message is sent into it.
  _chatSummary(reply);
  auto note = _system(id, _myName() + QStringLiteral(" создаёт группу «") + name + QStringLiteral("»"));
  co_await std::move(note);
  co_return id;
}

// Posts no system message and caches no group here; the chats model gets the new chat from the
// reply.
QCoro::Task<qint64> GroupsModel::join(QString token) {
  auto post = _api().post(QStringLiteral("/api/groups/join"), Json{{"token", ss(token)}});
  const J reply = co_await std::move(post);
  _chatSummary(reply);
  co_return reply.integer("id");
}

QCoro::Task<void> GroupsModel::rename(qint64 chatId, QString title) {
  const qint64 id = chatId;
  const QString name = _title(title);
  auto patch = _api().patch(QStringLiteral("/api/groups/") + Api::segment(id), Json{{"title", ss(name)}});
  const J reply = co_await std::move(patch);
  _chatSummary(reply);
  // Uses the trimmed title, the same text the server was sent.
  auto note = _system(id, _myName() + QStringLiteral(" меняет название группы на «") + name + QStringLiteral("»"));
  co_await std::move(note);
}

// The changes are sent as given, without the title check that rename() makes, and no system
// message follows. The parsed reply is returned, so the caller sees what the server made of them.
QCoro::Task<ChatDto> GroupsModel::configure(qint64 chatId, Json changes) {
  const qint64 id = chatId;
  const Json body = changes;
  auto patch = _api().patch(QStringLiteral("/api/groups/") + Api::segment(id), body);
  const J reply = co_await std::move(patch);
  const ChatDto chat = ChatDto::fromJson(reply);
  if (_chats) _chats->onChat(chat);
  co_return chat;
}

QCoro::Task<void> GroupsModel::addMembers(qint64 chatId, std::vector<UserPublic> users) {
  const qint64 id = chatId;
  const std::vector<UserPublic> added = users;
  Json ids = Json::array();
  QStringList names;
  for (const UserPublic& u : added) {
    ids.push_back(u.id);
    names << u.displayName;
  }
  auto post = _api().post(QStringLiteral("/api/groups/") + Api::segment(id) + QStringLiteral("/members"),
                          Json{{"userIds", ids}});
  const J reply = co_await std::move(post);
  _store(reply);
  // Dropped before the message below is sent, so that it does not go out on a device list from
  // before the new members.
  _forgetDevices(id);
  emit changed();
  auto note = _system(id, _myName() + QStringLiteral(" добавляет в группу: ") + names.join(QStringLiteral(", ")));
  co_await std::move(note);
}

QCoro::Task<void> GroupsModel::removeMember(qint64 chatId, UserPublic user) {
  const qint64 id = chatId;
  const UserPublic who = user;
  _api();
  // Sent while the user is still a member of the group, hence before the request.
  auto note = _system(id, _myName() + QStringLiteral(" удаляет из группы: ") + who.displayName);
  co_await std::move(note);
  auto del = _api().del(QStringLiteral("/api/groups/") + Api::segment(id) + QStringLiteral("/members/") +
                        Api::segment(who.id));
  co_await std::move(del);
  _forgetDevices(id);
  // The reply to the removal is not used; the member list is fetched again instead, which also
  // emits changed().
  auto reload = load(id);
  co_await std::move(reload);
}

QCoro::Task<void> GroupsModel::ban(qint64 chatId, UserPublic user) {
  const qint64 id = chatId;
  const UserPublic who = user;
  _api();
  auto note = _system(id, _myName() + QStringLiteral(" блокирует в группе: ") + who.displayName);
  co_await std::move(note);
  auto post = _api().post(QStringLiteral("/api/groups/") + Api::segment(id) + QStringLiteral("/bans"),
                          Json{{"userId", who.id}});
  const J reply = co_await std::move(post);
  // The reply may lack a group. The cached entry then stays as it was, but the device list is
  // dropped in either case.
  if (reply.has("id")) _store(reply);
  _forgetDevices(id);
  emit changed();
}

QCoro::Task<void> GroupsModel::unban(qint64 chatId, qint64 userId) {
  auto del = _api().del(QStringLiteral("/api/groups/") + Api::segment(chatId) + QStringLiteral("/bans/") +
                        Api::segment(userId));
  const J reply = co_await std::move(del);
  // The reply is the whole group, so the cache follows the server and nothing is edited by hand.
  // silence() and setRole() work the same way; none of the three posts a message or touches the
  // device list.
  _store(reply);
  emit changed();
}

QCoro::Task<void> GroupsModel::silence(qint64 chatId, qint64 userId, qint64 until) {
  auto post = _api().post(QStringLiteral("/api/groups/") + Api::segment(chatId) + QStringLiteral("/members/") +
                              Api::segment(userId) + QStringLiteral("/silence"),
                          Json{{"until", until}});
  const J reply = co_await std::move(post);
  _store(reply);
  emit changed();
}

QCoro::Task<void> GroupsModel::setRole(qint64 chatId, qint64 userId, QString role) {
  auto post = _api().post(QStringLiteral("/api/groups/") + Api::segment(chatId) + QStringLiteral("/members/") +
                              Api::segment(userId) + QStringLiteral("/role"),
                          Json{{"role", ss(role)}});
  const J reply = co_await std::move(post);
  _store(reply);
  emit changed();
}

QCoro::Task<void> GroupsModel::leave(qint64 chatId) {
  const qint64 id = chatId;
  _api();
  // Must come first: once the request below succeeds, this account is no longer a member and could
  // not post in the group.
  auto note = _system(id, _myName() + QStringLiteral(" выходит из группы"));
  co_await std::move(note);
  auto del = _api().del(QStringLiteral("/api/groups/") + Api::segment(id) + QStringLiteral("/members/") +
                        Api::segment(_client.ownId()));
  co_await std::move(del);
  // Reached only when the server accepted the request. A failure throws before this and leaves the
  // group in the cache.
  auto gone = onGone(id);
  co_await std::move(gone);
}

}  // namespace pelk
