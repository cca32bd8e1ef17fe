/*
 * Converts a message body between JSON bytes and an immutable content object, and derives the
 * texts shown for it. fromBytes picks out the kind, text and reply id and passes the whole map to
 * the constructor, which keeps the remaining keys as extra; toBytes joins them again. Attachments,
 * calls and file offers are read from extra on request, so a malformed one does not stop the
 * message from loading. previewFor and copyText build on these readers.
 */
#include "message_content.h"

#include <mutex>

#include "message_markup.h"

namespace pelk {

namespace {

const QString kUpdateNotice = QStringLiteral("Сообщение новой версии Pelk — обновите приложение");

qint64 requiredNumber(const J& j, std::string_view key) {
  const auto raw = j.raw(key);
  const auto n = raw ? truncatedNumber(*raw) : std::nullopt;
  if (!n) throw FormatError(QStringLiteral("поле ") + j.pathOf(key) + QStringLiteral(": ожидалось число"));
  return *n;
}

// A key that is absent gives nullopt, but a value that is present and not a number still throws.
std::optional<qint64> optionalNumber(const J& j, std::string_view key) {
  if (!j.raw(key)) return std::nullopt;
  return requiredNumber(j, key);
}

// The payload object under the key named like the kind, for a content of that kind.
template <typename T>
std::optional<T> readPayload(const MessageContent& content, const char* kind) {
  if (content.type() != QLatin1String(kind)) return std::nullopt;
  const auto it = content.extra().find(kind);
  if (it == content.extra().end() || !it->is_object()) return std::nullopt;
  try {
    // A payload that fails to parse counts as absent, so callers such as previewFor need no error
    // handling of their own.
    return T::fromJson(*it);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// --- CallInfo ---

CallInfo CallInfo::fromJson(const Json& map) {
  const J j(map);
  CallInfo c;
  const auto video = j.raw("video");
  // A value other than JSON true, including a missing one, reads as false without an error.
  c.video = video && video->is_boolean() && video->get<bool>();
  c.status = j.strOrNull("status").value_or(QStringLiteral("missed"));
  c.dur = optionalNumber(j, "dur").value_or(0);
  const auto callee = j.raw("callee");
  c.callee = callee && callee->is_boolean() && callee->get<bool>();
  return c;
}

Json CallInfo::toJson() const {
  Json o = Json::object();
  o["video"] = video;
  o["status"] = ss(status);
  // dur and callee are left out at their defaults, which fromJson puts back when the keys are
  // missing.
  if (dur > 0) o["dur"] = dur;
  if (callee) o["callee"] = true;
  return o;
}

QString CallInfo::title(bool author) const {
  // The side is worked out from who wrote the record. One written by the called side has callee
  // true, so its author sees an incoming call and the other side an outgoing one.
  const bool mine = outgoing(author);
  const QString kind = video ? QStringLiteral("видеозвонок") : QStringLiteral("звонок");
  if (status == QLatin1String("ended")) return (mine ? QStringLiteral("Исходящий ") : QStringLiteral("Входящий ")) + kind;
  if (status == QLatin1String("declined")) return QStringLiteral("Отклонённый ") + kind;
  // The kind joins only the second branch: the caller sees the bare word for busy, the called side
  // a missed call or video call.
  if (status == QLatin1String("busy")) return mine ? QStringLiteral("Занято") : QStringLiteral("Пропущенный ") + kind;
  if (status == QLatin1String("failed")) {
    return video ? QStringLiteral("Видеозвонок не состоялся") : QStringLiteral("Звонок не состоялся");
  }
  // "missed" ends here, and so does a status this code does not know.
  return (mine ? QStringLiteral("Отменённый ") : QStringLiteral("Пропущенный ")) + kind;
}

QString CallInfo::durationText(qint64 s) {
  if (s < 60) return QString::number(s) + QStringLiteral(" с");
  // Seconds are shown below one hour only: 61 gives "1 мин 1 с", while 3725 splits into 1, 2 and 5
  // and gives "1 ч 2 мин".
  const qint64 h = s / 3600, m = (s % 3600) / 60, r = s % 60;
  if (h == 0) {
    if (r == 0) return QString::number(m) + QStringLiteral(" мин");
    return QString::number(m) + QStringLiteral(" мин ") + QString::number(r) + QStringLiteral(" с");
  }
  if (m == 0) return QString::number(h) + QStringLiteral(" ч");
  return QString::number(h) + QStringLiteral(" ч ") + QString::number(m) + QStringLiteral(" мин");
}

// --- P2pFileInfo ---

P2pFileInfo P2pFileInfo::fromJson(const Json& map) {
  const J j(map);
  P2pFileInfo f;
  f.id = j.str("id");
  f.name = j.strOrNull("name").value_or(QStringLiteral("файл"));
  // size and dev have no default: if either is missing the parse throws, and p2p() then reports no
  // offer.
  f.size = requiredNumber(j, "size");
  f.mime = j.strOrNull("mime").value_or(QStringLiteral("application/octet-stream"));
  f.dev = requiredNumber(j, "dev");
  return f;
}

Json P2pFileInfo::toJson() const {
  Json o = Json::object();
  o["id"] = ss(id);
  o["name"] = ss(name);
  o["size"] = size;
  o["mime"] = ss(mime);
  o["dev"] = dev;
  return o;
}

// --- MessageContent ---

struct MessageContent::Data {
  QString type;
  QString text;
  std::optional<qint64> reply;
  Json extra;  // null when empty: an empty object is one more allocation per message
  // Mutable because the body is shared as const while media is parsed on first request. Copies of
  // a content share this flag, and so the one parse.
  mutable std::once_flag mediaOnce;
  // Held apart: most contents have none, and a thread holds many contents.
  mutable std::unique_ptr<const MediaRef> media;
};

MessageContent::MessageContent(QString type, QString text, std::optional<qint64> reply, Json extra) {
  auto d = std::make_shared<Data>();
  // Most contents are text: the shared literal instead of a decoded copy each.
  d->type = type == QLatin1String("text") ? QStringLiteral("text") : std::move(type);
  d->text = std::move(text);
  d->reply = reply;
  if (extra.is_object()) {
    // fromBytes passes the complete map, so these keys are still in it. If they stayed, toBytes
    // would write them over the real fields, and equal contents could compare as different.
    for (const char* own : {"t", "text", "reply"}) extra.erase(own);
    if (!extra.empty()) d->extra = std::move(extra);
  }
  _d = std::move(d);
}

MessageContent MessageContent::text(QString text, std::optional<qint64> reply) {
  return MessageContent(QStringLiteral("text"), std::move(text), reply);
}

const QString& MessageContent::type() const { return _d->type; }
const QString& MessageContent::text() const { return _d->text; }
std::optional<qint64> MessageContent::reply() const { return _d->reply; }
const Json& MessageContent::extra() const {
  // Stands in for the null that marks an empty extra, so callers can search and iterate without a
  // check of their own.
  static const Json empty = Json::object();
  return _d->extra.is_null() ? empty : _d->extra;
}

bool MessageContent::operator==(const MessageContent& other) const {
  // Copies share a body, so the pointer test settles that case without comparing texts. Media is
  // not compared, being derived from extra.
  return _d == other._d || (type() == other.type() && text() == other.text() && reply() == other.reply() &&
                            extra() == other.extra());
}

QByteArray MessageContent::toBytes() const {
  Json o = Json::object();
  o["t"] = ss(type());
  // Empty text and a missing reply are not written; fromBytes gives the same values for absent
  // keys.
  if (!text().isEmpty()) o["text"] = ss(text());
  if (reply()) o["reply"] = *reply();
  for (const auto& [key, value] : extra().items()) o[key] = value;
  // Invalid UTF-8 in a string is replaced instead of making dump throw.
  const std::string out = o.dump(-1, ' ', false, Json::error_handler_t::replace);
  return QByteArray(out.data(), qsizetype(out.size()));
}

MessageContent MessageContent::fromBytes(const QByteArray& bytes) {
  const J j = J::decode(bytes);
  const QString type = j.strOrNull("t").value_or(QStringLiteral("text"));
  const QString text = j.strOrNull("text").value_or(QString());
  const auto reply = optionalNumber(j, "reply");
  return MessageContent(type, text, reply, j.map());
}

std::optional<MediaRef> MessageContent::media() const {
  // Threads that ask at the same time wait for one parse. The exception is caught inside, because
  // one that left call_once would keep the flag unset and the bad descriptor would be parsed again
  // on each call.
  std::call_once(_d->mediaOnce, [this] {
    // Works on the null extra too: find on a JSON value that is not an object returns end().
    const auto it = _d->extra.find("media");
    if (it == _d->extra.end() || !it->is_object()) return;
    try {
      _d->media = std::make_unique<const MediaRef>(MediaRef::fromJson(*it));
    } catch (const std::exception&) {
      // An unreadable descriptor counts as none.
    }
  });
  if (!_d->media) return std::nullopt;
  return *_d->media;
}

std::optional<CallInfo> MessageContent::call() const { return readPayload<CallInfo>(*this, "call"); }

std::optional<P2pFileInfo> MessageContent::p2p() const { return readPayload<P2pFileInfo>(*this, "p2p"); }

QString MessageContent::previewFor(bool mine) const {
  const QString& t = type();
  // Spoilers are masked here as well, so captions do not reveal them in the chat list.
  const QString caption = text().isEmpty() ? QString() : QStringLiteral(", ") + hideSpoilers(text());
  const auto durationSuffix = [this]() -> QString {
    const auto m = media();
    if (!m || !m->dur) return {};
    return QStringLiteral(" (") + formatDuration(*m->dur) + QLatin1Char(')');
  };
  if (t == QLatin1String("text")) return hideSpoilers(text());
  if (t == QLatin1String("system")) return text();
  if (t == QLatin1String("call")) {
    // An unreadable call record falls through to the last line, which shows the text or the update
    // notice.
    if (const auto c = call()) {
      QString out = (c->video ? QStringLiteral("🎥") : QStringLiteral("📞")) + QLatin1Char(' ') + c->title(mine);
      if (c->dur >= 1) out += QStringLiteral(" (") + CallInfo::durationText(c->dur) + QLatin1Char(')');
      return out;
    }
  }
  if (t == QLatin1String("photo")) return QStringLiteral("🖼 Фото") + caption;
  if (t == QLatin1String("video")) return QStringLiteral("🎞 Видео") + caption;
  if (t == QLatin1String("file")) {
    const auto m = media();
    const QString name = m && !m->name.isEmpty() ? m->name : QStringLiteral("Файл");
    return QStringLiteral("📎 ") + name + caption;
  }
  if (t == QLatin1String("voice")) return QStringLiteral("🎤 Голосовое") + durationSuffix();
  if (t == QLatin1String("circle")) return QStringLiteral("⭕ Видеосообщение") + durationSuffix();
  if (t == QLatin1String("sticker")) return QStringLiteral("Стикер");
  if (t == QLatin1String("p2p")) {
    const auto offer = p2p();
    return QStringLiteral("📦 ") + (offer ? offer->name : QStringLiteral("Файл")) + caption;
  }
  if (t == QLatin1String("wallpaper")) return QStringLiteral("🖼 Новый фон чата");
  if (t == QLatin1String("theme")) return text().isEmpty() ? QStringLiteral("🎨 Тема") : QStringLiteral("🎨 ") + text();
  // A kind not handled above shows its own text if it has one, so a newer sender can supply a
  // readable substitute.
  return text().isEmpty() ? kUpdateNotice : text();
}

QString MessageContent::copyText() const {
  if (type() == QLatin1String("text")) return plainMessageText(text());
  // Other kinds are copied as their preview in the author's wording, whoever copies it.
  return previewFor(true);
}

}  // namespace pelk
