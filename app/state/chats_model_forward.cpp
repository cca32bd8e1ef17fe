// Chats model: forwarding a delivered message into another chat.
#include <QPointer>

#include "errors.h"
#include "json.h"
#include "media/media_service.h"
#include "net/api.h"
#include "state/chats_model.h"
#include "state/client.h"
#include "state/message_actions.h"
#include "state/users_model.h"

namespace pelk {

namespace {

// The server could not copy the file: an older server without the copy, or the file is
// kept only on the sender's devices.
bool copyUnsupported(const ApiError& e) {
  return ((e.status() == 404 || e.status() == 405) && e.code() == QLatin1String("server_error")) ||
         e.code() == QLatin1String("media_offline");
}

// Whether a group's policy lets members who do not manage it post this kind.
bool policyAllows(const GroupPolicy& policy, const QString& kind) {
  // Photo and video share one switch: with policy.photos off, a "video" is refused too. A kind
  // that none of these tests names, such as "text", falls through to true.
  if (kind == QLatin1String("photo") || kind == QLatin1String("video")) return policy.photos;
  if (kind == QLatin1String("voice")) return policy.voice;
  if (kind == QLatin1String("circle")) return policy.circles;
  if (kind == QLatin1String("sticker")) return policy.stickers;
  return true;
}

StateError gone() { return StateError(QStringLiteral("Чат больше недоступен")); }

}  // namespace

// A snapshot to compare after a wait: the client generation plus the own profile as JSON text, so
// a change in any serialized profile field counts as another origin. With nobody signed in the
// text is empty.
ChatsModel::ForwardOrigin ChatsModel::_forwardOrigin() const {
  return ForwardOrigin{_client.generation(), _client.me() ? _client.me()->toJson().dump() : std::string()};
}

// Throws unless the forward may still go ahead. forward() calls it at the start and again after
// its waits, because the account, the chat or the group policy may have changed while it was
// suspended.
void ChatsModel::_checkTarget(qint64 chatId, const QString& kind, const ForwardOrigin& origin) const {
  const ForwardOrigin now = _forwardOrigin();
  if (now.generation != origin.generation || now.profile != origin.profile || !canSend(chatId)) throw gone();
  // The dereference relies on canSend() above having refused a chat that is not in the list.
  const ChatDto chat = *byId(chatId);
  if (!chat.canPost()) throw StateError(QStringLiteral("В этот чат сейчас нельзя писать"));
  if (chat.isGroup() && !chat.iCanManage() && !policyAllows(chat.policy, kind)) {
    throw StateError(QStringLiteral("Этот вид сообщений выключен в группе"));
  }
}

// Text is sent at once. Media is first copied on the server for the target chat; when the server
// cannot do that, the file is fetched and uploaded again.
QCoro::Task<ChatMessagePtr> ChatsModel::forward(ChatMessagePtr message, qint64 chatId, bool hideAuthor) {
  if (!canForwardMessage(*message)) throw StateError(QStringLiteral("Это сообщение нельзя переслать"));
  // Rebuilt from bytes, so the forward keeps its own content even if the message is edited or
  // emptied during the waits below.
  const MessageContent content = MessageContent::fromBytes(message->content->toBytes());
  const QString kind = content.type();
  const ForwardOrigin origin = _forwardOrigin();
  _checkTarget(chatId, kind, origin);
  const auto author = _client.users().publicCached(message->senderId);
  const Json mark = forwardingExtra(content, author ? author->displayName : QStringLiteral("Пользователь"), hideAuthor);
  const auto media = content.media();
  if (!media) {
    auto sending = _send(chatId, MessageContent(QStringLiteral("text"), content.text(), std::nullopt, mark));
    co_return co_await std::move(sending);
  }

  // Taken before the first wait: afterwards the model may be gone, and this shared flag can still
  // be read.
  auto alive = _alive;
  QPointer<Api> api(&_api());
  std::optional<J> copy;
  try {
    auto request = api->post(QStringLiteral("/api/media/") + Api::segment(media->id) + QStringLiteral("/forward"),
                             Json{{"chatId", chatId}});
    copy = co_await std::move(request);
  } catch (const ApiError& e) {
    // A 404 with the code "server_error" leaves copy empty and leads to the new upload; a 403 with
    // that code is rethrown and ends the forward.
    if (!copyUnsupported(e)) throw;
  }
  if (!*alive) throw gone();

  if (!copy) {
    // Sent anew: fetched and opened here, then uploaded for the target chat.
    _checkTarget(chatId, kind, origin);
    if (!_media) throw StateError(QStringLiteral("Нет соединения с сервером"));
    auto fetching = _media->fetch(*media);
    QByteArray bytes = co_await std::move(fetching);
    if (!*alive) throw gone();
    _checkTarget(chatId, kind, origin);
    // The shared message may have been marked deleted while the file was being fetched.
    if (message->deleted) throw StateError(QStringLiteral("Исходное сообщение уже удалено"));
    MediaArgs args;
    args.bytes = std::move(bytes);
    args.mime = media->mime;
    args.kind = kind;
    args.caption = content.text();
    args.duration = media->dur;
    args.extra = mark;
    args.height = media->h;
    args.width = media->w;
    args.name = media->name;
    args.thumb = media->thumb;
    args.wave = media->wave;
    auto sending = sendMedia(chatId, std::move(args));
    co_return co_await std::move(sending);
  }

  const QString copyId = copy->str("id");
  try {
    _checkTarget(chatId, kind, origin);
    if (message->deleted) throw StateError(QStringLiteral("Исходное сообщение уже удалено"));
  } catch (...) {
    // The server already holds the copy but no message will refer to it, so it is dropped before
    // the error goes on.
    dropServerFile(api, copyId, QStringLiteral("пересылка отменена"));
    throw;
  }
  // The reference keeps the fields of the source, and id and chat are replaced. Hash and size come
  // from the server's answer only where the source has none.
  Json ref = content.extra().at("media");
  ref["id"] = ss(copyId);
  ref["chat"] = chatId;
  if (!ref.contains("cipherHash")) {
    if (auto hash = copy->strOrNull("hash")) ref["cipherHash"] = ss(*hash);
  }
  if (!ref.contains("cipherSize")) {
    if (auto size = copy->intOrNull("size")) ref["cipherSize"] = *size;
  }
  Json extra = mark;
  extra["media"] = ref;
  auto sending = _send(chatId, MessageContent(kind, content.text(), std::nullopt, extra));
  co_return co_await std::move(sending);
}

}  // namespace pelk
