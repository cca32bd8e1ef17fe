// Chats model: sending and delivery of own messages.
#include <QUuid>

#include "crypto_error.h"
#include "errors.h"
#include "json.h"
#include "log.h"
#include "media/media_service.h"
#include "net/api.h"
#include "spawn.h"
#include "state/chats_model.h"
#include "state/client.h"
#include "state/e2e_model.h"
#include "state/mentions.h"
#include "state/users_model.h"

namespace pelk {

namespace {

// Raised when no encryption engine is there yet. Being an ApiError, its text reaches the user
// through failureText.
ApiError starting() {
  return ApiError(503, QStringLiteral("server_error"), QStringLiteral("Шифрование ещё запускается — подождите секунду"));
}

// The token is asked before the exception is looked at, so whatever error a cancelled transfer
// ends with still reads as a cancellation. The handlers run from specific to general, because the
// std::exception one would otherwise take the types it is a base of.
QString failureText(const std::exception_ptr& error, const Cancellation& cancel) {
  if (cancel && cancel->cancelled()) return QStringLiteral("Отправка отменена");
  try {
    std::rethrow_exception(error);
  } catch (const TransferCancelled&) {
    return QStringLiteral("Отправка отменена");
  } catch (const ApiError& e) {
    return e.message();
  } catch (const StateError& e) {
    return e.message();
  } catch (const std::exception& e) {
    return errorText(e);
  } catch (...) {
    return QStringLiteral("ошибка");
  }
}

}  // namespace

// Builds a message the server does not know yet: id 0, status sending, and a fresh random client
// id. Delivery passes that client id to the engine on each attempt, so a retry goes out under the
// same one.
ChatMessagePtr ChatsModel::_local(qint64 chatId, MessageContent content) {
  const QString clientId = QUuid::createUuid().toString(QUuid::WithoutBraces);
  auto m = std::make_shared<ChatMessage>(0, clientId, chatId, _ownId(), Clock::current().nowMs(), std::move(content),
                                         false, std::nullopt, MsgStatus::sending);
  return m;
}

// Shows the message in the thread and the chat list first, then waits for delivery. A failed
// delivery does not throw here, since _deliver catches it; callers read the outcome from the
// returned message's status and error.
QCoro::Task<ChatMessagePtr> ChatsModel::_send(qint64 chatId, MessageContent content) {
  ChatMessagePtr m = _local(chatId, content);
  ChatThreadPtr t = _threadPtr(chatId);
  t->add(m);
  _previews.insert(chatId, content.previewFor(true));
  notify();
  auto delivery = _deliver(m);
  co_await std::move(delivery);
  co_return m;
}

// Text that is only whitespace sends nothing and leaves no message in the thread.
QCoro::Task<void> ChatsModel::sendText(qint64 chatId, QString text, std::optional<qint64> replyTo) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) co_return;
  auto sending = _send(chatId, MessageContent::text(trimmed, replyTo));
  co_await std::move(sending);
}

QCoro::Task<ChatMessagePtr> ChatsModel::sendMedia(qint64 chatId, MediaArgs args) {
  // Exactly one of the two must be set: both or neither compares equal and throws, before any
  // message is created.
  if (args.bytes.has_value() == args.source.has_value()) {
    throw std::invalid_argument("Provide bytes or a file source");
  }
  // No id is set on this reference. An empty id is what _deliver and _uploadIfNeeded take to mean
  // that the file still has to be uploaded.
  MediaRef ref;
  ref.size = args.source ? args.source->size : args.bytes->size();
  ref.mime = args.mime;
  ref.name = args.name;
  ref.w = args.width;
  ref.h = args.height;
  ref.dur = args.duration;
  ref.thumb = args.thumb;
  ref.wave = args.wave;
  // Anything but a JSON object is replaced by an empty one, so that keys can be set on it. A
  // "media" entry given by the caller is overwritten.
  Json extra = args.extra.is_object() ? args.extra : Json::object();
  extra["media"] = ref.toJson();
  ChatMessagePtr m = _local(chatId, MessageContent(args.kind, args.caption.trimmed(), args.replyTo, extra));
  // The data has to be on the message before _deliver runs, as _uploadIfNeeded reads it from
  // there. It stays there when the upload fails, which is what lets retry work.
  m->pendingBytes = args.bytes;
  m->source = args.source;
  m->sourcePath = args.sourcePath;
  m->progress = 0;
  _threadPtr(chatId)->add(m);
  _previews.insert(chatId, m->content->previewFor(true));
  notify();
  auto delivery = _deliver(m);
  co_await std::move(delivery);
  co_return m;
}

