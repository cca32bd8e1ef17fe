// Chats model: state, chat list and order, previews, threads and paging, reset.
#include "state/chats_model.h"

#include <QTimer>
#include <algorithm>

#include "errors.h"
#include "json.h"
#include "json_lists.h"
#include "log.h"
#include "net/api.h"
#include "spawn.h"
#include "state/client.h"
#include "state/e2e_model.h"
#include "state/users_model.h"

namespace pelk {

namespace {

// A local message has id 0, which would sort it before the server messages; kLocalOrder stands in
// as its sort key and has to exceed the server ids.
qint64 orderOf(const ChatMessage& m) { return m.id == 0 ? ChatsModel::kLocalOrder : m.id; }

qint64 lastId(const ChatDto& c) { return c.lastMessage ? c.lastMessage->id : 0; }

}  // namespace

void ChatThread::sort() {
  // The sort is stable because local messages share one key and must keep their relative order.
  // The indexes are rebuilt afterwards, since _index lets the first message in order win a shared
  // key.
  std::stable_sort(messages.begin(), messages.end(),
                   [](const ChatMessagePtr& a, const ChatMessagePtr& b) { return orderOf(*a) < orderOf(*b); });
  _byId.clear();
  _byClient.clear();
  for (const auto& m : messages) _index(m);
}

qint64 ChatThread::firstServerId() const {
  // Local messages sort last, so the first server message, if any, leads the list.
  return messages.empty() ? 0 : messages.front()->id;
}

qint64 ChatThread::lastServerId() const {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if ((*it)->id != 0) return (*it)->id;
  }
  return 0;
}

ChatMessagePtr ChatThread::byId(qint64 id) const {
  // An unknown id yields a null pointer, and messages moved to _gone are not looked up. Id 0 is
  // shared by the local messages, so it finds the first of them.
  if (id != 0) return _byId.value(id);
  for (const auto& m : messages) {
    if (m->id == 0) return m;
  }
  return nullptr;
}

ChatMessagePtr ChatThread::byClientId(const QString& clientId, qint64 senderId) const {
  return _byClient.value(ClientKey{senderId, clientId});
}

void ChatThread::add(ChatMessagePtr message) {
  // Needs a sorted list. upper_bound places the message after those with an equal key, so a new
  // local message lands at the very end and id 5 goes between 3 and 8. Duplicates are not checked
  // here; _merge looks up the id first.
  auto at = std::upper_bound(messages.begin(), messages.end(), orderOf(*message),
                             [](qint64 order, const ChatMessagePtr& b) { return order < orderOf(*b); });
  _index(message);
  messages.insert(at, std::move(message));
}

void ChatThread::remove(const ChatMessagePtr& message) {
  auto it = std::find(messages.begin(), messages.end(), message);
  if (it == messages.end()) return;
  _unindex(*message);
  messages.erase(it);
}

// Takes the message out of the list but leaves a copy without content, marked deleted, in _gone
// under its server id. A local message has no such id and is just removed.
void ChatThread::removeDeleted(const ChatMessagePtr& message) {
  remove(message);
  if (message->id == 0) return;
  _gone.insert(message->id, std::make_shared<ChatMessage>(message->id, message->clientId, message->chatId,
                                                          message->senderId, message->createdAt, std::nullopt, true,
                                                          message->editedAt));
}

// Copies only markers from the first server message onward: if this thread starts at 50, the
// marker for 60 is kept and the one for 40 is not. Without server messages in the thread nothing
// is copied.
void ChatThread::keepGoneOf(const ChatThread& older) {
  const qint64 first = firstServerId();
  for (auto it = older._gone.begin(); it != older._gone.end(); ++it) {
    if (first != 0 && it.key() >= first) _gone.insert(it.key(), it.value());
  }
}

void ChatThread::setServerId(const ChatMessagePtr& message, qint64 id) {
  auto it = std::find(messages.begin(), messages.end(), message);
  if (it == messages.end()) {
    message->id = id;
    return;
  }
  // The id decides both the sort position and the index entry, so the message is taken out under
  // its old id and added again under the new one. keep holds a reference of its own, because erase
  // may destroy the pointer the caller passed in.
  ChatMessagePtr keep = *it;
  _unindex(*keep);
  messages.erase(it);
  keep->id = id;
  add(std::move(keep));
}

