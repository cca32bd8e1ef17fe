// Chats model: opening server messages, incoming messages and edits, pending messages,
// catch-up after a reconnection.
#include <QScopeGuard>

#include "crypto_error.h"
#include "e2e_engine.h"
#include "errors.h"
#include "json.h"
#include "log.h"
#include "message_crypto.h"
#include "net/api.h"
#include "spawn.h"
#include "state/chats_model.h"
#include "state/client.h"
#include "state/e2e_model.h"

namespace pelk {

namespace {

const QString kStartingNotice = QStringLiteral("🔐 Шифрование запускается…");
const QString kNoKey =
    QStringLiteral("🔒 Сообщение пришло раньше, чем это устройство вошло, — ключа к нему здесь нет");

}  // namespace

// Turns a server record into a message to show. A failure to open it ends up as text in m->error
// with the content reset, so callers can store the result without handling the error themselves.
QCoro::Task<ChatMessagePtr> ChatsModel::_decrypt(MessageDto dto) {
  auto m = std::make_shared<ChatMessage>(dto.id, dto.clientId, dto.chatId, dto.senderId, dto.createdAt, std::nullopt,
                                         dto.deleted, dto.editedAt, MsgStatus::sent);
  // With nothing to open, the message goes back with neither content nor error.
  if (dto.deleted || dto.body.isEmpty()) co_return m;
  auto alive = _alive;
  try {
    std::optional<QByteArray> key;
    const bool ready = _client.e2e().ready();
    if (ready) {
      auto engine = _client.e2e().enginePtr();
      if (!engine) {
        throw ApiError(503, QStringLiteral("server_error"),
                       QStringLiteral("Шифрование ещё запускается — подождите секунду"));
      }
      auto lookup = engine->messageKey(dto);
      key = co_await std::move(lookup);
      if (!*alive) co_return m;
    }
    if (!key) {
      // Readiness is asked again, since it may have changed during the key lookup. Not ready means
      // the key may still turn up, so the record waits in _pending under its server id. Ready
      // without a key is final: the record leaves _pending, which also lets _unlockPending() run
      // out of work.
      const bool nowReady = _client.e2e().ready();
      if (!nowReady && dto.id != 0) {
        _pending[dto.id] = dto;
      } else {
        _pending.erase(dto.id);
      }
      m->error = nowReady ? kNoKey : kStartingNotice;
      co_return m;
    }
    _pending.erase(dto.id);
    m->key = key;
    m->content = MessageContent::fromBytes(MessageCrypto::open(*key, dto.body, E2eEngine::contextOf(dto)));
    // A reaction that does not open yields nothing and is left out; the message and its other
    // reactions stay.
    for (const ReactionDto& r : dto.reactions) {
      auto opening = _openReaction(m, r);
      if (auto emoji = co_await std::move(opening)) m->reactions.insert(r.userId, MessageReaction{r.at, *emoji});
    }
  } catch (const PelkCryptoException& e) {
    // The wait may have ended after the model was gone: _pending belongs to the model and needs
    // the check, while m is held by this coroutine.
    if (*alive) _pending.erase(dto.id);
    m->content.reset();
    m->error = QStringLiteral("🔒 ") + e.message();
  } catch (const std::exception& e) {
    if (*alive) _pending.erase(dto.id);
    m->content.reset();
    m->error = QStringLiteral("🔒 Не удалось прочитать: ") + errorText(e);
  }
  co_return m;
}

QCoro::Task<std::optional<QString>> ChatsModel::_openReaction(ChatMessagePtr message, ReactionDto reaction) {
  if (!message->key) co_return std::nullopt;
  try {
    const QString text = E2eEngine::openReaction(*message->key, reaction.userId, reaction.envelope);
    // The length is in UTF-16 units, not in visible signs: an emoji outside the basic plane takes
    // two, so 32 leaves room for sixteen of those.
    if (text.size() < 1 || text.size() > 32) co_return std::nullopt;
    co_return text;
  } catch (...) {
    co_return std::nullopt;
  }
}

// Returns true when the message is new to the thread, and also when the chat has no thread here,
// since there is nothing to compare it with.
bool ChatsModel::_insert(const ChatMessagePtr& message) {
  ChatThreadPtr t = _existingThread(message->chatId);
  if (!t) return true;
  // The server id is tried first. A message sent from here has id 0 until the server answers, so
  // it is found by its client id together with the sender.
  ChatMessagePtr same = message->id != 0 ? t->byId(message->id) : nullptr;
  if (!same) same = t->byClientId(message->clientId, message->senderId);
  if (!same) {
    t->add(message);
    return true;
  }
  // The server's record came before the send was settled: the local copy takes over its id, time
  // and status, and no second bubble appears.
  if (same->id == 0) {
    t->setServerId(same, message->id);
    same->createdAt = message->createdAt;
    same->status = MsgStatus::sent;
  }
  return false;
}

void ChatsModel::_bumpChat(qint64 chatId, const MessageDto& message, bool mine, bool seen) {
  auto chat = byId(chatId);
  if (!chat) return;
  ChatDto::Changes c;
  c.lastMessage = message;
  // A message from another user in a chat that is not on screen turns 2 unread into 3; an own one,
  // one already seen or one in the visible chat leaves 2.
  c.unread = mine || seen || _visibleChatId == chatId ? chat->unread : chat->unread + 1;
  // An own message moves the read mark up to itself, which onDelete() relies on when it decides
  // whether a deleted message was counted.
  if (mine) c.lastReadId = message.id;
  _replaceChat(chat->copyWith(c));
  _sortChats();
}

// Opens the record first, then either updates the message shown or adds a new one. The client
// passes messages and edits through one chain, so an edit does not overtake the message it
// changes.
QCoro::Task<void> ChatsModel::onMessage(MessageDto message, bool edit) {
  auto alive = _alive;
  auto opening = _decrypt(message);
  ChatMessagePtr opened = co_await std::move(opening);
  if (!*alive) co_return;
  const qint64 chatId = message.chatId;
  if (edit) {
    if (auto t = _existingThread(chatId)) {
      if (auto m = t->byId(message.id)) {
        // Only the author may change a message: another sender's edit is dropped, and so is
        // a version no newer than the one shown (a replayed older edit).
        if (m->senderId != message.senderId || m->clientId != message.clientId) co_return;
        if (m->editedAt && (!message.editedAt || *message.editedAt <= *m->editedAt)) co_return;
        m->content = opened->content;
        m->error = opened->error;
        m->editedAt = opened->editedAt;
        // Reactions are opened with the message key, so those shown for the former version go when
        // the key is replaced.
        m->key = opened->key;
        m->reactions.clear();
      }
    }
    // The chat list keeps its own copy of the last message and is checked apart from the thread,
    // which may not be open. An edit stamped 100 does not replace a version stamped 100.
    if (auto chat = byId(chatId); chat && chat->lastMessage && chat->lastMessage->id == message.id) {
      const auto& last = *chat->lastMessage;
      const bool newer = !last.editedAt || (message.editedAt && *message.editedAt > *last.editedAt);
      if (last.senderId == message.senderId && newer) {
        ChatDto::Changes c;
        c.lastMessage = message;
        _replaceChat(chat->copyWith(c));
        _previews.insert(chatId, _previewText(*opened));
      }
    }
    notify();
    co_return;
  }
  const bool mine = message.senderId == _ownId();
  const bool isNew = _insert(opened);
  // A chat not in the list is brought in by loading the whole list, its last message included, so
  // the steps below are left out.
  if (!byId(chatId)) {
    auto loading = load();
    co_await std::move(loading);
    co_return;
  }
  // The record of a call this device answered or declined.
  const bool seen = isNew && !mine && opened->content && opened->content->type() == QLatin1String("call") &&
                    _callsHandledHere.remove(chatId);
  // An own message counts even when _insert() matched it to the local copy, because the chat list
  // still needs the server's record. A repeat from another user must not raise the unread count
  // again.
  if (isNew || mine) _bumpChat(chatId, message, mine, seen);
  if (seen && _visibleChatId != chatId) {
    // Nothing else waits unread: the server counts the chat read up to the record too.
    if (auto chat = byId(chatId); chat && chat->unread == 0) spawn(_markRead(chatId, message.id), QStringLiteral("прочитано"));
  }
  if (isNew && !mine) emit incoming(opened);
  _previews.insert(chatId, _previewText(*opened));
  if (!mine) _typing.remove(chatId);
  if (_visibleChatId == chatId && !mine) spawn(markRead(chatId), QStringLiteral("прочитано"));
  notify();
}

// The _unlocking flag keeps a single pass running, however often encryption reports a change.
void ChatsModel::_onE2e() {
  if (!_client.e2e().ready() || _pending.empty() || _unlocking) return;
  _unlocking = true;
  spawn(_unlockPending(), QStringLiteral("дочитать сообщения"));
}

QCoro::Task<void> ChatsModel::_unlockPending() {
  auto alive = _alive;
  // The ids are copied because _decrypt() erases from _pending while the pass goes on; an id that
  // has gone by its turn is skipped below.
  std::vector<qint64> ids;
  for (const auto& [id, dto] : _pending) ids.push_back(id);
  bool changed = false;
  try {
    for (qint64 id : ids) {
      auto it = _pending.find(id);
      if (it == _pending.end()) continue;
      const MessageDto dto = it->second;
      auto opening = _decrypt(dto);
      ChatMessagePtr opened = co_await std::move(opening);
      if (!*alive) co_return;
      if (auto t = _existingThread(dto.chatId)) {
        if (auto m = t->byId(id)) {
          m->content = opened->content;
          m->error = opened->error;
          m->key = opened->key;
          // Reactions are replaced only when the message opened; otherwise the ones already shown
          // stay.
          if (opened->content) m->reactions = opened->reactions;
          changed = true;
        }
      }
      if (auto chat = byId(dto.chatId); chat && chat->lastMessage && chat->lastMessage->id == id) {
        _previews.insert(dto.chatId, _previewText(*opened));
        changed = true;
      }
    }
    if (changed) notify();
  } catch (const std::exception& e) {
    debugLog(QStringLiteral("дочитать сообщения"), errorText(e));
  }
  if (!*alive) co_return;
  // Cleared before _onE2e(), which returns at once while the flag is set. The new pass takes
  // records that joined _pending after the ids were copied.
  _unlocking = false;
  if (_client.e2e().ready() && !_pending.empty()) _onE2e();
}

QCoro::Task<void> ChatsModel::catchUp() {
  auto alive = _alive;
  // No thread is trimmed meanwhile: the marks below are kept by thread identity.
  ++_catchingUp;
  auto done = qScopeGuard([this, alive] {
    if (*alive) --_catchingUp;
  });
  // Where each thread stood before anything new could arrive: a message the new channel
  // brings during the waits below must not move the start past the ones it missed.
  std::map<qint64, std::pair<ChatThreadPtr, qint64>> marks;
  // With 40 as the last id, 41 to 45 missed and 46 arriving live during the waits, the request
  // still starts after 40 instead of after 46.
  for (const auto& [chatId, t] : _threads) {
    if (t->loaded) marks[chatId] = {t, t->lastServerId()};
  }
  // Read marks that did not get through go first, so that the list comes back with them.
  auto resending = _resendReads();
  co_await std::move(resending);
  if (!*alive) co_return;
  auto loading = load();
  co_await std::move(loading);
  if (!*alive) co_return;
  // The shared pointers are copied, since _threads may change while a chat is being caught up.
  std::vector<std::pair<qint64, ChatThreadPtr>> threads(_threads.begin(), _threads.end());
  for (auto& [chatId, t] : threads) {
    if (!t->loaded) continue;
    const auto mark = marks.find(chatId);
    // A thread opened or replaced during the waits has no mark of its own, so it starts from its
    // present last id.
    const bool known = mark != marks.end() && mark->second.first == t;
    auto chat = _catchUpChat(chatId, t, known ? mark->second.second : t->lastServerId());
    co_await std::move(chat);
    if (!*alive) co_return;
  }
  // What came meanwhile into the chat on screen is read, as a message in real time is.
  if (_visibleChatId) spawn(markRead(*_visibleChatId), QStringLiteral("прочитано"));
  notify();
}

// Asks page by page for messages after the given id. It stops when the model is gone or the chat's
// thread is no longer the one it began with.
QCoro::Task<void> ChatsModel::_catchUpChat(qint64 chatId, ChatThreadPtr t, qint64 after) {
  auto alive = _alive;
  for (;;) {
    Api& api = _api();
    auto request = api.get(QStringLiteral("/api/chats/%1/messages").arg(chatId),
                           QueryMap{{"after", QString::number(after)}, {"limit", QString::number(kCatchUpPage)}});
    const J reply = co_await std::move(request);
    if (!*alive || _existingThread(chatId) != t) co_return;
    qint64 highest = after;
    for (const J& item : reply.objList("messages")) {
      MessageDto dto = MessageDto::fromJson(item);
      auto opening = _decrypt(dto);
      ChatMessagePtr opened = co_await std::move(opening);
      if (!*alive || _existingThread(chatId) != t) co_return;
      // Messages that also came over the live channel are recognised here and not added twice.
      _insert(opened);
      highest = std::max(highest, dto.id);
    }
    // A page that brings no higher id ends the loop even if the server reports more; otherwise the
    // same request would repeat forever.
    if (!reply.boolean("hasMore", false) || highest == after) co_return;
    after = highest;
  }
}

}  // namespace pelk