QCoro::Task<void> ChatsModel::sendSticker(qint64 chatId, Json media, std::optional<qint64> replyTo) {
  const MessageContent content(QStringLiteral("sticker"), QString(), replyTo, Json{{"media", media}});
  const auto ref = content.media();
  // A shared copy of the flag outlives the model, so it can still be read after the wait, before
  // _client is touched.
  auto alive = _alive;
  auto sending = _send(chatId, content);
  co_await std::move(sending);
  if (!*alive || !ref) co_return;
  if (StickersPort* stickers = _client.stickers()) {
    auto marking = stickers->used(ref->id);
    co_await std::move(marking);
  }
}

QCoro::Task<ChatMessagePtr> ChatsModel::sendSystem(qint64 chatId, QString text) {
  auto sending = _send(chatId, MessageContent(QStringLiteral("system"), text));
  co_return co_await std::move(sending);
}

QCoro::Task<ChatMessagePtr> ChatsModel::sendWallpaper(qint64 chatId, Json wallpaper, std::optional<QByteArray> bytes,
                                                      QString mime) {
  auto sending = _sendLook(chatId, QStringLiteral("wallpaper"), QStringLiteral("Новый фон чата"),
                           Json{{"wp", wallpaper}}, std::move(bytes), mime);
  co_return co_await std::move(sending);
}

QCoro::Task<ChatMessagePtr> ChatsModel::sendTheme(qint64 chatId, Json theme, std::optional<QByteArray> bytes,
                                                  QString mime, QString name) {
  auto sending = _sendLook(chatId, QStringLiteral("theme"), QStringLiteral("Тема «") + name + QStringLiteral("»"),
                           Json{{"theme", theme}}, std::move(bytes), mime);
  co_return co_await std::move(sending);
}

// With a picture, sendMedia adds its "media" entry beside the one already in extra, so a wallpaper
// message then carries both "wp" and "media".
QCoro::Task<ChatMessagePtr> ChatsModel::_sendLook(qint64 chatId, QString kind, QString caption, Json extra,
                                                  std::optional<QByteArray> bytes, QString mime) {
  if (!bytes) {
    auto sending = _send(chatId, MessageContent(kind, caption, std::nullopt, extra));
    co_return co_await std::move(sending);
  }
  MediaArgs args;
  args.bytes = std::move(bytes);
  args.mime = mime;
  args.kind = kind;
  args.caption = caption;
  args.extra = extra;
  auto sending = sendMedia(chatId, std::move(args));
  co_return co_await std::move(sending);
}

QCoro::Task<ChatMessagePtr> ChatsModel::sendP2p(qint64 chatId, Json offer, std::optional<qint64> replyTo) {
  auto sending = _send(chatId, MessageContent(QStringLiteral("p2p"), QString(), replyTo, Json{{"p2p", offer}}));
  co_return co_await std::move(sending);
}

QCoro::Task<ChatMessagePtr> ChatsModel::sendCallRecord(qint64 chatId, qint64 seconds, QString status, bool video,
                                                       bool callee) {
  CallInfo call;
  call.video = video;
  call.status = status;
  call.dur = seconds;
  call.callee = callee;
  auto sending =
      _send(chatId, MessageContent(QStringLiteral("call"), QString(), std::nullopt, Json{{"call", call.toJson()}}));
  co_return co_await std::move(sending);
}

// Runs the same message object through delivery again. Media that got its id in an earlier attempt
// is not uploaded twice, and a message already sent or still in delivery is left alone.
QCoro::Task<void> ChatsModel::retry(ChatMessagePtr message) {
  auto delivery = _deliver(message);
  co_await std::move(delivery);
}

// Only a message whose media is still to be uploaded has a token; _deliverSteps drops it once the
// upload is over, and from then on this call only refreshes the view. The status is not changed
// here: the running delivery ends with an error and marks the message failed.
void ChatsModel::cancelUpload(const ChatMessagePtr& message) {
  if (message->cancel && message->cancel->canCancel()) message->cancel->cancel();
  notify();
}

// Takes the message out of the local thread only. A chat whose thread is not loaded is not given
// one for this.
void ChatsModel::discardFailed(const ChatMessagePtr& message) {
  if (auto t = _existingThread(message->chatId)) t->remove(message);
  notify();
}