// The first message in order keeps a key when two share it.
void ChatThread::_index(const ChatMessagePtr& message) {
  if (message->id != 0 && !_byId.contains(message->id)) _byId.insert(message->id, message);
  ClientKey key{message->senderId, message->clientId};
  if (!_byClient.contains(key)) _byClient.insert(std::move(key), message);
}

void ChatThread::_unindex(const ChatMessage& message) {
  if (message.id != 0) {
    // The identity check matters when two messages share a key: removing the one that is not
    // indexed must leave the other's entry alone.
    if (auto it = _byId.find(message.id); it != _byId.end() && it.value().get() == &message) _byId.erase(it);
  }
  if (auto it = _byClient.find(ClientKey{message.senderId, message.clientId});
      it != _byClient.end() && it.value().get() == &message) {
    _byClient.erase(it);
  }
}

ChatsModel::ChatsModel(PelkClient& client, MediaService* media) : _client(client), _media(media) {
  connect(&_client.e2e(), &E2eModel::changed, this, [this] { _onE2e(); });
  _readDrafts();
}

// Coroutines and hold releases copy the _alive pointer and test it before touching the model, so
// they can outlast it.
ChatsModel::~ChatsModel() { *_alive = false; }

Api& ChatsModel::_api() const {
  Api* api = _client.apiOrNull();
  if (!api) throw StateError(QStringLiteral("Нет соединения с сервером"));
  return *api;
}

qint64 ChatsModel::_ownId() const { return _client.ownId(); }

ChatThreadPtr ChatsModel::_threadPtr(qint64 chatId) {
  // Creates an empty thread on first use, unlike _existingThread, which returns null and is the
  // one to use for checks.
  auto& slot = _threads[chatId];
  if (!slot) slot = std::make_shared<ChatThread>();
  return slot;
}

ChatThreadPtr ChatsModel::_existingThread(qint64 chatId) const {
  auto it = _threads.find(chatId);
  return it == _threads.end() ? nullptr : it->second;
}

ChatThread& ChatsModel::thread(qint64 chatId) { return *_threadPtr(chatId); }

QCoro::Task<void> ChatsModel::load() {
  Api& api = _api();
  auto request = api.get(QStringLiteral("/api/chats"));
  const J reply = co_await std::move(request);
  int skipped = 0;
  std::vector<ChatDto> list = readEach<ChatDto>(reply, "chats", ChatDto::fromJson, skipped);
  logUnreadable(QStringLiteral("список чатов"), skipped);
  for (ChatDto& c : list) c = _withOwnRead(std::move(c));
  _chats = std::move(list);
  for (const ChatDto& c : _chats) {
    if (c.peer) _client.users().put(*c.peer);
  }
  _loaded = true;
  notify();
  // The list is announced before this loop, so it need not wait for decryption; each preview runs
  // in its own task and notifies once its text is stored.
  for (const ChatDto& c : _chats) {
    if (c.lastMessage) spawn(_updatePreview(c.id, *c.lastMessage), QStringLiteral("превью"));
  }
}

void ChatsModel::_replaceChat(const ChatDto& chat) {
  for (auto& c : _chats) {
    if (c.id == chat.id) {
      c = chat;
      return;
    }
  }
  _chats.insert(_chats.begin(), chat);
}

void ChatsModel::_sortChats() {
  // Newest last message first; a chat without one counts as 0 and goes to the end, so last ids 12,
  // none and 40 become 40, 12, none.
  std::sort(_chats.begin(), _chats.end(), [](const ChatDto& a, const ChatDto& b) { return lastId(a) > lastId(b); });
}

void ChatsModel::onChat(ChatDto chat) {
  // The members must be compared before _replaceChat overwrites the stored chat; afterwards there
  // would be no old list left to compare with.
  if (auto old = byId(chat.id); old && old->memberIds != chat.memberIds) _client.e2e().forgetDevices(chat.id);
  chat = _withOwnRead(std::move(chat));
  _replaceChat(chat);
  if (GroupsPort* groups = _client.groups()) groups->onChat(chat);
  if (chat.peer) _client.users().put(*chat.peer);
  _sortChats();
  if (chat.lastMessage) spawn(_updatePreview(chat.id, *chat.lastMessage), QStringLiteral("превью"));
  notify();
}

