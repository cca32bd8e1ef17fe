// Chats model: reactions, edits, deletion, read marks, typing and drafts.
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <qcoro/qcorosignal.h>

#include "awaitables.h"
#include "e2e_engine.h"
#include "errors.h"
#include "json.h"
#include "log.h"
#include "media/media_service.h"
#include "net/api.h"
#include "net/realtime.h"
#include "spawn.h"
#include "state/chats_model.h"
#include "state/client.h"
#include "state/e2e_model.h"

namespace pelk {

namespace {

QString messagePath(qint64 chatId, qint64 id) { return QStringLiteral("/api/chats/%1/messages/%2").arg(chatId).arg(id); }

}  // namespace

QCoro::Task<void> ChatsModel::react(ChatMessagePtr message, QString emoji) {
  if (message->id == 0 || message->deleted) co_return;
  const qint64 id = message->id;
  // _reactSeq counts own reactions to the message and does not go down here; _reactInFlight counts
  // those still unanswered. onReaction() needs both to tell a late echo from a newer choice.
  _reactSeq[id] += 1;
  _reactInFlight[id] += 1;
  auto alive = _alive;
  std::exception_ptr failure;
  try {
    auto reacting = _react(message, emoji);
    co_await std::move(reacting);
  } catch (...) {
    failure = std::current_exception();
  }
  // The error is held back until the counter is lowered. The entry is removed at zero, because
  // onReaction() tests whether it exists and not its value.
  if (*alive && --_reactInFlight[id] <= 0) _reactInFlight.remove(id);
  if (failure) std::rethrow_exception(failure);
}

// Shows the change at once and then sends it. If the request fails, the former reaction is put
// back and the error passed on.
QCoro::Task<void> ChatsModel::_react(ChatMessagePtr message, std::optional<QString> emoji) {
  const qint64 own = _ownId();
  const std::optional<MessageReaction> previous =
      message->reactions.contains(own) ? std::optional(message->reactions.value(own)) : std::nullopt;
  // Choosing the emoji already set takes it off: with 👍 in place a second 👍 becomes a removal,
  // while ❤ replaces it.
  if (previous && emoji && previous->emoji == *emoji) emoji.reset();
  if (emoji) {
    message->reactions.insert(own, MessageReaction{Clock::current().nowMs(), *emoji});
  } else {
    message->reactions.remove(own);
  }
  notify();
  auto alive = _alive;
  try {
    Api& api = _api();
    const QString path = messagePath(message->chatId, message->id) + QStringLiteral("/reaction");
    if (!emoji) {
      auto request = api.del(path);
      co_await std::move(request);
    } else {
      // Thrown inside the try block, so the reaction already shown is rolled back below like any
      // other failure.
      if (!message->key) {
        throw ApiError(403, QStringLiteral("no_key"),
                       QStringLiteral("Это сообщение здесь не прочитать — и реакцию не поставить"));
      }
      const QByteArray envelope = E2eEngine::sealReaction(*message->key, own, *emoji);
      auto request = api.put(path, Json{{"envelope", ss(b64e(envelope))}});
      co_await std::move(request);
    }
  } catch (...) {
    if (*alive) {
      if (previous) {
        message->reactions.insert(own, *previous);
      } else {
        message->reactions.remove(own);
      }
      notify();
    }
    throw;
  }
}

QCoro::Task<void> ChatsModel::onReaction(qint64 chatId, qint64 messageId, qint64 userId,
                                         std::optional<ReactionDto> reaction) {
  const bool own = userId == _ownId();
  // Noted before the wait below, to detect an own reaction made meanwhile.
  const int seq = _reactSeq.value(messageId);
  // While an own request is unanswered the local state is ahead of the server's echo, so the echo
  // is dropped.
  if (own && _reactInFlight.contains(messageId)) co_return;
  auto t = _existingThread(chatId);
  ChatMessagePtr m = t ? t->byId(messageId) : nullptr;
  if (!m) co_return;
  if (!reaction) {
    m->reactions.remove(userId);
  } else {
    auto alive = _alive;
    auto opening = _openReaction(m, *reaction);
    auto emoji = co_await std::move(opening);
    if (!*alive || !emoji) co_return;
    // Checked again because opening is a wait: if the sequence was 3 at the start and is 4 now,
    // the user has chosen again and this emoji is outdated, even when that request has already
    // ended.
    if (own && (_reactInFlight.contains(messageId) || _reactSeq.value(messageId) != seq)) co_return;
    m->reactions.insert(userId, MessageReaction{reaction->at, *emoji});
  }
  notify();
}

// The message on screen changes only after the edit and the key lookup have succeeded; an
// exception before that leaves it as it was.
QCoro::Task<void> ChatsModel::editText(ChatMessagePtr message, QString text) {
  const MessageContent old = message->content.value_or(MessageContent::text(QString()));
  // Type, reply and extra data are carried over, so editing the caption of a photo keeps its media
  // reference.
  MessageContent content(old.type(), text.trimmed(), old.reply(), old.extra());
  MessageDto dto;
  dto.id = message->id;
  dto.chatId = message->chatId;
  dto.senderId = message->senderId;
  dto.clientId = message->clientId;
  dto.createdAt = message->createdAt;
  auto alive = _alive;
  auto mentioning = _mentionIds(message->chatId, content.text());
  std::vector<qint64> mentions = co_await std::move(mentioning);
  auto engine = _client.e2e().enginePtr();
  if (!engine) {
    throw ApiError(503, QStringLiteral("server_error"), QStringLiteral("Шифрование ещё запускается — подождите секунду"));
  }
  auto editing = engine->edit(mentions, dto, content.toBytes());
  MessageDto stored = co_await std::move(editing);
  auto keying = engine->messageKey(stored);
  std::optional<QByteArray> key = co_await std::move(keying);
  if (!*alive) co_return;
  message->content = content;
  message->key = key;
  message->reactions.clear();
  // The server's edit time is preferred, because onMessage() compares it with the time of later
  // edits; the local clock stands in when there is none.
  message->editedAt = stored.editedAt.value_or(Clock::current().nowMs());
  notify();
}

void ChatsModel::_forgetMedia(const ChatMessage& message) {
  if (!_media || !message.content) return;
  if (message.content->type() == QLatin1String("sticker")) return;  // shared with the sticker collection
  auto media = message.content->media();
  if (media && !media->id.isEmpty()) spawn(_media->forget(media->id), QStringLiteral("медиа"));
}

// Runs in a fixed order: the delivery ends, the message is deleted on the server, then its file,
// and last it vanishes here. If the server refuses the deletion, the error leaves before anything
// vanishes.
QCoro::Task<void> ChatsModel::deleteMessage(ChatMessagePtr message) {
  auto alive = _alive;
  // A message still going out would reach the peer after a local-only deletion: its delivery
  // ends first (an upload still running is cancelled), then it is deleted on the server, or
  // dropped here when it never went out.
  if (message->id == 0 && _delivering.contains(message.get())) {
    cancelUpload(message);
    auto ended = Completion::make();
    // The slot has to disconnect itself, but its connection is known only after connect() returns,
    // so both share a holder filled in afterwards.
    auto link = std::make_shared<QMetaObject::Connection>();
    *link = connect(this, &ChatsModel::changed, this, [this, message, ended, link] {
      // changed() is emitted for other reasons too, so the slot waits until this very message has
      // left _delivering.
      if (_delivering.contains(message.get())) return;
      disconnect(*link);
      ended->complete();
    });
    auto waiting = ended->wait();
    co_await waiting;
    if (!*alive) co_return;
  }
  // Tested anew and not as an else branch: a message that began with id 0 may have got one while
  // its delivery ended, and then it must be deleted on the server as well.
  if (message->id != 0) {
    Api& api = _api();
    auto request = api.del(messagePath(message->chatId, message->id));
    co_await std::move(request);
    if (!*alive) co_return;
  }
  // Stickers point at media the sticker collection and other messages share: never deleted.
  const bool ownUpload = message->content && message->content->type() != QLatin1String("sticker");
  const auto media = ownUpload ? message->content->media() : std::nullopt;
  if (media && !media->id.isEmpty()) {
    // The message itself is already deleted by now, so a failure to remove its file is ignored and
    // must not keep it on screen.
    try {
      if (_media) {
        auto forgetting = _media->forget(media->id);
        co_await std::move(forgetting);
      }
      if (!*alive) co_return;
      Api& api = _api();
      auto request = api.del(QStringLiteral("/api/media/") + media->id);
      co_await std::move(request);
    } catch (...) {
    }
    if (!*alive) co_return;
  }
  _vanish(message);
}

// Works in two steps: the message is marked at once so the view can fade it out, then emptied and
// removed from its thread after vanishDelay.
void ChatsModel::_vanish(const ChatMessagePtr& message) {
  // An own deletion can arrive here twice, from deleteMessage() and from the server's notice; the
  // second call must not start another timer.
  if (message->vanishing) return;
  message->deleted = true;
  message->vanishing = true;
  notify();
  auto alive = _alive;
  // The timer owns the callback and the callback owns the timer, which keeps both alive until it
  // fires. timer.reset() inside breaks that circle.
  auto timer = std::make_shared<ClockTimer>();
  timer->start(vanishDelay, [this, alive, message, timer]() mutable {
    auto keep = timer;  // lives until this call ends
    timer.reset();
    if (!*alive) return;
    message->content.reset();
    if (auto t = _existingThread(message->chatId)) t->removeDeleted(message);
    notify();
  });
}

void ChatsModel::onDelete(qint64 chatId, qint64 messageId) {
  const auto chat = byId(chatId);
  // Whether the unread count holds the message: another user's, past the read mark and not
  // deleted before. Its sender is known from the thread or the last message; a message known
  // to neither is past the mark only when another user sent it, since own messages move the
  // mark. Each message is taken off once.
  std::optional<bool> counted;
  if (auto t = _existingThread(chatId)) {
    // Collected first, because _vanish() notifies listeners, and the walk over t->messages should
    // be finished by then.
    std::vector<ChatMessagePtr> hits;
    for (const auto& m : t->messages) {
      if (m->id == messageId) hits.push_back(m);
    }
    for (const auto& m : hits) {
      // Read before _vanish() sets the deleted flag, otherwise the message would look as if it had
      // been deleted earlier.
      if (!counted) counted = !m->deleted && m->senderId != _ownId();
      _forgetMedia(*m);
      _vanish(m);
    }
  }
  const bool last = chat && chat->lastMessage && chat->lastMessage->id == messageId;
  if (last && !counted) counted = !chat->lastMessage->deleted && chat->lastMessage->senderId != _ownId();
  const std::pair key{chatId, messageId};
  // With 3 unread and the read mark at 100, deleting message 105 of another user leaves 2. A
  // repeated notice finds the key in _uncounted and changes nothing, nor does deleting message 95.
  if (chat && counted.value_or(true) && !_uncounted.contains(key) && chat->unread > 0 && messageId > chat->lastReadId) {
    ChatDto::Changes c;
    c.unread = chat->unread - 1;
    _replaceChat(chat->copyWith(c));
    _uncounted.insert(key);
  }
  if (last) _previews.insert(chatId, QStringLiteral("Сообщение удалено"));
  notify();
}

QCoro::Task<void> ChatsModel::markRead(qint64 chatId) {
  auto t = _existingThread(chatId);
  // With no thread the mark is 0: the unread count is still cleared, while _markRead() keeps the
  // higher mark it has.
  auto marking = _markRead(chatId, t ? t->lastServerId() : 0);
  co_await marking;
}

void ChatsModel::setCallHandledHere(qint64 chatId, bool handled) {
  if (handled) _callsHandledHere.insert(chatId);
  else _callsHandledHere.remove(chatId);
}

// The count and mark change here first and the request follows, so the list reacts without waiting
// for the server.
QCoro::Task<void> ChatsModel::_markRead(qint64 chatId, qint64 upTo) {
  auto chat = byId(chatId);
  if (!chat) co_return;
  if (chat->lastReadId >= upTo && chat->unread == 0) co_return;
  ChatDto::Changes c;
  c.unread = 0;
  // Marks only move forward: a mark of 120 with upTo 0 stays 120.
  c.lastReadId = std::max(chat->lastReadId, upTo);
  _replaceChat(chat->copyWith(c));
  // The highest mark is also kept apart from the chat, so that _withOwnRead() can correct a server
  // copy that is behind it.
  qint64& mark = _readMarks[chatId];
  mark = std::max(mark, upTo);
  notify();
  auto sending = _sendRead(chatId, upTo);
  co_await std::move(sending);
}

QCoro::Task<void> ChatsModel::_sendRead(qint64 chatId, qint64 upTo) {
  auto alive = _alive;
  const qint64 generation = _client.generation();
  // Tells whether the mark has to be sent again: a status of 0 or 503 sets it, a 403 does not.
  bool owed = false;
  try {
    Api& api = _api();
    auto request = api.post(QStringLiteral("/api/chats/%1/read").arg(chatId), Json{{"upTo", upTo}});
    co_await std::move(request);
  } catch (const ApiError& e) {
    // A refusal is final; a mark that did not get through goes again with the connection.
    owed = e.status() < 400 || e.status() >= 500;
  } catch (...) {
    owed = true;
  }
  // After a change of account the mark belongs to the former one and must not enter the new one's
  // queue.
  if (!*alive || _client.generation() != generation) co_return;
  auto it = _unsentReads.find(chatId);
  if (owed) {
    // One mark per chat is enough, the highest, since it covers the lower ones.
    if (it == _unsentReads.end() || *it < upTo) _unsentReads.insert(chatId, upTo);
  } else if (it != _unsentReads.end() && *it <= upTo) {
    // A success settles a kept mark that is not above it: sending 60 clears a kept 50 but leaves a
    // kept 70.
    _unsentReads.erase(it);
  }
}

QCoro::Task<void> ChatsModel::_resendReads() {
  auto alive = _alive;
  const qint64 generation = _client.generation();
  // A copy is walked because _sendRead() adds to and erases from _unsentReads during the loop.
  const QHash<qint64, qint64> owed = _unsentReads;
  for (auto it = owed.begin(); it != owed.end(); ++it) {
    if (!byId(it.key())) continue;
    auto sending = _sendRead(it.key(), it.value());
    co_await std::move(sending);
    if (!*alive || _client.generation() != generation) co_return;
  }
}

// With an own mark of 120 and a server copy at 110, the mark becomes 120. The unread count becomes
// 0 if the last message is 118 but stays as the server gave it if that is 125, since something
// newer is unread.
ChatDto ChatsModel::_withOwnRead(ChatDto chat) const {
  const auto mark = _readMarks.find(chat.id);
  if (mark == _readMarks.end() || chat.lastReadId >= *mark) return chat;
  ChatDto::Changes c;
  c.lastReadId = *mark;
  if (!chat.lastMessage || chat.lastMessage->id <= *mark) c.unread = 0;
  return chat.copyWith(c);
}

void ChatsModel::onRead(qint64 chatId, qint64 userId, qint64 upTo) {
  auto chat = byId(chatId);
  if (!chat) return;
  ChatDto::Changes c;
  if (userId == _ownId()) {
    c.unread = 0;
    c.lastReadId = std::max(chat->lastReadId, upTo);
  } else if (chat->peerLastReadId < upTo) {
    c.peerLastReadId = upTo;
  }
  _replaceChat(chat->copyWith(c));
  notify();
}

void ChatsModel::sendTyping(qint64 chatId) {
  const qint64 now = Clock::current().nowMs();
  // While the user keeps typing, a chat sends one notice per kTypingSendMs at most.
  if (auto it = _typingSent.find(chatId); it != _typingSent.end() && now - *it < kTypingSendMs) return;
  _typingSent.insert(chatId, now);
  if (Realtime* rt = _client.realtime()) rt->send(Json{{"t", "typing"}, {"chatId", chatId}, {"kind", "text"}});
}

void ChatsModel::onTyping(qint64 chatId, qint64 userId, QString kind) {
  if (kind == QLatin1String("cancel")) {
    _typing.remove(chatId);
  } else {
    // There is one entry per chat, so a later typist replaces the earlier one, and each notice
    // extends the time it is shown.
    _typing.insert(chatId, TypingInfo{userId, kind, Clock::current().nowMs() + kTypingShowMs});
    if (!_typingSweep.active()) _typingSweep.startRepeating(kTypingSweepMs, [this] { _sweepTyping(); });
  }
  notify();
}

// Removes entries that have run out and stops its own timer once none are left; onTyping() starts
// it again.
void ChatsModel::_sweepTyping() {
  const qint64 now = Clock::current().nowMs();
  bool removed = false;
  for (auto it = _typing.begin(); it != _typing.end();) {
    if (it->until <= now) {
      it = _typing.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  if (removed) notify();
  if (_typing.isEmpty()) _typingSweep.stop();
}

std::optional<TypingInfo> ChatsModel::typingIn(qint64 chatId) const {
  auto it = _typing.find(chatId);
  // The sweep runs at intervals, so an entry may have run out before it is removed; the time is
  // checked here as well.
  if (it == _typing.end() || it->until <= Clock::current().nowMs()) return std::nullopt;
  return *it;
}

std::optional<QString> ChatsModel::draft(qint64 chatId) const {
  auto it = _drafts.find(chatId);
  if (it == _drafts.end()) return std::nullopt;
  return *it;
}

void ChatsModel::setDraft(qint64 chatId, QString text, bool notifyLater) {
  if (!_client.me()) return;
  const std::optional<QString> before = draft(chatId);
  // Text of spaces alone counts as no draft, but a real draft is stored untrimmed.
  if (text.trimmed().isEmpty()) {
    _drafts.remove(chatId);
  } else {
    _drafts.insert(chatId, text);
  }
  // Setting the same text again starts no save.
  if (draft(chatId) != before) _draftTimer.start(kDraftSaveMs, [this] { _saveDrafts(); });
  if (notifyLater) {
    auto alive = _alive;
    // Put off to the next turn of the event loop, so listeners are not called from inside the
    // caller's own update.
    QTimer::singleShot(0, this, [this, alive] {
      if (*alive) notify();
    });
  }
}

void ChatsModel::_saveDrafts() {
  // With no drafts left the preference itself is cleared, instead of storing an empty object.
  if (_drafts.isEmpty()) {
    spawn(_client.prefs().setDrafts(std::nullopt), QStringLiteral("черновики"));
    return;
  }
  Json doc = Json::object();
  // JSON object keys are text, so the chat id is written in decimal; _readDrafts() turns it back
  // into a number.
  for (auto it = _drafts.begin(); it != _drafts.end(); ++it) doc[std::to_string(it.key())] = ss(it.value());
  spawn(_client.prefs().setDrafts(qs(doc.dump())), QStringLiteral("черновики"));
}

void ChatsModel::_readDrafts() {
  const auto saved = _client.prefs().drafts();
  if (!saved) return;
  try {
    const Json doc = Json::parse(ss(*saved));
    if (!doc.is_object()) return;
    for (const auto& [k, v] : doc.items()) {
      bool ok = false;
      const qint64 id = qs(k).toLongLong(&ok);
      // One entry with a bad key or a value that is not text is skipped, and the others are still
      // read.
      if (!ok || !v.is_string()) continue;
      _drafts.insert(id, qs(v.get<std::string>()));
    }
  } catch (...) {
    // An exception halfway would leave part of the drafts, so they are dropped together.
    _drafts.clear();
  }
}

}  // namespace pelk