// Wraps one delivery attempt: it claims the message, runs _deliverSteps and turns any exception
// into the message's status and error, so awaiting it does not throw a delivery failure.
QCoro::Task<void> ChatsModel::_deliver(ChatMessagePtr message) {
  if ((message->id != 0 && message->status == MsgStatus::sent) || _delivering.contains(message.get())) co_return;
  // The entry keeps the message alive while its raw pointer serves as the key, and it turns away a
  // second delivery of the same message until this one ends.
  _delivering.insert(message.get(), message);
  auto alive = _alive;
  const auto media = message->content ? message->content->media() : std::nullopt;
  message->cancel = media && media->id.isEmpty() ? std::make_shared<TransferCancellation>() : nullptr;
  // Kept separately because _deliverSteps clears message->cancel after the upload, while
  // failureText still needs the token.
  const Cancellation cancel = message->cancel;
  message->status = MsgStatus::sending;
  message->error.reset();
  notify();
  // Lives in this coroutine's frame, which waits for _deliverSteps to end, so the pointer handed
  // over stays valid throughout.
  bool accepted = false;
  std::exception_ptr failure;
  try {
    auto steps = _deliverSteps(message, &accepted);
    co_await std::move(steps);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive) co_return;
  if (failure) {
    if (accepted) {
      // The server has the message: a retry would post it again.
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        debugLog(QStringLiteral("после отправки"), errorText(e));
      } catch (...) {
      }
    } else {
      message->status = MsgStatus::failed;
      message->error = failureText(failure, cancel);
    }
  }
  // Needed after a failure too, since _deliverSteps may have thrown before its own clean-up.
  // Removing the entry below is what lets a later retry in.
  message->cancel = nullptr;
  message->progress.reset();
  message->upload.reset();
  _delivering.remove(message.get());
  notify();
}

QCoro::Task<void> ChatsModel::_deliverSteps(ChatMessagePtr message, bool* accepted) {
  auto alive = _alive;
  const qint64 chatId = message->chatId;
  // Only a chat with a peer is checked, and before the upload, so a large file is not transferred
  // when the other side has no device to decrypt it.
  if (auto chat = byId(chatId); chat && chat->peer) {
    auto engine = _client.e2e().enginePtr();
    if (!engine) throw starting();
    const UserPublic peer = *chat->peer;
    auto check = engine->reachable(chatId, peer.id);
    if (!co_await std::move(check)) {
      throw ApiError(409, QStringLiteral("devices"),
                     _client.users().visible(peer).displayName +
                         QStringLiteral(" ещё не открыл(а) Pelk с новым шифрованием — сообщение некому "
                                        "расшифровать. Отправьте позже"));
    }
    if (!*alive) co_return;
  }
  const Cancellation cancel = message->cancel;
  auto upload = _uploadIfNeeded(message, cancel);
  co_await std::move(upload);
  // The last point where a cancellation counts: one that came in as the upload finished stops the
  // message here. After this the token is dropped.
  if (cancel) cancel->check();
  message->cancel = nullptr;
  message->progress.reset();
  message->upload.reset();
  auto mentioning = _mentionIds(chatId, message->content ? message->content->text() : QString());
  std::vector<qint64> mentions = co_await std::move(mentioning);
  // Fetched anew rather than kept from the check above, because the engine may have changed during
  // the upload and the look-ups.
  auto engine = _client.e2e().enginePtr();
  if (!engine) throw starting();
  // Serialized only now, since _uploadIfNeeded replaces the content with one that holds the
  // uploaded media's reference.
  const QByteArray bytes = message->content ? message->content->toBytes() : QByteArray();
  auto sending = engine->send(chatId, message->clientId, mentions, bytes);
  MessageDto stored = co_await std::move(sending);
  if (!*alive) co_return;
  // Accepted by the server: the message is sent whatever happens below.
  *accepted = true;
  // A loaded thread has to change the id itself to keep its order and look-ups right. Without a
  // thread there is nothing to reorder, so the field is set directly.
  if (auto t = _existingThread(chatId)) {
    t->setServerId(message, stored.id);
  } else {
    message->id = stored.id;
  }
  message->createdAt = stored.createdAt;
  message->status = MsgStatus::sent;
  // Released only after acceptance, so a send that fails after the upload still has the bytes.
  message->pendingBytes.reset();
  _bumpChat(chatId, stored, true);
  // An error from here on is only logged by _deliver, because accepted is already true; the
  // message stays sent, without this key being set.
  auto current = _client.e2e().enginePtr();
  if (!current) throw starting();
  auto keying = current->messageKey(stored);
  message->key = co_await std::move(keying);
}