void ChatsModel::onGone(qint64 chatId) {
  std::erase_if(_chats, [chatId](const ChatDto& c) { return c.id == chatId; });
  // A page load still running for this chat finds its thread gone after the next await and stops
  // without merging.
  _threads.erase(chatId);
  _previews.remove(chatId);
  _typing.remove(chatId);
  if (_visibleChatId == chatId) _visibleChatId.reset();
  _trimTimers.erase(chatId);
  notify();
}

std::optional<ChatDto> ChatsModel::byId(qint64 chatId) const {
  for (const auto& c : _chats) {
    if (c.id == chatId) return c;
  }
  return std::nullopt;
}

std::optional<ChatDto> ChatsModel::directWith(qint64 userId) const {
  for (const auto& c : _chats) {
    if (c.kind == QLatin1String("direct") && c.peer && c.peer->id == userId) return c;
  }
  return std::nullopt;
}

bool ChatsModel::isSaved(const std::optional<ChatDto>& chat) const {
  return chat && chat->kind == QLatin1String("direct") && chat->peer && chat->peer->id == _ownId();
}

bool ChatsModel::canSend(qint64 chatId) const { return _client.e2e().ready() && byId(chatId).has_value(); }

QCoro::Task<qint64> ChatsModel::openDirect(UserPublic user) {
  // A known chat is answered without a request. Otherwise the reply goes through onChat, so the
  // chat is already in the list when the caller gets its id.
  if (auto c = directWith(user.id)) co_return c->id;
  Api& api = _api();
  auto request = api.post(QStringLiteral("/api/chats/direct"), Json{{"peerId", user.id}});
  const J reply = co_await std::move(request);
  ChatDto chat = ChatDto::fromJson(reply);
  onChat(chat);
  co_return chat.id;
}

QCoro::Task<qint64> ChatsModel::openSaved() {
  const auto& me = _client.me();
  if (!me) throw StateError(QStringLiteral("Профиль ещё не загружен"));
  auto opening = openDirect(me->user);
  co_return co_await std::move(opening);
}

bool isMuted(const ChatDto& chat, qint64 nowMs) { return chat.isMuted(nowMs); }

QCoro::Task<void> ChatsModel::mute(qint64 chatId, std::optional<qint64> durationMs) {
  // No duration sends -1, a duration of 0 sends 0, and any other is added to the current time: 500
  // at time 1000 sends 1500. The local chat changes only when the reply arrives.
  const qint64 until = !durationMs ? -1 : *durationMs == 0 ? 0 : Clock::current().nowMs() + *durationMs;
  Api& api = _api();
  auto request = api.post(QStringLiteral("/api/chats/%1/mute").arg(chatId), Json{{"until", until}});
  const J reply = co_await std::move(request);
  onChat(ChatDto::fromJson(reply));
}

QCoro::Task<void> ChatsModel::deleteConversation(qint64 chatId) {
  Api& api = _api();
  auto request = api.del(QStringLiteral("/api/chats/%1").arg(chatId));
  // A failed request throws here, before onGone, so the chat stays in the list.
  co_await std::move(request);
  onGone(chatId);
}

std::optional<QString> ChatsModel::preview(qint64 chatId) const {
  auto it = _previews.find(chatId);
  if (it == _previews.end()) return std::nullopt;
  return *it;
}

void ChatsModel::refreshPreview(qint64 chatId) {
  auto c = byId(chatId);
  if (c && c->lastMessage) spawn(_updatePreview(chatId, *c->lastMessage), QStringLiteral("превью"));
}

QCoro::Task<void> ChatsModel::_updatePreview(qint64 chatId, MessageDto message) {
  auto alive = _alive;
  auto opening = _decrypt(std::move(message));
  ChatMessagePtr m = co_await std::move(opening);
  if (!*alive) co_return;
  _previews.insert(chatId, _previewText(*m));
  notify();
}

