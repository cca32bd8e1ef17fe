/*
 * Turns a signal's payload into the bytes to be sealed and back, tying it to one chat: encode
 * writes the chat id in, and decode refuses bytes that carry another.
 */
#include "net/peer_signal.h"

#include "json_text.h"

#include <QStringDecoder>

namespace pelk {

QString PeerSignal::kind() const {
  auto it = payload.find("k");
  if (it == payload.end() || !it->is_string()) return {};
  return qs(it->get<std::string>());
}

QByteArray PeerSignal::encode(const Json& payload, qint64 chatId) {
  Json copy = payload;
  copy["chat"] = chatId;
  return QByteArray::fromStdString(copy.dump());
}

Json PeerSignal::decode(const QByteArray& bytes, qint64 chatId) {
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = utf8(bytes);  // decoded only to check the encoding
  Q_UNUSED(text);
  if (utf8.hasError()) throw FormatError(QStringLiteral("Сигнал не в UTF-8"));
  Json value = parseJson(bytes);
  if (!value.is_object()) throw FormatError(QStringLiteral("Сигнал не объект JSON"));
  auto chat = value.find("chat");
  // A missing "chat" leaves id empty and is refused like a foreign one.
  const auto id = chat == value.end() ? std::nullopt : wholeNumber(*chat);
  if (!id || *id != chatId) throw FormatError(QStringLiteral("Сигнал из другого чата"));
  // Takes out what encode put in, so callers get the bare payload.
  value.erase("chat");
  return value;
}

}  // namespace pelk