// Does nothing for a message without media or with media that already has an id, such as one
// retried after its upload succeeded.
QCoro::Task<void> ChatsModel::_uploadIfNeeded(ChatMessagePtr message, Cancellation cancel) {
  if (cancel) cancel->check();
  const auto media = message->content ? message->content->media() : std::nullopt;
  if (!media || !media->id.isEmpty()) co_return;
  // Bytes from the threshold up are wrapped as a source and take the uploadSource path: 33554432
  // bytes go that way, 33554431 go through upload.
  if (!message->source && message->pendingBytes && message->pendingBytes->size() >= kSourceThreshold) {
    const QByteArray bytes = *message->pendingBytes;
    FileSource s;
    s.size = bytes.size();
    // The lambda holds its own reference to the shared byte data. mid() cuts a read at the end:
    // with 1000 bytes, offset 900 and length 200 give 100 bytes.
    s.read = [bytes](qint64 offset, qint64 length) -> QCoro::Task<QByteArray> { co_return bytes.mid(offset, length); };
    message->source = s;
  }
  if (!message->source && !message->pendingBytes) co_return;
  if (!_media) throw StateError(QStringLiteral("Нет соединения с сервером"));
  auto alive = _alive;
  MediaRef uploaded;
  if (message->source) {
    UploadSource src;
    src.size = message->source->size;
    src.read = message->source->read;
    auto task = _media->uploadSource(
        message->chatId, *media, src, cancel,
        [this, alive, message, cancel](UploadProgress p) {
          // Progress reported after a cancellation is dropped, so it cannot put stale figures back
          // on the message.
          if (!*alive || (cancel && cancel->cancelled())) return;
          message->upload = p;
          message->progress = p.fraction();
          notify();
        },
        message->sourcePath);
    uploaded = co_await std::move(task);
  } else {
    const MediaService::Hints hints = MediaService::Hints::of(*media);
    const QByteArray bytes = *message->pendingBytes;
    auto task = _media->upload(
        message->chatId, bytes, cancel,
        [alive, message](double f) {
          // Stores the fraction without a redraw; the callback below is the one that notifies.
          if (*alive) message->progress = f;
        },
        [this, alive, message](UploadProgress p) {
          if (!*alive) return;
          message->upload = p;
          notify();
        },
        hints);
    uploaded = co_await std::move(task);
    if (*alive && message->sourcePath) {
      // The local file the bytes came from is the saved copy of the new media.
      auto saved = _media->downloads();
      // Not awaited, so the message goes out without waiting for the copy to be recorded.
      spawn(saved->rememberSource(uploaded.id, *message->sourcePath, bytes), QStringLiteral("сохранённая копия"));
    }
  }
  message->source.reset();
  // Only the "media" entry is exchanged; type, text, reply and the other extra entries carry over.
  // With the id now in the content, a retry skips the upload.
  Json extra = message->content->extra();
  extra["media"] = uploaded.toJson();
  message->content = MessageContent(message->content->type(), message->content->text(), message->content->reply(), extra);
}

// Resolves the usernames in the text to ids of chat members, in order of first mention.
QCoro::Task<std::vector<qint64>> ChatsModel::_mentionIds(qint64 chatId, QString text) {
  std::vector<qint64> ids;
  QStringList names = mentionUsernames(text);
  // Bounds the look-ups made before sending: of 20 names, the first 16 are tried.
  if (names.size() > 16) names = names.mid(0, 16);
  auto chat = byId(chatId);
  if (names.isEmpty() || !chat) co_return ids;
  std::vector<qint64> members = chat->memberIds;
  // The peer is added so that a mention in a direct chat passes the member test even if memberIds
  // lacks them.
  if (chat->peer) members.push_back(chat->peer->id);
  const qint64 own = _ownId();
  // A failed look-up ends the loop but not the delivery: the ids found so far are returned and the
  // message is still sent.
  try {
    for (const QString& name : names) {
      auto lookup = _client.users().byUsername(name);
      auto user = co_await std::move(lookup);
      // Unknown names, the sender, outsiders and repeats are skipped. With own id 7 and members 7
      // and 9, names resolving to 7, 9, 12 and 9 give just 9.
      if (!user || user->id == own) continue;
      if (std::find(members.begin(), members.end(), user->id) == members.end()) continue;
      if (std::find(ids.begin(), ids.end(), user->id) != ids.end()) continue;
      ids.push_back(user->id);
    }
  } catch (...) {
  }
  co_return ids;
}

}  // namespace pelk