QString ChatsModel::_previewText(const ChatMessage& m) const {
  QString text;
  // Returns before the sender prefix is added, so a deleted message reads the same in groups and
  // direct chats.
  if (m.deleted) return QStringLiteral("Сообщение удалено");
  const bool mine = m.senderId == _ownId();
  if (!m.content) {
    text = m.error.value_or(QStringLiteral("🔒 Не расшифровано"));
  } else {
    text = m.content->previewFor(mine);
  }
  auto chat = byId(m.chatId);
  // In groups the text gets the sender's name in front, except for system messages. The name comes
  // from the user cache alone, with an ellipsis when the sender is not in it.
  if (chat && chat->isGroup() && !(m.content && m.content->type() == QLatin1String("system"))) {
    QString name;
    if (mine) {
      name = QStringLiteral("Вы");
    } else if (auto u = _client.users().publicCached(m.senderId)) {
      name = u->displayName;
    } else {
      name = QStringLiteral("…");
    }
    text = name + QStringLiteral(": ") + text;
  }
  return text;
}

QCoro::Task<std::vector<ChatMessagePtr>> ChatsModel::_openPage(const J& reply) {
  const std::vector<J> items = reply.objList("messages");
  std::vector<ChatMessagePtr> out;
  out.reserve(items.size());
  // One message at a time: the scratch of opening one is freed before the next reuses it,
  // so the blocks a message keeps lie together rather than spread among a whole page's
  // scratch, which would keep those pages resident once older pages are let go.
  for (const J& item : items) {
    auto opening = _decrypt(MessageDto::fromJson(item));
    out.push_back(co_await std::move(opening));
  }
  co_return out;
}

// Merge by id: a server message already in the thread keeps its object, and takes the page's
// deletion when its own realtime notice has not come yet.
void ChatsModel::_merge(ChatThread& t, const std::vector<ChatMessagePtr>& page) {
  for (const auto& m : page) {
    const ChatMessagePtr kept = t.byId(m->id);
    if (!kept) {
      t.add(m);
    } else if (m->deleted && !kept->deleted) {
      kept->deleted = true;
      kept->content.reset();
      kept->reactions.clear();
    }
  }
}

QCoro::Task<void> ChatsModel::openThread(qint64 chatId) {
  ChatThreadPtr t = _threadPtr(chatId);
  if (t->loaded || t->loading) co_return;
  // Set before the first await, so a second call made meanwhile returns at the check above and
  // does not start another load.
  t->loading = true;
  notify();
  auto alive = _alive;
  // True while the model lives and t is still this chat's thread; onGone, clear and _trim can drop
  // or replace it during an await. Capturing t keeps the old object alive, so a new thread cannot
  // take its address and pass for it.
  auto same = [this, alive, chatId, t] { return *alive && _existingThread(chatId) == t; };
  auto finish = [this, same, t] {
    if (!same()) return;
    t->loading = false;
    notify();
  };
  try {
    if (!_client.e2e().ready()) {
      try {
        auto wait = _client.e2e().untilReady();
        co_await std::move(wait);
      } catch (...) {
        // A failed wait ends quietly with loaded still false, so a later call can try again.
        finish();
        co_return;
      }
      if (!same()) co_return;
    }
    Api& api = _api();
    auto request =
        api.get(QStringLiteral("/api/chats/%1/messages").arg(chatId), QueryMap{{"limit", QStringLiteral("50")}});
    const J reply = co_await std::move(request);
    if (!same()) co_return;
    std::vector<ChatMessagePtr> page = co_await _openPage(reply);
    if (!same()) co_return;
    // What the realtime channel or a delivery added while the page was loading stays.
    _merge(*t, page);
    t->hasMore = reply.boolean("hasMore", false);
    t->loaded = true;
    finish();
  } catch (...) {
    // Resets loading before passing the error on; otherwise the guard at the top would turn away
    // later attempts.
    finish();
    throw;
  }
}

QCoro::Task<void> ChatsModel::loadOlder(qint64 chatId) {
  ChatThreadPtr t = _threadPtr(chatId);
  // Paging needs a first page to continue from, because the request asks for messages before the
  // oldest server id held: a thread starting at 120 sends before=120.
  if (!t->hasMore || t->loading || !t->loaded) co_return;
  t->loading = true;
  notify();
  auto alive = _alive;
  auto same = [this, alive, chatId, t] { return *alive && _existingThread(chatId) == t; };
  try {
    Api& api = _api();
    auto request = api.get(QStringLiteral("/api/chats/%1/messages").arg(chatId),
                           QueryMap{{"before", QString::number(t->firstServerId())}, {"limit", QStringLiteral("50")}});
    const J reply = co_await std::move(request);
    // loading can stay set on this abandoned object, as a replacement thread has its own flag.
    if (!same()) co_return;
    std::vector<ChatMessagePtr> page = co_await _openPage(reply);
    if (!same()) co_return;
    _merge(*t, page);
    t->hasMore = reply.boolean("hasMore", false);
  } catch (...) {
    if (same()) {
      t->loading = false;
      notify();
    }
    throw;
  }
  // There is no await since the last same() check, so the model and thread are still current here.
  t->loading = false;
  notify();
}

void ChatsModel::clear() {
  // Deliveries are cancelled first, each through its own handle, which may be unset.
  for (const auto& m : _delivering) {
    if (m->cancel) m->cancel->cancel();
  }
  _chats.clear();
  _drafts.clear();
  _draftTimer.stop();
  spawn(_client.prefs().setDrafts(std::nullopt), QStringLiteral("черновики"));
  _threads.clear();
  _previews.clear();
  _pending.clear();
  _typing.clear();
  _trimTimers.clear();
  _callsHandledHere.clear();
  _uncounted.clear();
  _readMarks.clear();
  _unsentReads.clear();
  _loaded = false;
  notify();
}

void ChatsModel::setVisibleChatId(std::optional<qint64> chatId) {
  if (_visibleChatId == chatId) return;
  const std::optional<qint64> left = _visibleChatId;
  // The new value is stored before the trim is scheduled, because _trim spares the visible chat.
  // The chat being entered loses its pending timer.
  _visibleChatId = chatId;
  if (chatId) _trimTimers.erase(*chatId);
  if (left) _scheduleTrim(*left);
}

std::shared_ptr<void> ChatsModel::holdThread(qint64 chatId) {
  ++_holds[chatId];
  _trimTimers.erase(chatId);
  auto alive = _alive;
  // The pointer is null but still owns its deleter, so the release runs when the last copy goes;
  // testing the result as a bool gives false even though the hold is active. Holds are counted: of
  // two, the first release changes only the count and the second schedules the trim.
  return std::shared_ptr<void>(nullptr, [this, alive, chatId](void*) {
    if (!*alive) return;
    if (--_holds[chatId] > 0) return;
    _holds.remove(chatId);
    _scheduleTrim(chatId);
  });
}

void ChatsModel::_scheduleTrim(qint64 chatId) {
  if (!_existingThread(chatId)) return;
  auto& timer = _trimTimers[chatId];
  if (!timer) timer = std::make_unique<ClockTimer>();
  timer->start(kTrimDelayMs, [this, chatId] { _trim(chatId); });
}

void ChatsModel::_trim(qint64 chatId) {
  if (_visibleChatId == chatId || _holds.contains(chatId)) {
    _trimTimers.erase(chatId);
    return;
  }
  ChatThreadPtr t = _existingThread(chatId);
  if (!t) {
    _trimTimers.erase(chatId);
    return;
  }
  bool delivering = false;
  for (const ChatMessagePtr& m : _delivering) delivering = delivering || m->chatId == chatId;
  if (delivering || _catchingUp > 0) {
    // Later: a delivery places its message in this thread, and a catch-up keeps its marks
    // by thread identity.
    _scheduleTrim(chatId);
    return;
  }
  _trimTimers.erase(chatId);
  qsizetype servers = 0;
  for (const auto& m : t->messages) servers += m->id != 0;
  if (!t->loaded || servers <= kPageSize) return;
  // A new thread object: a page load still running for the old one is dropped.
  auto kept = std::make_shared<ChatThread>();
  kept->loaded = true;
  kept->hasMore = true;
  // Only the newest kPageSize server messages survive, and local ones are kept without counting:
  // with a page size of 50, 130 server messages make skip 80. hasMore is true above because
  // loadOlder can fetch the skipped ones again.
  qsizetype skip = servers - kPageSize;
  for (const auto& m : t->messages) {
    if (m->id != 0 && skip > 0) {
      --skip;
      continue;
    }
    kept->add(m);
  }
  // Must follow the loop, since keepGoneOf compares against the first server message already added
  // to the new thread.
  kept->keepGoneOf(*t);
  _threads[chatId] = std::move(kept);
  notify();
}

}  // namespace pelk
